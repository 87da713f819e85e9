// Pacing: a connection's data leaves spread over its round trip instead of
// in the bursts lwIP sends on each acknowledgement.
//
// lwIP sends everything the windows allow at once: a stretch of
// acknowledgements releases hundreds of segments back to back, which the
// tunnel encrypts and sends at the speed of the machine. On a long path the
// first queue on the way that is shorter than the burst (a router's, the far
// end's socket buffer) drops its tail, and the connection takes each such
// burst for congestion. Here, on a path of a few milliseconds or more, a
// connection's segments leave at its pacing rate (see pacer.h): above it,
// they wait in a queue of their own, in order, and leave on a 1 ms timer.
#include <algorithm>

#include "tunnel/netstack/stack_state.h"

namespace zorvan::tunnel::netstack {

double PacingRate(uint32_t cwnd, uint32_t ssthresh, uint32_t mss, int64_t srtt_us) {
  if (srtt_us < kPaceFromUs) return 0;
  const double gain = cwnd < ssthresh ? 2.0 : 1.2;
  const double window = std::max<double>(cwnd, 2.0 * mss);
  return gain * window * 1e6 / static_cast<double>(srtt_us);
}

namespace {

using Clock = Pacer::Clock;

constexpr u32_t kPaceTickMs = std::chrono::duration_cast<std::chrono::milliseconds>(kPaceTick).count();

std::vector<PacedFlow>::iterator FindPaced(StackState* s, const Flow& flow) {
  return std::find_if(s->paced.begin(), s->paced.end(), [&](const PacedFlow& p) { return p.flow == flow; });
}

}  // namespace

bool Pace(StackState* s, const Segment& seg, std::span<const uint8_t> pkt) {
  auto it = FindPaced(s, seg.flow);
  if (seg.flags & TCP_RST) {
    // The reset carries the sequence number after everything sent, and the
    // far end takes it only there: what waits leaves first, at once.
    if (it != s->paced.end()) {
      it->pacer.Release(Pacer::Clock::time_point::max(), [&](std::span<const uint8_t> pkt) { s->out(pkt); });
      s->paced.erase(it);
    }
    return false;
  }
  // Pure acknowledgements carry no sequence space: they may pass.
  if (seg.payload == 0 && !(seg.flags & (TCP_FIN | TCP_SYN))) return false;
  double rate = 0;
  int64_t srtt_us = 0;
  if (seg.payload > 0) {
    if (ConnState* c = FindConn(s, seg); c != nullptr && c->pcb != nullptr) {
      srtt_us = c->resend.srtt_us;
      rate = PacingRate(c->pcb->cwnd, c->pcb->ssthresh, c->pcb->mss, srtt_us);
    }
  }
  if (it == s->paced.end()) {
    if (rate == 0) return false;
    it = s->paced.insert(s->paced.end(), PacedFlow{seg.flow, {}});
  }
  if (!it->pacer.Hold(Clock::now(), pkt, rate, srtt_us)) return false;
  s->pace_timer.Arm(kPaceTickMs, PaceTimer, s);
  return true;
}

void PaceTimer(void* arg) {
  auto* s = static_cast<StackState*>(arg);
  s->pace_timer.armed = false;
  const auto now = Clock::now();
  bool waiting = false;
  {
    std::lock_guard lk(s->out_mu);
    if (s->burst) s->burst(true);
    for (auto it = s->paced.begin(); it != s->paced.end();) {
      it->pacer.Release(now, [&](std::span<const uint8_t> pkt) {
        if (s->out) s->out(pkt);
        if (auto seg = ParseSegment(pkt)) NoteSent(s, *seg);
      });
      waiting = waiting || it->pacer.Waiting();
      it = it->pacer.Idle(now) ? s->paced.erase(it) : it + 1;
    }
    if (s->burst) s->burst(false);
  }
  if (waiting) s->pace_timer.Arm(kPaceTickMs, PaceTimer, s);
}

}  // namespace zorvan::tunnel::netstack
