// Congestion control: CUBIC's window arithmetic (RFC 9438), and the glue that
// puts it in charge of lwIP's congestion window. lwIP runs Reno on every
// acknowledgement: after a loss its window grows back by one segment per
// round trip, which takes minutes at the windows of a long, fast path. Here
// the window grows back with the time since the loss instead, as the
// kernel's default does.
#include "tunnel/netstack/cubic.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "tunnel/netstack/stack_state.h"

namespace zorvan::tunnel::netstack {

namespace {

double Seconds(Cubic::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

double Cubic::WCubic(double t) const {
  const double d = t - k_;
  return kC * d * d * d + w_max_;
}

uint32_t Cubic::OnLoss(uint32_t cwnd, uint32_t flight, uint32_t mss) {
  const double m = std::max<uint32_t>(mss, 1);
  const double w = cwnd / m;
  cwnd_prior_ = w;
  // Fast convergence: a window that did not get back to the previous maximum
  // lost to a flow that joined; aim lower, leaving that flow room.
  w_max_ = w < w_max_ ? w * (1 + kBeta) / 2 : w;
  epoch_ = false;
  const double threshold = std::max(flight * kBeta, 2 * m);
  return static_cast<uint32_t>(std::min(threshold, double{kMaxWindow}));
}

uint32_t Cubic::OnTimeout(uint32_t cwnd, uint32_t flight, uint32_t mss) {
  const uint32_t threshold = OnLoss(cwnd, flight, mss);
  Restart();
  return threshold;
}

void Cubic::Restart() {
  after_timeout_ = true;
  epoch_ = false;
}

uint32_t Cubic::OnAck(Clock::time_point now, uint32_t cwnd, uint32_t acked, uint32_t mss, Clock::duration srtt,
                      bool limited) {
  const double m = std::max<uint32_t>(mss, 1);
  const double most = kMaxWindow / m;
  // Someone else set the window since (slow start, recovery): start from it.
  if (cwnd != returned_) cwnd_ = std::clamp(cwnd / m, 1.0, most);
  if (!limited) {
    // An application that sends less than the window allows says nothing of
    // the path: the window stays, and the time does not count.
    if (epoch_ && now > last_ack_) epoch_start_ += now - last_ack_;
    last_ack_ = now;
    returned_ = cwnd;
    return cwnd;
  }
  if (!epoch_) {
    epoch_ = true;
    epoch_start_ = now;
    if (after_timeout_ || w_max_ <= cwnd_) {
      // After a time-out, or beyond the last maximum: grow from here.
      w_max_ = cwnd_;
      k_ = 0;
    } else {
      k_ = std::cbrt((w_max_ - cwnd_) / kC);
    }
    after_timeout_ = false;
    w_est_ = cwnd_;
  }
  const double t = std::max(0.0, Seconds(now - epoch_start_));
  const double rtt = std::max(0.0, Seconds(srtt));
  const double segments = acked / m;
  // Reno's window over the same acknowledgements, with the increase that
  // matches Reno's average rate at this decrease, and Reno's own once the
  // estimate regained the window before the loss.
  const double alpha = w_est_ >= cwnd_prior_ ? 1.0 : 3 * (1 - kBeta) / (1 + kBeta);
  w_est_ = std::min(w_est_ + alpha * segments / cwnd_, most);
  if (WCubic(t) < w_est_) {
    // Short round trips: Reno would be faster; be at least as fast.
    cwnd_ = std::max(cwnd_, w_est_);
  } else {
    // Toward where the curve will be a round trip from now, at most half
    // the window more per round trip.
    const double target = std::clamp(WCubic(t + rtt), cwnd_, 1.5 * cwnd_);
    cwnd_ = std::min(target, cwnd_ + (target - cwnd_) / cwnd_ * segments);
  }
  cwnd_ = std::min(cwnd_, most);
  last_ack_ = now;
  returned_ = std::max(cwnd, static_cast<uint32_t>(std::min(cwnd_ * m, double{kMaxWindow})));
  return returned_;
}

// ---- HyStart

namespace {

bool SeqBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

}  // namespace

HyStart::Phase HyStart::OnAck(uint32_t ack, uint32_t sent, int64_t rtt_us) {
  if (phase_ == Phase::kDone) return phase_;
  if (!round_open_ || !SeqBefore(ack, round_end_)) {
    // A round ends: what was sent at its start is acknowledged.
    if (round_open_) {
      last_min_us_ = current_min_us_;
      if (phase_ == Phase::kConservative && ++slow_rounds_ >= kSlowRounds) {
        phase_ = Phase::kDone;
        return phase_;
      }
    }
    round_open_ = true;
    round_end_ = sent;
    current_min_us_ = kNone;
    samples_ = 0;
  }
  if (rtt_us > 0) {
    current_min_us_ = std::min(current_min_us_, rtt_us);
    samples_++;
  }
  if (samples_ < kMinSamples) return phase_;
  if (phase_ == Phase::kSlowStart) {
    if (last_min_us_ == kNone) return phase_;
    const int64_t rise = std::clamp(last_min_us_ / 8, kMinRiseUs, kMaxRiseUs);
    if (current_min_us_ >= last_min_us_ + rise) {
      // The RFC compares later rounds with this round's shortest so far;
      // over a whole round the shortest comes out a few microseconds less
      // even while the queue stands, and would resume the doubling. The
      // rise that ended it is compared instead.
      baseline_us_ = last_min_us_ + rise;
      phase_ = Phase::kConservative;
      slow_rounds_ = 0;
    }
  } else if (current_min_us_ < baseline_us_) {
    // The rise passed: the queue it came from drained.
    baseline_us_ = kNone;
    phase_ = Phase::kSlowStart;
  }
  return phase_;
}

void SendTimes::Sent(uint32_t seq, uint32_t end, uint32_t cwnd, uint32_t mss, Clock::time_point now) {
  if (count_ == kSlots || (count_ != 0 && SeqBefore(seq, next_))) return;
  slots_[(head_ + count_) % kSlots] = {end, now};
  count_++;
  next_ = seq + std::max(mss, cwnd / 64);
}

int64_t SendTimes::Acked(uint32_t ack, Clock::time_point now) {
  std::optional<Clock::time_point> at;
  while (count_ != 0 && !SeqBefore(ack, slots_[head_].end)) {
    at = slots_[head_].at;
    head_ = (head_ + 1) % kSlots;
    count_--;
  }
  if (!at) return 0;
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(now - *at).count());
}

// ---- The stack's glue
//
// lwIP keeps its own Reno running on every acknowledgement and cannot be
// changed, so its congestion window is overwritten after each one that lwIP
// handled: lwIP's slow start is kept (bounded by what is in flight, and on
// a long path ended early by HyStart once the round trip rises), its
// linear growth is replaced by CUBIC's, and its loss responses (fast
// retransmit on three duplicate acknowledgements, its own retransmission
// timer) are noticed by the threshold they leave and replaced by CUBIC's.
// Ours (selective-acknowledgement recovery, the finer timer) call it
// directly. A loss event reduces the window once.

namespace {

// A round trip from which on the first slow start goes on past lwIP's
// threshold.
constexpr int64_t kLongPathUs = 5'000;

uint32_t Flight(const tcp_pcb* pcb) { return pcb->snd_nxt - pcb->lastack; }

bool InLossEvent(const ConnState* c) {
  return c->cubic.in_loss && TCP_SEQ_LT(c->pcb->lastack, c->cubic.loss_end);
}

void BeginLossEvent(ConnState* c) {
  c->cubic.in_loss = true;
  c->cubic.loss_end = c->pcb->snd_nxt;
}

void Remember(CubicState& cs, const tcp_pcb* pcb) {
  cs.cwnd = pcb->cwnd;
  cs.ssthresh = pcb->ssthresh;
  cs.lastack = pcb->lastack;
}

// HyStart's say on a slow start's acknowledgement (a long path's; on a
// short one lwIP's threshold ends slow start early anyway): once the round
// trip rose, lwIP's growth is slowed, and once that ran its rounds, the
// threshold is where the window is.
void SlowStartExit(ConnState* c, int64_t sample) {
  tcp_pcb* pcb = c->pcb;
  CubicState& cs = c->cubic;
  switch (cs.hystart.OnAck(pcb->lastack, pcb->snd_nxt, sample)) {
    case HyStart::Phase::kSlowStart:
      cs.slow_growth_left = 0;
      break;
    case HyStart::Phase::kConservative:
      if (pcb->cwnd > cs.cwnd) {
        const uint32_t grown = pcb->cwnd - cs.cwnd + cs.slow_growth_left;
        pcb->cwnd = cs.cwnd + grown / HyStart::kSlowGrowthDivisor;
        cs.slow_growth_left = grown % HyStart::kSlowGrowthDivisor;
      }
      break;
    case HyStart::Phase::kDone:
      pcb->ssthresh = pcb->cwnd;
      break;
  }
}

}  // namespace

tcpwnd_size_t LossResponse(ConnState* c, tcpwnd_size_t flight) {
  tcp_pcb* pcb = c->pcb;
  CubicState& cs = c->cubic;
  if (!InLossEvent(c)) {
    // lwIP's fast retransmit may have cut the window already: the window
    // before the loss is the one left after the last acknowledgement.
    cs.ssthresh = cs.cc.OnLoss(cs.started ? cs.cwnd : pcb->cwnd, flight, pcb->mss);
    BeginLossEvent(c);
  }
  return cs.ssthresh;
}

void TimeoutResponse(ConnState* c) {
  tcp_pcb* pcb = c->pcb;
  CubicState& cs = c->cubic;
  if (InLossEvent(c)) {
    cs.cc.Restart();  // the threshold of this loss stands
  } else {
    cs.ssthresh = cs.cc.OnTimeout(pcb->cwnd, std::min<tcpwnd_size_t>(Flight(pcb), pcb->snd_wnd), pcb->mss);
    BeginLossEvent(c);
  }
  pcb->ssthresh = cs.ssthresh;
  pcb->cwnd = pcb->mss;
  pcb->bytes_acked = 0;
  cs.cwnd = pcb->cwnd;
  cs.hystart.Restart();
  cs.times.Clear();
}

void FollowAck(ConnState* c) {
  tcp_pcb* pcb = c->pcb;
  if (pcb == nullptr || pcb->state < ESTABLISHED) return;
  CubicState& cs = c->cubic;
  const tcpwnd_size_t mss = pcb->mss;
  if (!cs.started) {
    cs.started = true;
    Remember(cs, pcb);
    return;
  }
  if (!cs.slow_start_extended && c->resend.srtt_us >= kLongPathUs && pcb->ssthresh == cs.ssthresh &&
      !cs.in_loss && pcb->cwnd < pcb->ssthresh) {
    // lwIP ends the first slow start at its build's send buffer (64 KiB),
    // far below the window of a long path, and grows linearly from there.
    // On a long path slow start lasts until the round trip rises (see
    // HyStart) or the first loss instead, as the kernel's does. On a short
    // one 64 KiB is the path's whole window, and a slow start beyond it only
    // overruns the buffers on the way.
    cs.slow_start_extended = true;
    pcb->ssthresh = Cubic::kMaxWindow;
    cs.ssthresh = pcb->ssthresh;
  }
  const uint32_t acked = pcb->lastack - cs.lastack;
  if (pcb->ssthresh != cs.ssthresh) {
    // lwIP responded to a loss on its own.
    if (pcb->flags & TF_INFR) {
      // Fast retransmit: the window is the threshold and the three
      // segments the duplicates told of, as lwIP sets it.
      pcb->ssthresh = LossResponse(c, Flight(pcb));
      pcb->cwnd = pcb->ssthresh + 3 * mss;
    } else {
      // Its retransmission timer: the window restarted from one segment.
      cs.hystart.Restart();
      if (InLossEvent(c)) {
        cs.cc.Restart();
      } else {
        cs.ssthresh = cs.cc.OnTimeout(cs.cwnd, std::min(cs.cwnd, pcb->snd_wnd), pcb->mss);
        BeginLossEvent(c);
      }
      pcb->ssthresh = cs.ssthresh;
    }
  }
  if (cs.in_loss && !InLossEvent(c)) cs.in_loss = false;
  // Round trips of segments sent since the last loss only: an
  // acknowledgement during one may be of a segment sent again.
  int64_t sample = 0;
  if (cs.in_loss || (pcb->flags & TF_INFR) || c->sack.recovering || c->sack.timed_out) {
    cs.times.Clear();
  } else {
    sample = cs.times.Acked(pcb->lastack, SendTimes::Clock::now());
  }
  if (cs.in_loss || (pcb->flags & TF_INFR) || c->sack.recovering) {
    cs.cc.EndEpoch();
  } else if (pcb->cwnd < pcb->ssthresh) {
    // Slow start is lwIP's, but a window twice what is in flight says
    // nothing of the path, and would be where the next loss is measured.
    cs.cc.EndEpoch();
    if (acked > 0 && c->resend.srtt_us >= kLongPathUs) SlowStartExit(c, sample);
    const uint64_t cap = std::max<uint64_t>(cs.cwnd, 2 * uint64_t{Flight(pcb)});
    if (pcb->cwnd > cap) pcb->cwnd = static_cast<tcpwnd_size_t>(cap);
  } else if (acked > 0) {
    // Congestion avoidance. lwIP may have added a segment of its own.
    const tcpwnd_size_t base = pcb->cwnd >= cs.cwnd && pcb->cwnd - cs.cwnd <= mss ? cs.cwnd : pcb->cwnd;
    const bool limited = uint64_t{Flight(pcb)} + 2 * mss >= base;
    pcb->cwnd = cs.cc.OnAck(Cubic::Clock::now(), base, acked, mss, std::chrono::microseconds(c->resend.srtt_us),
                            limited);
    pcb->bytes_acked = 0;
    // lwIP sent what its own window allowed before this grew.
    if (pcb->cwnd > base && pcb->unsent != nullptr) tcp_output(pcb);
  }
  Remember(cs, pcb);
}

}  // namespace zorvan::tunnel::netstack
