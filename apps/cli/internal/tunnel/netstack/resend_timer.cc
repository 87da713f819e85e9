// When data is sent again: the starting retransmission time-out of lwIP's own
// timer, and a finer timer beside it that times round trips per connection
// and resends a stalled flight within milliseconds.
#include <algorithm>
#include <cstdlib>

#include "tunnel/netstack/stack_state.h"

namespace zorvan::tunnel::netstack {

// lwIP measures round trips in ticks of its slow timer (500 ms) and starts
// from a deviation of 3 s, which keeps its retransmission time-out at 1.5 s
// or more even on a path whose round trip is a few milliseconds: every lost
// packet that fast retransmit does not repair then stalls the connection for
// seconds. Start the time-out from two ticks instead: lwIP counts the ticks
// since the last acknowledgement and fires when the count reaches it, so one
// tick would fire at every tick that finds data outstanding, however recent
// the acknowledgement, and send the whole flight again twice a second in any
// steady upload. Shorter stalls are the finer timer's (see ResendTimer); real
// round trips of more than a tick still raise the time-out through lwIP's own
// estimator.
void TuneRetransmission(tcp_pcb* pcb) {
  pcb->sa = 0;
  pcb->sv = 2;
  pcb->rto = 2;
}

// ---- Retransmission
//
// lwIP's retransmission timer ticks every 500 ms, so a loss that neither
// fast retransmit nor selective acknowledgement repairs (a lost tail, a lost
// retransmission, a far end without selective acknowledgements) stalls a
// connection for a second or more. A finer timer runs beside it: each
// connection times one segment per round trip (never a resent one), keeps a
// smoothed round trip and its variation, and when nothing new has been
// acknowledged for max(10 ms, srtt + 4 * variation) while data is
// outstanding, everything from the first unacknowledged byte is sent again,
// as lwIP's own timer would (with a far end that reports what it holds, the
// first segment alone at first: see ResendAfterTimeout). During recovery
// from reported losses, the resending of the first unacknowledged segment
// and reports of more of what was sent before it count as progress too (see
// Recover). With a single segment outstanding the far end may be holding its
// acknowledgement back, so up to 200 ms more is allowed. Each try doubles
// the wait; after three without progress lwIP's timer, which also ends a
// dead connection, is left to it alone.
//
// That allowance would make a lost lone segment (an interactive request: a
// keystroke, a ping) wait more than 200 ms for its resend, and nothing else
// tells of its loss. So when the usual wait has run out for a lone segment,
// it is sent once more as a probe, without the time-out's response: the
// window is left as it is. If the far end was only holding its
// acknowledgement back, the copy makes it answer at once (a duplicate is
// acknowledged without delay); if the segment was lost, the copy repairs it.
// The time-out itself keeps its full wait.
constexpr int64_t kMinResendUs = 10'000;
constexpr int64_t kDelayedAckUs = 200'000;
constexpr int kMaxResends = 3;
constexpr u32_t kResendTickMs = 5;

// A segment with data leaves; core lock held.
void NoteSent(StackState* s, const Segment& seg) {
  ConnState* c = FindConn(s, seg);
  if (c == nullptr) return;
  ResendState& r = c->resend;
  const auto now = ResendState::Clock::now();
  const uint32_t end = seg.seq + static_cast<uint32_t>(seg.payload);
  const bool resent = r.sent_any && TCP_SEQ_LEQ(end, r.sent_end);
  if (resent) {
    r.timing = false;  // its acknowledgement would not tell which copy arrived
  } else {
    if (c->pcb->unacked == nullptr) {
      // Nothing was outstanding: the wait for an acknowledgement starts now.
      r.progress = now;
      r.tries = 0;
      r.probed = false;
    }
    r.sent_end = end;
    r.sent_any = true;
    c->cubic.times.Sent(seg.seq, end, c->pcb->cwnd, c->pcb->mss, now);
    if (!r.timing) {
      r.timing = true;
      r.timed_end = end;
      r.timed_at = now;
    }
  }
  s->resend_timer.Arm(kResendTickMs, ResendTimer, s);
}

// New data was acknowledged; core lock held.
void NoteAcked(ResendState& r, const tcp_pcb* pcb) {
  const auto now = ResendState::Clock::now();
  r.progress = now;
  r.tries = 0;
  r.probed = false;
  if (!r.timing || TCP_SEQ_LT(pcb->lastack, r.timed_end)) return;
  r.timing = false;
  const int64_t rtt = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::microseconds>(now - r.timed_at).count());
  if (r.srtt_us == 0) {
    r.srtt_us = rtt;
    r.rttvar_us = rtt / 2;
  } else {
    r.rttvar_us = (3 * r.rttvar_us + std::abs(r.srtt_us - rtt)) / 4;
    r.srtt_us = (7 * r.srtt_us + rtt) / 8;
  }
}

void ResendTimer(void* arg) {
  auto* s = static_cast<StackState*>(arg);
  s->resend_timer.armed = false;
  const auto now = ResendState::Clock::now();
  const int64_t waiting = s->input_waiting_since.load(std::memory_order_relaxed);
  bool outstanding = false;
  for (const auto& c : s->conns) {
    tcp_pcb* pcb = c->pcb;
    if (pcb == nullptr || pcb->unacked == nullptr) continue;
    outstanding = true;
    ResendState& r = c->resend;
    if (r.srtt_us == 0 || r.tries >= kMaxResends) continue;
    int64_t wait = std::max(kMinResendUs, r.srtt_us + 4 * r.rttvar_us);
    // A packet that reached the stack before the time was up but still
    // waits for the core lock (a writer filling a large window holds it
    // for long stretches on a busy machine) may be the acknowledgement
    // awaited: it is handled first, and the timer looks again at its next
    // tick.
    const auto answered_first = [&](ResendState::Clock::time_point due) {
      return waiting != 0 && waiting < std::chrono::nanoseconds(due.time_since_epoch()).count();
    };
    if (pcb->unacked->next == nullptr && pcb->unsent == nullptr) {
      const auto probe_due = r.progress + std::chrono::microseconds(wait);
      if (r.tries == 0 && !r.probed && now >= probe_due && !answered_first(probe_due)) {
        r.probed = true;
        if (tcp_rexmit(pcb) == ERR_OK) tcp_output(pcb);
        continue;
      }
      wait += kDelayedAckUs;
    }
    wait <<= r.tries;
    const auto due = r.progress + std::chrono::microseconds(wait);
    if (now < due || answered_first(due)) continue;
    // As lwIP's timer does: the window starts again from one segment (the
    // threshold is CUBIC's), and the flight is resent.
    TimeoutResponse(c.get());
    r.tries++;
    r.progress = now;
    ResendAfterTimeout(s, c.get());
  }
  if (outstanding) s->resend_timer.Arm(kResendTickMs, ResendTimer, s);
}

}  // namespace zorvan::tunnel::netstack
