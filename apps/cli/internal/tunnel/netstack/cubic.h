// CUBIC congestion control's window arithmetic (RFC 9438), apart from the
// stack: what the window becomes after a loss or a retransmission time-out,
// and how it grows back in congestion avoidance, from the time since the
// last reduction rather than one segment per round trip. The stack's glue
// (cubic.cc) feeds it what lwIP's acknowledgements tell and writes the window
// back into lwIP's connection.
#pragma once

#include <chrono>
#include <cstdint>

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

}  // namespace zorvan::tunnel::netstack
