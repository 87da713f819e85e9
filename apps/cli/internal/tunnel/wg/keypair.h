// Session keys: one keypair per completed handshake, and the three slots a
// peer keeps them in (the previous session, the current one, and the next
// one a responder holds until the initiator's first packet confirms it).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "tunnel/wg/constants.h"
#include "tunnel/wg/crypto.h"
#include "tunnel/wg/replay.h"

namespace zorvan::tunnel::wg {

struct Keypair {
  Key send_key{};
  Key receive_key{};
  std::atomic<uint64_t> send_counter{0};
  ReplayFilter replay;  // touched by the receiving thread only
  Clock::time_point created;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  bool initiator = false;

  Keypair() = default;
  Keypair(const Keypair&) = delete;
  Keypair& operator=(const Keypair&) = delete;
  ~Keypair();

  // Whether the session may still carry packets at `now`.
  bool Usable(Clock::time_point now, const Timings& t) const;
};

struct Keypairs {
  std::shared_ptr<Keypair> previous;
  std::shared_ptr<Keypair> current;
  std::shared_ptr<Keypair> next;

  // The keypair whose local index is `index`, if any.
  std::shared_ptr<Keypair> Find(uint32_t index) const;
  bool Uses(uint32_t index) const;
  // Drops every session (their keys are wiped once the last user lets go).
  void Clear();
};

}  // namespace zorvan::tunnel::wg
