// The three session slots of a peer and how a new session moves through them.
#include "tunnel/wg/keypair.h"

namespace zorvan::tunnel::wg {

Keypair::~Keypair() {
  Wipe(send_key);
  Wipe(receive_key);
}

bool Keypair::Usable(Clock::time_point now, const Timings& t) const {
  return now - created < t.reject_after_time &&
         send_counter.load(std::memory_order_relaxed) < t.reject_after_messages;
}

std::shared_ptr<Keypair> Keypairs::Find(uint32_t index) const {
  for (const auto* kp : {&current, &next, &previous}) {
    if (*kp && (*kp)->local_index == index) return *kp;
  }
  return nullptr;
}

bool Keypairs::Uses(uint32_t index) const { return Find(index) != nullptr; }

void Keypairs::Clear() {
  previous.reset();
  current.reset();
  next.reset();
}

}  // namespace zorvan::tunnel::wg
