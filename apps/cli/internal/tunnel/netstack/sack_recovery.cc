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
std::vector<SeqRange> HeldBeyondGap(const tcp_pcb* pcb, std::optional<uint32_t> latest,
                                    std::vector<SeqRange>& reported) {
  std::vector<SeqRange> all;
  for (const tcp_seg* q = pcb->ooseq; q != nullptr; q = q->next) {
    // Received headers are in host order.
    const uint32_t left = q->tcphdr->seqno;
    const uint32_t right = left + TCP_TCPLEN(q);
    if (!all.empty() && all.back().right == left) {
      all.back().right = right;
    } else {
      all.push_back({left, right});
    }
  }
  std::vector<SeqRange> out;
  auto take = [&](uint32_t seq) {
    auto it = std::find_if(all.begin(), all.end(), [&](const SeqRange& r) {
      return TCP_SEQ_LEQ(r.left, seq) && TCP_SEQ_LT(seq, r.right);
    });
    if (it == all.end() || out.size() == kMaxSackBlocks) return;
    out.push_back(*it);
    all.erase(it);
  };
  if (latest) take(*latest);
  for (const auto& r : reported) take(r.left);
  for (size_t i = 0; i < all.size() && out.size() < kMaxSackBlocks; i++) out.push_back(all[i]);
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

}  // namespace

// After lwIP handled an acknowledgement of connection c that reported the
// given blocks. Core lock held.
void Recover(StackState* s, ConnState* c, std::span<const SeqRange> blocks) {
  tcp_pcb* pcb = c->pcb;
  SackState& k = c->sack;
  for (const auto& b : blocks) k.board.Add(b, pcb->lastack, pcb->snd_nxt);
  k.board.Prune(pcb->lastack);
  if (pcb->unacked == nullptr || (k.recovering && TCP_SEQ_GEQ(pcb->lastack, k.recover))) {
    k.End();
    return;
  }
  if (!k.recovering) {
    if (k.board.BytesFrom(pcb->lastack) < kLostAfterSegments * pcb->mss) return;
    k.recovering = true;
    k.recover = pcb->snd_nxt;
    // lwIP's fast retransmit may have sent the first gap again already.
    k.next = (pcb->flags & TF_INFR) ? pcb->lastack + 1 : pcb->lastack;
    pcb->ssthresh = LossResponse(c, pcb->snd_nxt - pcb->lastack);
    pcb->cwnd = pcb->ssthresh;
  }
  // A new acknowledgement took lwIP out of fast recovery: keep it there, so
  // the same losses do not halve the window again.
  tcp_set_flags(pcb, TF_INFR);
  const auto high = k.board.Highest();
  if (!high) return;
  // What is in flight: everything sent above the highest reported byte, and
  // the gaps already sent again. The unacknowledged segments are in order,
  // so those gaps all come before the ones still to send.
  uint32_t pipe = pcb->snd_nxt - *high;
  for (const tcp_seg* seg = pcb->unacked; seg != nullptr; seg = seg->next) {
    const uint32_t seq = lwip_ntohl(seg->tcphdr->seqno);
    const uint32_t end = seq + TCP_TCPLEN(seg);
    if (TCP_SEQ_GEQ(seq, *high)) break;
    if (k.board.Covers(seq, end)) continue;
    if (TCP_SEQ_GEQ(seq, k.next)) {
      if (pipe + seg->len > pcb->ssthresh) break;
      ResendSegment(s, pcb, seg);
      k.next = end;
    }
    pipe += TCP_TCPLEN(seg);
  }
}

}  // namespace zorvan::tunnel::netstack
