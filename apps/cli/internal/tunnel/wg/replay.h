// The anti-replay window of one session's receiving side: a ring of bits
// over the most recent counters, so that a packet is accepted once and a
// counter far behind the newest one is refused.
#pragma once

#include <array>
#include <cstdint>

namespace zorvan::tunnel::wg {

class ReplayFilter {
 public:
  static constexpr int kBlockBits = 64;
  static constexpr int kRingBlocks = 32;
  // How far behind the newest counter a packet may still arrive.
  static constexpr uint64_t kWindowSize = uint64_t{kRingBlocks - 1} * kBlockBits;

  // Records `counter` and says whether the packet is new: false when it was
  // seen before, is too old for the window, or is at or above `limit`.
  // Call only after the packet has been authenticated.
  bool Accept(uint64_t counter, uint64_t limit);
  void Reset();

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kRingBlocks> ring_{};
};

}  // namespace zorvan::tunnel::wg
