// The standing-queue meter: per-millisecond minimums in atomic slots, written
// by the receiving thread alone and read by anyone.
#include "tunnel/wg/standing_queue.h"

#include <time.h>

#include <algorithm>

namespace zorvan::tunnel::wg {

using std::chrono::nanoseconds;

nanoseconds StandingQueueMeter::WallClock() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

StandingQueueMeter::StandingQueueMeter(Clock now) : now_(std::move(now)) {
  for (auto& s : slots_) s.store(~uint64_t{0}, std::memory_order_relaxed);
}

namespace {

// The clock's millisecond number, modulo 2^32 (it wraps after 49 days).
uint32_t Millisecond(nanoseconds t) {
  return static_cast<uint32_t>(static_cast<uint64_t>(t.count()) / 1'000'000);
}

}  // namespace

void StandingQueueMeter::Read(std::span<const nanoseconds> arrivals) {
  const nanoseconds now = now_();
  uint32_t shortest = kNone;
  for (nanoseconds arrival : arrivals) {
    const nanoseconds wait = std::max(nanoseconds(0), now - arrival);
    if (wait > kLongestWait) continue;
    shortest = std::min(shortest, static_cast<uint32_t>(wait.count()));
  }
  if (shortest == kNone) return;
  const uint32_t ms = Millisecond(now);
  auto& slot = slots_[ms % kSlots];
  const uint64_t old = slot.load(std::memory_order_relaxed);
  if (static_cast<uint32_t>(old >> 32) == ms && static_cast<uint32_t>(old) <= shortest) return;
  slot.store(uint64_t{ms} << 32 | shortest, std::memory_order_relaxed);
}

nanoseconds StandingQueueMeter::Current() const {
  const uint32_t ms = Millisecond(now_());
  uint32_t shortest = kNone;
  for (const auto& s : slots_) {
    const uint64_t v = s.load(std::memory_order_relaxed);
    // Unsigned: a slot from a later millisecond (the clock set back) is old.
    if (ms - static_cast<uint32_t>(v >> 32) > kWindowMs) continue;
    shortest = std::min(shortest, static_cast<uint32_t>(v));
  }
  return shortest == kNone ? nanoseconds(0) : nanoseconds(shortest);
}

}  // namespace zorvan::tunnel::wg
