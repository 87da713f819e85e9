// Selective-acknowledgement recovery, which lwIP 2.1 lacks: the ranges
// named in our acknowledgements as receiver, and as sender the resending of
// every reported gap in one round trip.
#include <algorithm>

#include "tunnel/netstack/stack_state.h"

namespace zorvan::tunnel::netstack {

// ---- Selective acknowledgement
//
// lwIP 2.1 has no selective acknowledgements: after a burst of losses it
// resends the first missing segment on three duplicate acknowledgements and
// learns of the next gap only a round trip later, or waits for a timer and
// sends everything again. Ours add them on both sides, when the far end's SYN
// offers them too. As receiver, each duplicate acknowledgement names up to
// four ranges that arrived beyond the gap. As sender, the ranges the far end
// reports are kept per connection, and once three segments' worth arrived
// beyond the first unacknowledged byte, recovery begins (RFC 6675, in
// brief): the window shrinks once (by CUBIC's decrease, see cubic.cc),
// every gap below the highest reported byte is sent again, in order, as far
// as the window allows counting what is still in flight, and recovery ends
// when everything outstanding at its start is acknowledged.
constexpr uint32_t kLostAfterSegments = 3;

// The ranges a connection received beyond its gap, as many as one option
// carries, in the order RFC 2018 asks for: first the one holding the segment
// that just arrived (`latest`), then those reported most recently, so that
// the far end hears of every range even when some acknowledgements are lost,
// then the lowest others. `reported` holds the last report and is updated.
// The ranges come from the index of what is held (held_segments.h), kept as
// segments arrive, leave and are pruned: a few lookups, however much is held.
std::vector<SeqRange> HeldBeyondGap(const tcp_pcb* pcb, std::optional<uint32_t> latest,
                                    std::vector<SeqRange>& reported) {
  std::vector<SeqRange> out;
  const HeldSegments* held = HeldOf(pcb);
  if (held == nullptr) {
    reported.clear();
    return out;
  }
  const auto& ranges = held->ranges;
  auto add = [&](uint32_t left, uint32_t right) {
    const SeqRange r{left, right};
    if (out.size() < kMaxSackBlocks && std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  };
  // The range that holds seq, if any.
  auto take = [&](uint32_t seq) {
    auto it = ranges.upper_bound(seq);
    if (it == ranges.begin()) return;
    --it;
    if (TCP_SEQ_LT(seq, it->second)) add(it->first, it->second);
  };
  if (latest) take(*latest);
  for (const auto& r : reported) take(r.left);
  for (auto it = ranges.begin(); it != ranges.end() && out.size() < kMaxSackBlocks; ++it) add(it->first, it->second);
  reported = out;
  return out;
}

namespace {

// Sends an unacknowledged segment again, beside lwIP's queues: lwIP frees it
// when it is acknowledged, whichever copy arrived. Core lock held.
void ResendSegment(StackState* s, tcp_pcb* pcb, const tcp_seg* seg) {
  const auto* base = static_cast<const uint8_t*>(seg->p->payload);
  const auto* hdr = reinterpret_cast<const uint8_t*>(seg->tcphdr);
  if (hdr < base || hdr - base > seg->p->len) return;
  const u16_t hlen = TCPH_HDRLEN_BYTES(seg->tcphdr);
  pbuf* p = pbuf_alloc(PBUF_IP, static_cast<u16_t>(hlen + seg->len), PBUF_RAM);
  if (p == nullptr) return;
  if (pbuf_copy_partial(seg->p, p->payload, p->tot_len, static_cast<u16_t>(hdr - base)) != p->tot_len) {
    pbuf_free(p);
    return;
  }
  auto* th = static_cast<tcp_hdr*>(p->payload);
  th->ackno = lwip_htonl(pcb->rcv_nxt);
  th->wnd = lwip_htons(TCPWND_MIN16(RCV_WND_SCALE(pcb, pcb->rcv_ann_wnd)));
  th->chksum = 0;
  th->chksum = ip_chksum_pseudo(p, IP_PROTO_TCP, p->tot_len, &pcb->local_ip, &pcb->remote_ip);
  ip_output_if(p, &pcb->local_ip, &pcb->remote_ip, pcb->ttl, pcb->tos, IP_PROTO_TCP, &s->nif);
  pbuf_free(p);
}

// How much of [from, to) the far end is known to hold: acknowledged, or
// reported beyond the acknowledgement.
uint32_t KnownHeld(const SackState& k, const tcp_pcb* pcb, uint32_t from, uint32_t to) {
  uint32_t n = 0;
  if (TCP_SEQ_GT(pcb->lastack, from)) {
    n = (TCP_SEQ_LT(pcb->lastack, to) ? pcb->lastack : to) - from;
    from = pcb->lastack;
  }
  if (TCP_SEQ_LT(from, to)) n += k.board.BytesFrom(from) - k.board.BytesFrom(to);
  return n;
}

// The retransmission timers of connection c, ours and lwIP's, wait in full
// again from now.
void Rearm(ConnState* c) {
  c->resend.progress = ResendState::Clock::now();
  c->pcb->rtime = 0;
}

// Everything outstanding is sent again from the first unacknowledged byte,
// as lwIP's own timer does.
void GoBack(ConnState* c) {
  tcp_pcb* pcb = c->pcb;
  SackState& k = c->sack;
  k.End();
  k.next = pcb->lastack;
  if (k.permitted) {
    k.timed_out = true;
    k.undecided = false;
    k.timed_out_end = pcb->snd_nxt;
  }
  if (tcp_rexmit_rto_prepare(pcb) == ERR_OK) tcp_output(pcb);
}

// A resend can be lost too. When the first unacknowledged segment was sent
// again in this recovery and gaps sent again after it arrived (three
// segments' worth, as for a first loss: the path keeps their order), its
// resend was lost: it is sent once more now, rather than after the
// retransmission timer, which would restart the window from one segment.
void ResendLostAgain(StackState* s, ConnState* c) {
  tcp_pcb* pcb = c->pcb;
  SackState& k = c->sack;
  std::erase_if(k.resent, [&](const SeqRange& r) { return TCP_SEQ_LEQ(r.right, pcb->lastack); });
  const tcp_seg* first = pcb->unacked;
  if (first == nullptr) return;
  const uint32_t seq = lwip_ntohl(first->tcphdr->seqno);
  const auto last = std::find_if(k.resent.rbegin(), k.resent.rend(), [&](const SeqRange& r) { return r.left == seq; });
  if (last == k.resent.rend()) return;
  // This runs for acknowledgements during recovery, when hundreds of gaps
  // may have been sent again: only the first few sent after it are looked
  // at, which are the first to arrive.
  constexpr int kLooked = 32;
  uint32_t arrived = 0;
  int looked = 0;
  for (auto it = last.base(); it != k.resent.end() && looked < kLooked; ++it, ++looked) {
    if (k.board.Covers(it->left, it->right)) arrived += it->right - it->left;
  }
  if (arrived < kLostAfterSegments * pcb->mss) return;
  const SeqRange again = *last;
  ResendSegment(s, pcb, first);
  k.resent.push_back(again);
  Rearm(c);
}

}  // namespace

// ---- After a time-out
//
// A time-out that sends the whole flight again costs as many segments as
// were in flight, and on a busy machine, or with a far end that holds its
// acknowledgements back, the finer timer's wait may run out while nothing
// was lost. With a far end that reports what it holds, only the first
// unacknowledged segment is sent again at first, and the acknowledgements
// that follow decide (RFC 5682, with selective acknowledgements): one that
// acknowledges or reports data of the flight that was not sent again and
// was not known to have arrived shows the flight getting through, and the
// connection carries on (with the window restarted, and any recovery
// resumed); a duplicate acknowledgement that tells nothing new shows the
// flight lost, and everything from the first unacknowledged byte is sent
// again. Until all that was outstanding at the time-out is acknowledged, no
// new recovery begins (RFC 6675), and lwIP's fast retransmit is kept from
// starting one: after its fast recovery it would set the window back to the
// threshold and send most of the flight again at once.
void ResendAfterTimeout(StackState* s, ConnState* c) {
  tcp_pcb* pcb = c->pcb;
  SackState& k = c->sack;
  if (!k.permitted) {
    GoBack(c);
    return;
  }
  tcp_clear_flags(pcb, TF_INFR);
  pcb->dupacks = 0;
  if (pcb->unacked == nullptr || (pcb->flags & TF_RTO) ||
      (k.undecided && TCP_SEQ_GEQ(pcb->lastack, k.first_end))) {
    // Nothing to decide on, sending everything again already, or the first
    // segment sent again was acknowledged and nothing more came.
    GoBack(c);
    return;
  }
  // Otherwise, as when nothing came back at all since the last time-out,
  // the first unacknowledged segment alone is sent again.
  k.timed_out = true;
  k.undecided = true;
  k.timed_out_end = pcb->snd_nxt;
  k.una = pcb->lastack;
  const tcp_seg* first = pcb->unacked;
  k.first = lwip_ntohl(first->tcphdr->seqno);
  k.first_end = k.first + TCP_TCPLEN(first);
  k.known = KnownHeld(k, pcb, k.first_end, k.timed_out_end);
  ResendSegment(s, pcb, first);
}

// After lwIP handled an acknowledgement of connection c that reported the
// given blocks. Core lock held.
void Recover(StackState* s, ConnState* c, std::span<const SeqRange> blocks) {
  tcp_pcb* pcb = c->pcb;
  SackState& k = c->sack;
  k.board.Prune(pcb->lastack);
  // What the far end was known to hold, of what was sent before recovery
  // began, before this acknowledgement.
  const auto held_before_recovery = [&] {
    return k.recovering ? k.board.BytesFrom(pcb->lastack) - k.board.BytesFrom(k.recover) : 0;
  };
  const uint32_t held_then = held_before_recovery();
  for (const auto& b : blocks) k.board.Add(b, pcb->lastack, pcb->snd_nxt);
  if (k.timed_out && TCP_SEQ_GEQ(pcb->lastack, k.timed_out_end)) k.timed_out = k.undecided = false;
  if (pcb->unacked == nullptr) {
    k.End();
    return;
  }
  if (k.recovering && TCP_SEQ_GEQ(pcb->lastack, k.recover)) {
    // Recovery ends. What the far end reported, and which gaps beyond the
    // recovery point were sent again already, still hold for the next.
    k.recovering = false;
    return;
  }
  if (k.undecided) {
    const bool advanced = pcb->lastack != k.una;
    k.una = pcb->lastack;
    // A block below the acknowledgement reports a segment that arrived
    // twice (RFC 2883): if it is the one sent again, the first copy had
    // arrived.
    const bool twice = std::any_of(blocks.begin(), blocks.end(), [&](const SeqRange& b) {
      return TCP_SEQ_LEQ(b.left, k.first) && TCP_SEQ_LEQ(k.first_end, b.right) && TCP_SEQ_LEQ(b.right, pcb->lastack);
    });
    if (twice || KnownHeld(k, pcb, k.first_end, k.timed_out_end) != k.known) {
      k.timed_out = k.undecided = false;  // the flight is getting through
    } else if (!advanced) {
      // A duplicate by lwIP's count (no data, the same window): the flight
      // did not get through. A window update (the far end's reader took
      // data) or a segment with data of its own tells nothing of the
      // flight: the next one tells.
      if (pcb->dupacks > 0) GoBack(c);
      return;
    } else if (pcb->unsent == nullptr && c->want_room == 0) {
      // Only the segment sent again, or what was known to have arrived, was
      // acknowledged, and no new data waits to be sent whose
      // acknowledgements could tell more: the rest is taken as lost (a lost
      // tail), as RFC 5682 has it. A writer waiting for room has more to
      // send, though nothing of it is queued yet: when the whole send buffer
      // is in flight, it is woken only once a good part of the buffer is
      // acknowledged, and one segment acknowledged does not wake it.
      GoBack(c);
      return;
    } else {
      pcb->dupacks = 0;  // the next acknowledgement tells
      return;
    }
  }
  if (k.timed_out) {
    pcb->dupacks = 0;  // see ResendAfterTimeout
    return;
  }
  if (!k.recovering) {
    if (k.board.BytesFrom(pcb->lastack) < kLostAfterSegments * pcb->mss) return;
    k.recovering = true;
    k.recover = pcb->snd_nxt;
    k.resent.clear();
    // The last recovery may have sent gaps beyond its end again already,
    // and lwIP's fast retransmit the first gap.
    const bool resent_beyond = TCP_SEQ_GT(k.next, pcb->lastack) && TCP_SEQ_LEQ(k.next, pcb->snd_nxt);
    if (!resent_beyond) k.next = pcb->lastack;
    if (pcb->flags & TF_INFR) {
      if (!resent_beyond) k.next = pcb->lastack + 1;
      Rearm(c);
    }
    pcb->ssthresh = LossResponse(c, pcb->snd_nxt - pcb->lastack);
    pcb->cwnd = pcb->ssthresh;
  } else if (TCP_SEQ_LT(pcb->lastack, k.next) && held_before_recovery() != held_then) {
    // The first unacknowledged segment was sent again in this recovery, and
    // the far end reports holding more of what was sent before that: the
    // path is alive, and the resend may only be waiting behind the
    // acknowledgements of the rest of the flight (a slow or busy stack
    // takes a while over a large flight). As the retransmission timer
    // waits from the resend, the finer timer waits from here. Reports of
    // data sent after the resend do not count: were the resend lost, they
    // would put the timer off for as long as new data is sent.
    Rearm(c);
    ResendLostAgain(s, c);
  }
  // A new acknowledgement took lwIP out of fast recovery: keep it there, so
  // the same losses do not halve the window again.
  tcp_set_flags(pcb, TF_INFR);
  const auto high = k.board.Highest();
  if (!high) return;
  // What is in flight: everything sent above the highest reported byte, and
  // the gaps already sent again. The unacknowledged segments are in order,
  // so those gaps all come before the ones still to send. This runs for
  // every acknowledgement, over a flight that may be hundreds of segments:
  // the reported ranges, in order too, are walked alongside rather than
  // searched for each segment.
  uint32_t pipe = pcb->snd_nxt - *high;
  const auto& ranges = k.board.ranges();
  size_t r = 0;
  for (const tcp_seg* seg = pcb->unacked; seg != nullptr; seg = seg->next) {
    const uint32_t seq = lwip_ntohl(seg->tcphdr->seqno);
    const uint32_t end = seq + TCP_TCPLEN(seg);
    if (TCP_SEQ_GEQ(seq, *high)) break;
    while (r < ranges.size() && TCP_SEQ_LEQ(ranges[r].right, seq)) r++;
    if (r < ranges.size() && TCP_SEQ_LEQ(ranges[r].left, seq) && TCP_SEQ_LEQ(end, ranges[r].right)) continue;
    if (TCP_SEQ_GEQ(seq, k.next)) {
      if (pipe + seg->len > pcb->ssthresh) break;
      ResendSegment(s, pcb, seg);
      k.resent.push_back({seq, end});
      // The first unacknowledged segment gets a full wait for its resend to
      // be acknowledged.
      if (seq == pcb->lastack) Rearm(c);
      k.next = end;
    }
    pipe += TCP_TCPLEN(seg);
  }
}

}  // namespace zorvan::tunnel::netstack
