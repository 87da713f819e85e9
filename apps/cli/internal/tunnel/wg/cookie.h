// mac1, mac2 and cookie replies: the handshake's defence against floods.
// Every handshake message ends in mac1 (keyed by the receiver's public key,
// so only messages meant for us pass) and mac2 (keyed by a cookie that a
// responder under load hands out in a cookie reply, bound to the sender's
// address).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "tunnel/wg/constants.h"
#include "tunnel/wg/crypto.h"

namespace zorvan::tunnel::wg {

// The receiving side: checks the macs of handshake messages sent to us, and
// makes cookie replies.
class CookieChecker {
 public:
  void Init(const Key& local_public);
  // `msg` is a whole initiation or response.
  bool CheckMac1(Bytes msg) const;
  bool CheckMac2(Bytes msg, Bytes source, Clock::time_point now);
  // A cookie reply for `msg` to the address `source`, into `out`
  // (kCookieReplySize bytes).
  void CreateReply(uint8_t* out, Bytes msg, uint32_t receiver, Bytes source,
                   Clock::time_point now);
  void Wipe();
  bool HoldsSecret() const { return have_secret_ || !IsZero(B(secret_)); }

 private:
  Mac Cookie(Bytes source, Clock::time_point now);

  Key mac1_key_{};
  Key cookie_key_{};
  Key secret_{};
  Clock::time_point secret_made_{};
  bool have_secret_ = false;
};

// The sending side: adds the macs to the handshake messages we send to our
// peer, and takes the cookies its replies carry.
class CookieGenerator {
 public:
  void Init(const Key& remote_public);
  // Fills mac1 and mac2 of `msg` (a whole initiation or response).
  void AddMacs(std::span<uint8_t> msg, Clock::time_point now);
  // Takes the cookie from a cookie reply; false when it does not decrypt
  // against the last mac1 sent.
  bool ConsumeReply(const uint8_t* reply, Clock::time_point now);
  void Wipe();
  bool HoldsCookie() const { return have_cookie_ || !IsZero(B(cookie_)); }

 private:
  Key mac1_key_{};
  Key cookie_key_{};
  Mac cookie_{};
  Clock::time_point cookie_time_{};
  bool have_cookie_ = false;
  Mac last_mac1_{};
  bool have_last_mac1_ = false;
};

}  // namespace zorvan::tunnel::wg
