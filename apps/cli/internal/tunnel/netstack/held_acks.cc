// Acknowledgements held back while input is handled: a connection's pure
// acknowledgements are reduced to the latest, which leaves after a few more or
// when a 1 ms timer fires; the timer also sends those the stack put off.
#include <algorithm>

#include "tunnel/netstack/stack_state.h"

namespace zorvan::tunnel::netstack {

// The held acknowledgement of a connection, if any; out_mu held.
std::vector<HeldAck>::iterator FindHeld(StackState* s, const Flow& flow) {
  return std::find_if(s->held.begin(), s->held.end(), [&](const HeldAck& h) { return h.flow == flow; });
}

// At most this many acknowledgements of one connection become one.
constexpr int kAcksPerAck = 8;
constexpr size_t kMaxHeld = 16;

namespace {

// Sends every held acknowledgement of the stack; out_mu held.
void SendHeld(StackState* s) {
  for (auto& h : s->held) {
    if (s->out) s->out(h.packet);
  }
  s->held.clear();
}

}  // namespace

// Whether a connection of the stack put off acknowledging what it received
// (the stack waits for a second segment, or for its 250 ms timer, which is
// longer than the far end's shortest retransmission time-out). Core lock held.
bool AckDelayed(const StackState* s) {
  for (const auto& c : s->conns) {
    if (c->pcb != nullptr && (c->pcb->flags & TF_ACK_DELAY)) return true;
  }
  return false;
}

// The hold timer: held acknowledgements leave, and so do those the stack put
// off. Runs on the stack's thread with the core lock held.
void AckTimer(void* arg) {
  auto* s = static_cast<StackState*>(arg);
  s->ack_timer.armed = false;
  {
    std::lock_guard lk(s->out_mu);
    SendHeld(s);
  }
  for (const auto& c : s->conns) {
    if (c->pcb != nullptr && (c->pcb->flags & TF_ACK_DELAY)) {
      tcp_ack_now(c->pcb);
      tcp_output(c->pcb);
    }
  }
}

// Holds a pure acknowledgement produced by input, or sends it; out_mu and
// the core lock held.
void HoldAck(StackState* s, const Segment& seg, std::span<const uint8_t> pkt) {
  auto it = FindHeld(s, seg.flow);
  if (it != s->held.end()) {
    if (TCP_SEQ_GT(seg.ack, it->ack)) {
      it->packet.assign(pkt.begin(), pkt.end());
      it->ack = seg.ack;
      if (++it->absorbed < kAcksPerAck) return;
      s->out(it->packet);
      s->held.erase(it);
      return;
    }
    // A repeated acknowledgement tells the sender of a loss: the far end
    // counts them, so none is merged away.
    s->out(it->packet);
    s->held.erase(it);
    s->out(pkt);
    return;
  }
  if (s->held.size() >= kMaxHeld) {
    s->out(s->held.front().packet);
    s->held.erase(s->held.begin());
  }
  HeldAck h;
  h.flow = seg.flow;
  h.ack = seg.ack;
  h.absorbed = 1;
  h.packet.assign(pkt.begin(), pkt.end());
  s->held.push_back(std::move(h));
  s->ack_timer.Arm(kAckHoldMs, AckTimer, s);
}

}  // namespace zorvan::tunnel::netstack
