// The anti-replay window of one session's receiving side.
#include "tunnel/wg/replay.h"

namespace zorvan::tunnel::wg {

bool ReplayFilter::Accept(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  const uint64_t block = counter / kBlockBits;
  if (counter > last_) {
    const uint64_t current = last_ / kBlockBits;
    uint64_t diff = block - current;
    // A jump beyond the ring clears each word once: going from 1 to 100000 moves from block 0 to
    // block 1562, and diff is cut to 32.
    if (diff > kRingBlocks) diff = kRingBlocks;
    for (uint64_t i = 1; i <= diff; i++) ring_[(current + i) % kRingBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  const uint64_t bit = uint64_t{1} << (counter % kBlockBits);
  // The window is one block shorter than the ring, so two blocks inside it never share a word.
  uint64_t& word = ring_[block % kRingBlocks];
  if (word & bit) return false;
  word |= bit;
  return true;
}

void ReplayFilter::Reset() {
  last_ = 0;
  ring_.fill(0);
}

}  // namespace zorvan::tunnel::wg
