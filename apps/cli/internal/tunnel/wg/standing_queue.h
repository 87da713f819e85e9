// The standing queue in front of the device's receiving thread: how long the
// datagrams it reads waited in the UDP sockets' receive queues. The kernel
// stamps each datagram as it arrives; its wait runs from that stamp to the
// read. The standing queue is the shortest wait over the last 10 ms: a burst
// that the thread drains leaves some datagram with a short wait, while a
// queue that stands makes every datagram wait at least as long as it takes
// to drain.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

namespace zorvan::tunnel::wg {

class StandingQueueMeter {
 public:
  // The current time on the clock the kernel stamps arrivals with (the wall
  // clock), since its epoch.
  using Clock = std::function<std::chrono::nanoseconds()>;
  static std::chrono::nanoseconds WallClock();

  // How long a read counts, in whole milliseconds of the clock: a read
  // counts for 10 to 11 ms.
  static constexpr uint32_t kWindowMs = 10;
  // A longer wait is not a queue but a wall clock that jumped.
  static constexpr std::chrono::seconds kLongestWait{1};

  explicit StandingQueueMeter(Clock now = WallClock);

  // The receiving thread, after a read: the arrival stamps of the datagrams
  // it read. A wall clock set back makes a negative wait, taken as none.
  void Read(std::span<const std::chrono::nanoseconds> arrivals);

  // Any thread, without a lock: the shortest wait of the datagrams read in
  // the last 10 ms, or 0 when none was read then.
  std::chrono::nanoseconds Current() const;

  // Before the receiving thread starts.
  void SetClock(Clock now) { now_ = std::move(now); }

 private:
  // One slot per millisecond of the clock (its number modulo the slots):
  // the millisecond's number in the high half, the shortest wait of the
  // reads in it (ns) in the low half. Slots of milliseconds more than the
  // window ago are stale and ignored.
  static constexpr size_t kSlots = 16;
  static_assert(kSlots > kWindowMs);
  static constexpr uint32_t kNone = UINT32_MAX;
  static_assert(std::chrono::nanoseconds(kLongestWait).count() < kNone);

  Clock now_;
  std::array<std::atomic<uint64_t>, kSlots> slots_;
};

}  // namespace zorvan::tunnel::wg
