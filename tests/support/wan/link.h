// One direction of an emulated wide-area path, as the WAN emulator applies it
// to each datagram: random loss, then a bottleneck of a given rate with a
// drop-tail queue in front of it, then half the round trip's delay, plus
// jitter that never reorders.
//
// The bottleneck is kept as the time its last admitted datagram leaves it, so
// the queue needs no structure of its own: the bytes still waiting when a
// datagram arrives are (that time - now) x rate. A datagram that would make
// them exceed the queue's size is dropped (drop-tail). With no rate limit a
// datagram leaves at once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>

namespace zorvan::wan {

struct PathConfig {
  double rtt_ms = 0;      // the round trip; each direction delays half of it
  double loss_pct = 0;    // loss of this direction, drawn per datagram
  double jitter_ms = 0;   // each delay varies by up to this much either way
  double rate_mbit = 0;   // the bottleneck's rate (10^6 bit/s); 0: none
  int64_t queue_bytes = -1;  // the drop-tail queue; -1: one rate x round trip
};

// The smallest queue the bottleneck gets, so that a path with a round trip
// near 0 still takes a burst of a few dozen datagrams.
inline constexpr int64_t kMinQueueBytes = 64 * 1024;

class Link {
 public:
  enum class Fate { kForward, kLost, kQueueFull };
  struct Verdict {
    Fate fate;
    int64_t due_ns;  // when the datagram leaves the far end (kForward only)
  };

  Link(const PathConfig& c, uint64_t seed) : rng_(seed) { Configure(c); }

  // New settings apply to the datagrams that arrive from now on; those on
  // their way keep their times, and nothing overtakes them.
  void Configure(const PathConfig& c) {
    one_way_ns_ = static_cast<int64_t>(c.rtt_ms * 1e6 / 2);
    jitter_ns_ = static_cast<int64_t>(c.jitter_ms * 1e6);
    loss_ = c.loss_pct / 100;
    ns_per_byte_ = c.rate_mbit > 0 ? 8e3 / c.rate_mbit : 0;
    if (c.queue_bytes >= 0) {
      queue_bytes_ = c.queue_bytes;
    } else if (c.rate_mbit > 0) {
      queue_bytes_ = std::max(kMinQueueBytes, static_cast<int64_t>(c.rate_mbit * 1e6 / 8 * c.rtt_ms / 1e3));
    } else {
      queue_bytes_ = 0;
    }
  }

  int64_t queue_bytes() const { return queue_bytes_; }

  // The bytes waiting in the bottleneck's queue at now_ns.
  int64_t Backlog(int64_t now_ns) const {
    if (ns_per_byte_ <= 0 || free_at_ns_ <= now_ns) return 0;
    return static_cast<int64_t>((free_at_ns_ - now_ns) / ns_per_byte_);
  }

  // Decides the fate of a datagram of wire_bytes (IP and UDP headers
  // included) that arrives at now_ns.
  Verdict Admit(int64_t now_ns, int64_t wire_bytes) {
    if (loss_ > 0 && uniform_(rng_) < loss_) return {Fate::kLost, 0};
    int64_t leaves = now_ns;
    if (ns_per_byte_ > 0) {
      if (Backlog(now_ns) + wire_bytes > queue_bytes_) return {Fate::kQueueFull, 0};
      int64_t start = std::max(now_ns, free_at_ns_);
      free_at_ns_ = start + static_cast<int64_t>(wire_bytes * ns_per_byte_);
      leaves = free_at_ns_;
    }
    int64_t delay = one_way_ns_;
    if (jitter_ns_ > 0) {
      delay += std::uniform_int_distribution<int64_t>(-jitter_ns_, jitter_ns_)(rng_);
      delay = std::max<int64_t>(delay, 0);
    }
    // Jitter never reorders: a datagram never leaves before the one ahead.
    last_due_ns_ = std::max(leaves + delay, last_due_ns_);
    return {Fate::kForward, last_due_ns_};
  }

 private:
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
  int64_t one_way_ns_ = 0, jitter_ns_ = 0, queue_bytes_ = 0;
  double loss_ = 0, ns_per_byte_ = 0;
  int64_t free_at_ns_ = 0, last_due_ns_ = 0;
};

}  // namespace zorvan::wan
