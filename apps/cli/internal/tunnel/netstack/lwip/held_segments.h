// What a connection holds beyond a hole: lwIP's queue of out-of-order
// segments (pcb->ooseq), with an index the stack keeps beside it through
// lwIP's hooks (hooks.h), so that the far end, which chooses what arrives,
// cannot make holding or delivering cost more than linear time:
//
// - a segment finds its place in the queue by the index, O(log N), and O(1)
//   behind the last one (in order, the common case): lwIP walked the queue
//   from its head for each (patches/0010);
// - filling the hole hands what follows it to the reader in one pass
//   (patches/0011);
// - the limits on what is held (TCP_OOSEQ_BYTES_LIMIT and
//   TCP_OOSEQ_PBUFS_LIMIT in lwipopts.h, set by memory.cc) are kept from
//   counts updated as segments come and go, not by walking the queue, and
//   past them the furthest segments are pruned;
// - the ranges held, which our acknowledgements report (RFC 2018), are kept
//   as segments arrive, leave and are pruned.
//
// Everything here runs under lwIP's core lock. The index lives as long as the
// queue holds anything: lwIP empties the queue before it frees a pcb.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

extern "C" {
#include "lwip/tcp.h"
#include "lwip/priv/tcp_priv.h"
}

namespace zorvan::tunnel::netstack {

// Sequence numbers in order by distance: everything held lies within one
// receive window, far less than half the sequence space, so this is a
// strict order on them.
struct SeqOrder {
  bool operator()(uint32_t a, uint32_t b) const { return static_cast<int32_t>(a - b) < 0; }
};

struct HeldSegments {
  struct Entry {
    tcp_seg* seg;
    uint32_t bytes;  // its pbufs' length when it was taken
    uint32_t pbufs;  // and their number
  };
  // By first sequence number, in the queue's order.
  std::map<uint32_t, Entry, SeqOrder> segs;
  // What the segments cover, as disjoint ranges that do not touch: left ->
  // right (just past the last byte).
  std::map<uint32_t, uint32_t, SeqOrder> ranges;
  size_t bytes = 0;  // totals over segs
  size_t pbufs = 0;
};

// What a connection holds beyond its hole; null while it holds nothing.
const HeldSegments* HeldOf(const tcp_pcb* pcb);

// Frees held segments, furthest first, until at least `bytes` of their pbufs'
// length is freed or nothing is held; returns how much was. Only ever data
// beyond the hole, never acknowledged: the far end sends again what it does
// not see acknowledged, and the pruned ranges leave the next acknowledgement's
// blocks at once.
size_t PruneHeld(tcp_pcb* pcb, size_t bytes);

}  // namespace zorvan::tunnel::netstack
