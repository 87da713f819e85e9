// CUBIC congestion control's window arithmetic (RFC 9438), apart from the
// stack: what the window becomes after a loss or a retransmission time-out,
// and how it grows back in congestion avoidance, from the time since the
// last reduction rather than one segment per round trip. The stack's glue
// (cubic.cc) feeds it what lwIP's acknowledgements tell and writes the window
// back into lwIP's connection.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace zorvan::tunnel::netstack {

// Windows are in bytes at the interface and in segments inside (the RFC's
// constants are per segment and second). The caller's clock is steady; tests
// pass their own times.
class Cubic {
 public:
  using Clock = std::chrono::steady_clock;

  // The RFC's constants: growth C (segments per second cubed) and the
  // multiplicative decrease.
  static constexpr double kC = 0.4;
  static constexpr double kBeta = 0.7;
  // The largest window or threshold it ever sets: far beyond any receive
  // window (scale 14 allows 1 GiB), and still well inside lwIP's 32-bit
  // window type, where lwIP adds segments of its own without overflow.
  static constexpr uint32_t kMaxWindow = uint32_t{1} << 30;

  // A loss found by duplicate or selective acknowledgements, once per loss
  // event: cwnd is the window before any reduction, flight the bytes in
  // flight. Returns the new slow-start threshold, flight × 0.7 and at least
  // two segments, to which recovery brings the window. Remembers where the
  // loss happened (W_max, lowered further by fast convergence when the
  // window did not regain the previous maximum) and ends the growth epoch.
  uint32_t OnLoss(uint32_t cwnd, uint32_t flight, uint32_t mss);
  // A retransmission time-out: the same threshold, and the window starts
  // again from one segment (the stack sets that). The congestion avoidance
  // that follows the next slow start grows from where slow start left it
  // (K = 0, W_max = that window).
  uint32_t OnTimeout(uint32_t cwnd, uint32_t flight, uint32_t mss);
  // A time-out within a loss event whose threshold was already set.
  void Restart();
  // Congestion avoidance ended or was not reached (slow start, recovery):
  // the next OnAck starts a new epoch.
  void EndEpoch() { epoch_ = false; }

  // `acked` bytes newly acknowledged at `now`, in congestion avoidance, the
  // window being `cwnd`, the smoothed round trip `srtt` (zero when not
  // measured yet). `limited`: the sender had more to send than the window
  // allowed; otherwise the window stays and the time it spent so does not
  // count toward growth. Returns the new window.
  uint32_t OnAck(Clock::time_point now, uint32_t cwnd, uint32_t acked, uint32_t mss, Clock::duration srtt,
                 bool limited);

  // W_max and K of the current or next epoch, in segments and seconds.
  double w_max() const { return w_max_; }
  double k() const { return k_; }
  // The Reno-friendly estimate, in segments.
  double w_est() const { return w_est_; }
  // W_cubic(t) in segments, t seconds into the current epoch.
  double WCubic(double t) const;

 private:
  bool epoch_ = false;
  Clock::time_point epoch_start_;
  Clock::time_point last_ack_;
  bool after_timeout_ = false;
  double w_max_ = 0;       // the window where the last loss happened
  double cwnd_prior_ = 0;  // the window before the last reduction
  double k_ = 0;           // when W_cubic regains W_max, from the epoch's start
  double w_est_ = 0;       // the Reno-friendly estimate
  double cwnd_ = 0;        // the window with its fraction of a segment
  uint32_t returned_ = 0;  // what the last OnAck returned
};

// Where slow start ends before a loss does (HyStart++, RFC 9406): the round
// trip's rise as the first queue on the way fills. Slow start doubles the
// window each round trip, so the loss that ends it otherwise comes after a
// round trip of twice the path's capacity, and takes a burst of segments
// with it (the far end's socket buffer drops whole runs): recovery then
// starts CUBIC from a fraction of the window, or a time-out from one
// segment. Here each round's shortest round trip is compared with the last
// round's; a rise of an eighth (at least 4 ms, at most 16 ms) ends the
// doubling. Slow start then goes on at a quarter of its pace for a few
// rounds (in case the rise was a passing one: a round whose shortest round
// trip is back below that rise resumes the doubling), and congestion
// avoidance takes over from that window. Pure arithmetic: the glue
// (cubic.cc) feeds it acknowledgements and samples.
class HyStart {
 public:
  // The RFC's constants: samples per round before a decision, the bounds of
  // the rise, the slower growth, and its rounds.
  static constexpr int kMinSamples = 8;
  static constexpr int64_t kMinRiseUs = 4'000;
  static constexpr int64_t kMaxRiseUs = 16'000;
  static constexpr uint32_t kSlowGrowthDivisor = 4;
  static constexpr int kSlowRounds = 5;

  enum class Phase {
    kSlowStart,     // doubling each round trip
    kConservative,  // a quarter of slow start's growth, for kSlowRounds
    kDone,          // slow start is over: the caller sets the threshold
  };

  // An acknowledgement during slow start, of everything before `ack`, while
  // `sent` is the next byte to be sent; `rtt_us` a round-trip sample it
  // gave (0: none). A round ends when what was sent at its start is
  // acknowledged. Returns the phase after it.
  Phase OnAck(uint32_t ack, uint32_t sent, int64_t rtt_us);
  // Slow start begins again (after a time-out): doubling, rounds anew.
  void Restart() { *this = HyStart(); }
  Phase phase() const { return phase_; }

 private:
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
  Phase phase_ = Phase::kSlowStart;
  bool round_open_ = false;
  uint32_t round_end_ = 0;
  int64_t last_min_us_ = kNone;     // the last round's shortest round trip
  int64_t current_min_us_ = kNone;  // this round's so far
  int samples_ = 0;                 // this round's
  int64_t baseline_us_ = kNone;     // the round trip that ends the doubling
  int slow_rounds_ = 0;
};

// Round-trip samples for HyStart: send times of a few segments per window
// (about one in 64 of it, never more than kSlots at once), each read
// back when an acknowledgement covers it. Sequence numbers are lwIP's;
// only first transmissions are timed, and Clear forgets all after a loss,
// so a sample never measures a resend.
class SendTimes {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kSlots = 64;

  // New data [seq, end) left at `now`, with the window at `cwnd` bytes.
  void Sent(uint32_t seq, uint32_t end, uint32_t cwnd, uint32_t mss, Clock::time_point now);
  // Everything before `ack` is acknowledged at `now`: the round trip of the
  // last timed segment it covers, in microseconds (0: none covered).
  int64_t Acked(uint32_t ack, Clock::time_point now);
  void Clear() { count_ = 0; }
  size_t count() const { return count_; }

 private:
  struct Slot {
    uint32_t end;
    Clock::time_point at;
  };
  std::array<Slot, kSlots> slots_{};
  size_t head_ = 0;  // the oldest
  size_t count_ = 0;
  uint32_t next_ = 0;  // the next segment timed starts at or after this
};

}  // namespace zorvan::tunnel::netstack
