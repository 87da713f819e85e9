// The pace of one connection's outbound segments: arithmetic on times and
// bytes, without lwIP (pacing.cc applies it to the stack's output).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace zorvan::tunnel::netstack {

// Paths shorter than this are not paced: their windows are small, and the
// pacing timer's millisecond would be more than a round trip.
inline constexpr int64_t kPaceFromUs = 2'000;
// The pacing timer's period: what leaves at once is about this much of the
// rate (a flow that waited no longer than this may send as much at once).
inline constexpr auto kPaceTick = std::chrono::milliseconds(1);

// The rate a connection's data may leave at, in bytes per second (0: not
// paced): twice its window per round trip while the window starts (below the
// slow-start threshold) and a fifth more than the window afterwards, as a
// kernel's pacing sets it, never from less than two segments.
double PacingRate(uint32_t cwnd, uint32_t ssthresh, uint32_t mss, int64_t srtt_us);

// One connection's segments that wait for their time, in order.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  // A segment of pkt.size() bytes is to leave at `rate` (bytes per second;
  // 0: this one is not paced). Returns true when it was queued; false when
  // it leaves now. What is queued drains within one round trip (srtt_us)
  // whatever the rate: it was sent under the window of its time, and after a
  // time-out the window, and with it the rate, is one segment.
  bool Hold(Clock::time_point now, std::span<const uint8_t> pkt, double rate, int64_t srtt_us) {
    if (rate <= 0) {
      // Not paced, but it must not overtake what waits ahead of it.
      if (queue_.empty()) return false;
      Push(pkt);
      return true;
    }
    rate_ = std::max(rate, static_cast<double>(queued_ + pkt.size()) * 1e6 / static_cast<double>(srtt_us));
    if (queue_.empty() && next_ <= now) {
      // A flow that waited may send a tick's worth at once, no more.
      next_ = std::max(next_, now - kPaceTick) + TimeFor(pkt.size());
      return false;
    }
    Push(pkt);
    return true;
  }

  // Hands send every queued segment whose time has come, in order.
  template <typename Send>
  void Release(Clock::time_point now, Send&& send) {
    while (!queue_.empty() && next_ <= now) {
      send(std::span<const uint8_t>(queue_.front()));
      next_ += TimeFor(queue_.front().size());
      queued_ -= queue_.front().size();
      queue_.pop_front();
    }
  }

  bool Waiting() const { return !queue_.empty(); }
  // Nothing waits and nothing is owed: the next segment may leave at once.
  bool Idle(Clock::time_point now) const { return queue_.empty() && next_ <= now; }

 private:
  void Push(std::span<const uint8_t> pkt) {
    queue_.emplace_back(pkt.begin(), pkt.end());
    queued_ += pkt.size();
  }
  Clock::duration TimeFor(size_t bytes) const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bytes / rate_));
  }

  std::deque<std::vector<uint8_t>> queue_;
  size_t queued_ = 0;
  Clock::time_point next_{};  // when the next segment may leave
  double rate_ = 1;
};

}  // namespace zorvan::tunnel::netstack
