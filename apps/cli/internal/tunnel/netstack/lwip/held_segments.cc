// The index of what each connection holds beyond its hole (see
// held_segments.h), and the hooks through which lwIP keeps it (hooks.h).
#include "held_segments.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "hooks.h"

namespace zorvan::tunnel::netstack {

namespace {

using Ranges = std::map<uint32_t, uint32_t, SeqOrder>;

// The wrapped difference read as signed puts 0xFFFFFFF0 before 0x10 (it gives -32), so order
// survives the sequence number's wrap past zero.
bool SeqLeq(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }

// Every connection's index, by pcb; under the core lock.
std::unordered_map<const tcp_pcb*, HeldSegments>& All() {
  // Never destroyed, so a hook that runs during program exit still finds a live map.
  static auto* all = new std::unordered_map<const tcp_pcb*, HeldSegments>;
  return *all;
}

// Merges every range that overlaps or touches the new one, which keeps the ranges disjoint with
// gaps between them. With 10->20 and 30->40 held, adding 20..30 absorbs both and leaves 10->40. An
// empty range adds nothing.
void AddRange(Ranges& ranges, uint32_t left, uint32_t right) {
  if (!SeqOrder{}(left, right)) return;
  auto it = ranges.upper_bound(left);
  // Only the nearest range starting at or before left can reach it, since the ranges are disjoint.
  if (it != ranges.begin() && SeqLeq(left, std::prev(it)->second)) --it;
  while (it != ranges.end() && SeqLeq(it->first, right)) {
    if (SeqOrder{}(it->first, left)) left = it->first;
    if (SeqOrder{}(right, it->second)) right = it->second;
    it = ranges.erase(it);
  }
  ranges.emplace_hint(it, left, right);
}

// Cuts the span out and puts back what sticks out on either side: 10->40 less 20..30 leaves 10->20
// and 30->40. Ranges that merely touch the span stay whole.
void RemoveRange(Ranges& ranges, uint32_t left, uint32_t right) {
  if (!SeqOrder{}(left, right)) return;
  auto it = ranges.upper_bound(left);
  if (it != ranges.begin() && SeqOrder{}(left, std::prev(it)->second)) --it;
  while (it != ranges.end() && SeqOrder{}(it->first, right)) {
    const uint32_t l = it->first;
    const uint32_t r = it->second;
    it = ranges.erase(it);
    if (SeqOrder{}(l, left)) ranges.emplace(l, left);
    if (SeqOrder{}(right, r)) it = std::next(ranges.emplace(right, r).first);
  }
}

// TCP_TCPLEN counts a SYN or FIN as one sequence number besides the data.
uint32_t EndOf(const tcp_seg* seg) { return seg->tcphdr->seqno + TCP_TCPLEN(seg); }

// Takes the entry out of the index (the segment stays as it is).
void Forget(std::unordered_map<const tcp_pcb*, HeldSegments>::iterator at,
            std::map<uint32_t, HeldSegments::Entry, SeqOrder>::iterator e) {
  HeldSegments& h = at->second;
  // Reads the segment's header, so callers must free the segment only after this.
  RemoveRange(h.ranges, e->first, EndOf(e->second.seg));
  // Subtracts the sizes recorded at insertion, so the totals balance even if the pbufs changed
  // since.
  h.bytes -= e->second.bytes;
  h.pbufs -= e->second.pbufs;
  h.segs.erase(e);
  // Leaves `at` invalid once the last segment goes; callers must look the pcb up again.
  if (h.segs.empty()) All().erase(at);
}

// Unlinks and frees the furthest held segment; returns its pbufs' length.
size_t PruneLast(tcp_pcb* pcb, std::unordered_map<const tcp_pcb*, HeldSegments>::iterator at) {
  // Needs at least one held segment, which Forget ensures by dropping emptied indexes.
  auto& segs = at->second.segs;
  auto last = std::prev(segs.end());
  tcp_seg* seg = last->second.seg;
  const size_t bytes = last->second.bytes;
  if (last == segs.begin()) {
    pcb->ooseq = nullptr;
  } else {
    // The index gives the predecessor directly, so the singly linked queue needs no walk.
    std::prev(last)->second.seg->next = nullptr;
  }
  Forget(at, last);
  tcp_seg_free(seg);
  return bytes;
}

}  // namespace

const HeldSegments* HeldOf(const tcp_pcb* pcb) {
  auto it = All().find(pcb);
  return it == All().end() ? nullptr : &it->second;
}

size_t PruneHeld(tcp_pcb* pcb, size_t bytes) {
  size_t freed = 0;
  while (freed < bytes) {
    // Looked up each round, because pruning the last segment erases the index.
    auto at = All().find(pcb);
    if (at == All().end()) break;
    // Whole segments go, so the result can exceed the request: asking for 2000 with 1400-byte
    // segments frees 2800.
    freed += PruneLast(pcb, at);
  }
  return freed;
}

}  // namespace zorvan::tunnel::netstack

using zorvan::tunnel::netstack::All;
using zorvan::tunnel::netstack::HeldSegments;

extern "C" {

struct tcp_seg* zorvan_held_before(struct tcp_pcb* pcb, u32_t seqno) {
  auto at = All().find(pcb);
  if (at == All().end()) return nullptr;
  auto& segs = at->second.segs;
  // Strictly before: with segments at 100 and 200, seqno 200 yields the one at 100, and seqno 100
  // yields null.
  auto it = segs.lower_bound(seqno);
  return it == segs.begin() ? nullptr : std::prev(it)->second.seg;
}

void zorvan_held_added(struct tcp_pcb* pcb, struct tcp_seg* seg) {
  HeldSegments& h = All()[pcb];
  const HeldSegments::Entry e{seg, seg->p->tot_len, pbuf_clen(seg->p)};
  h.segs.insert_or_assign(seg->tcphdr->seqno, e);
  h.bytes += e.bytes;
  h.pbufs += e.pbufs;
  zorvan::tunnel::netstack::AddRange(h.ranges, seg->tcphdr->seqno, zorvan::tunnel::netstack::EndOf(seg));
}

void zorvan_held_removed(struct tcp_pcb* pcb, struct tcp_seg* seg) {
  auto at = All().find(pcb);
  if (at == All().end()) return;
  auto e = at->second.segs.find(seg->tcphdr->seqno);
  // A different segment indexed under the same sequence number keeps its entry.
  if (e == at->second.segs.end() || e->second.seg != seg) return;
  zorvan::tunnel::netstack::Forget(at, e);
}

void zorvan_held_cleared(struct tcp_pcb* pcb) { All().erase(pcb); }

void zorvan_held_limit(struct tcp_pcb* pcb) {
  // Asked once, as lwIP did while it walked the queue.
#ifdef TCP_OOSEQ_BYTES_LIMIT
  const size_t most_bytes = TCP_OOSEQ_BYTES_LIMIT(pcb);
#endif
#ifdef TCP_OOSEQ_PBUFS_LIMIT
  const size_t most_pbufs = TCP_OOSEQ_PBUFS_LIMIT(pcb);
#endif
  for (;;) {
    auto at = All().find(pcb);
    if (at == All().end()) return;
    [[maybe_unused]] const HeldSegments& h = at->second;
    bool over = false;
#ifdef TCP_OOSEQ_BYTES_LIMIT
    over = over || h.bytes > most_bytes;
#endif
#ifdef TCP_OOSEQ_PBUFS_LIMIT
    // Holding exactly the limit is allowed; exceeding either one prunes.
    over = over || h.pbufs > most_pbufs;
#endif
    if (!over) return;
    zorvan::tunnel::netstack::PruneLast(pcb, at);
  }
}

}  // extern "C"
