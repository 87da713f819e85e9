// mac1, mac2 and cookie replies: computing and checking the MACs of
// handshake messages and sealing and opening cookies.
#include "tunnel/wg/cookie.h"

#include <cstring>

namespace zorvan::tunnel::wg {
namespace {

// Computes and checks the two MACs that end a handshake message and carries cookies between the
// two sides. Both sides derive the same mac1 and cookie keys from the receiver's public key, so
// Init must run first. The generator remembers the last mac1 it sent, the checker seals a cookie
// against that mac1, and the opened cookie then keys mac2 on later messages.
Bytes Str(const char* s) { return Bytes(reinterpret_cast<const uint8_t*>(s), std::strlen(s)); }

// Everything of the message before mac1, and before mac2.
Bytes BeforeMac1(Bytes msg) { return msg.first(msg.size() - 2 * kMacSize); }
// mac2 covers mac1 as well, so mac1 has to be in place before mac2 is computed.
Bytes BeforeMac2(Bytes msg) { return msg.first(msg.size() - kMacSize); }
Bytes Mac1Of(Bytes msg) { return msg.subspan(msg.size() - 2 * kMacSize, kMacSize); }
Bytes Mac2Of(Bytes msg) { return msg.subspan(msg.size() - kMacSize, kMacSize); }

}  // namespace

void CookieChecker::Init(const Key& local_public) {
  mac1_key_ = Blake2s({Str(kLabelMac1), B(local_public)});
  cookie_key_ = Blake2s({Str(kLabelCookie), B(local_public)});
}

bool CookieChecker::CheckMac1(Bytes msg) const {
  Mac m = Blake2sMac(B(mac1_key_), BeforeMac1(msg));
  return Equal(B(m), Mac1Of(msg));
}

Mac CookieChecker::Cookie(Bytes source, Clock::time_point now) {
  // The secret is made on first use and replaced once it reaches the refresh age. Cookies are
  // recomputed from it rather than stored per sender, so a replacement ends all earlier cookies at
  // once.
  if (!have_secret_ || now - secret_made_ >= CurrentTimings().cookie_refresh_time) {
    RandomBytes(secret_);
    secret_made_ = now;
    have_secret_ = true;
  }
  return Blake2sMac(B(secret_), source);
}

bool CookieChecker::CheckMac2(Bytes msg, Bytes source, Clock::time_point now) {
  Mac cookie = Cookie(source, now);
  Mac m = Blake2sMac(B(cookie), BeforeMac2(msg));
  return Equal(B(m), Mac2Of(msg));
}

void CookieChecker::CreateReply(uint8_t* out, Bytes msg, uint32_t receiver, Bytes source,
                                Clock::time_point now) {
  // Clearing the buffer also zeroes the three reserved bytes, which nothing below writes.
  std::memset(out, 0, kCookieReplySize);
  out[0] = kMessageCookieReply;
  for (int i = 0; i < 4; i++) out[4 + i] = static_cast<uint8_t>(receiver >> (8 * i));
  uint8_t* nonce = out + 8;
  RandomBytes(std::span<uint8_t>(nonce, kCookieNonceSize));
  Mac cookie = Cookie(source, now);
  // The message's mac1 is the associated data, which ties the reply to that one message.
  XSeal(out + 8 + kCookieNonceSize, cookie_key_.data(), nonce, B(cookie), Mac1Of(msg));
  wg::Wipe(cookie);
}

void CookieChecker::Wipe() {
  wg::Wipe(secret_);
  have_secret_ = false;
}

void CookieGenerator::Init(const Key& remote_public) {
  mac1_key_ = Blake2s({Str(kLabelMac1), B(remote_public)});
  cookie_key_ = Blake2s({Str(kLabelCookie), B(remote_public)});
  have_cookie_ = false;
  have_last_mac1_ = false;
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg, Clock::time_point now) {
  Mac m1 = Blake2sMac(B(mac1_key_), BeforeMac1(msg));
  std::memcpy(msg.data() + msg.size() - 2 * kMacSize, m1.data(), kMacSize);
  last_mac1_ = m1;
  have_last_mac1_ = true;
  uint8_t* mac2 = msg.data() + msg.size() - kMacSize;
  // A cookie is good for as long as the responder keeps its secret; stop
  // using it a little before that.
  const auto& t = CurrentTimings();
  // With the default timings a cookie is used for less than 120 - 5 = 115 seconds; after that mac2
  // is sent as zeros.
  if (have_cookie_ && now - cookie_time_ < t.cookie_refresh_time - t.rekey_timeout) {
    Mac m2 = Blake2sMac(B(cookie_), BeforeMac2(msg));
    std::memcpy(mac2, m2.data(), kMacSize);
  } else {
    std::memset(mac2, 0, kMacSize);
  }
}

bool CookieGenerator::ConsumeReply(const uint8_t* reply, Clock::time_point now) {
  if (reply[0] != kMessageCookieReply || !have_last_mac1_) return false;
  Mac cookie{};
  const uint8_t* nonce = reply + 8;
  // The sealed cookie is the 32 bytes from offset 32: 16 of cookie and 16 of tag. The stored
  // cookie is replaced only if this opens, so a forged reply leaves it alone.
  if (!XOpen(cookie.data(), cookie_key_.data(), nonce,
             Bytes(reply + 8 + kCookieNonceSize, kMacSize + kAeadTagSize), B(last_mac1_))) {
    return false;
  }
  cookie_ = cookie;
  cookie_time_ = now;
  have_cookie_ = true;
  wg::Wipe(cookie);
  return true;
}

void CookieGenerator::Wipe() {
  wg::Wipe(cookie_);
  have_cookie_ = false;
}

}  // namespace zorvan::tunnel::wg
