// What a tunnel's connections hold in memory, not only in bytes: every
// buffer a received packet arrives in is charged at its allocation (the
// allocator's chunk for the buffer and its header, and the bookkeeping lwIP
// adds while it holds the segment out of order), to its connection and to
// the tunnel, until it is freed, wherever it is held meanwhile (out of order
// in lwIP, unread in our queue, in flight through the stack). A far end that
// sends one-byte segments makes each byte cost some hundred bytes held; the
// charge sees that where a count of bytes does not.
//
// The figures. The windows of a tunnel's connections reserve at most
// kWindowBudget (32 MiB) of bytes (see window.h). Full-size segments cost
// about 5 % above their bytes, so windows full of them fit in some 34 MiB;
// the tunnel's limit of 40 MiB leaves room for that and for the smaller
// segments a legitimate sender sends now and then, and with the rest of the
// process (code, libraries, the tunnel's own buffers: some 15 MiB) keeps it
// under 64 MiB whatever the far end sends. Windows stop growing once an
// eighth of the limit is all that is left (see WindowBudget::Take), before
// anything is pruned; past the limit, a connection's held out-of-order
// segments are pruned, furthest first, as the kernel prunes its out-of-order
// queue. Per connection the limit is its window and a quarter more plus
// 256 KiB, as the kernel lets a socket's buffers cost about a quarter more
// than the window they announce: full-size segments never reach it, a
// flood of small ones beyond a hole does.
//
// Runs of small segments that arrived in order are copied together into
// full-size blocks as they are queued for the reader (see conn.cc), so a
// one-byte flood costs about its bytes once it is in order.
//
// Everything here is used under lwIP's core lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "tunnel/netstack/window.h"

extern "C" {
#include "lwip/pbuf.h"
}

namespace zorvan::tunnel::netstack {

// A connection's limit: its window, a quarter more, and kConnSlack.
inline constexpr size_t kConnSlack = size_t{256} << 10;
inline constexpr size_t ConnMemoryLimit(size_t window) { return window + window / 4 + kConnSlack; }
// Past a limit, pruning goes this far below it (an eighth of the limit), so
// that a flood is not pruned again at every segment.
inline constexpr size_t PruneTarget(size_t limit) { return limit - limit / 8; }
// However small the window, so many segments may be held out of order, and
// no more than two per MSS of window.
inline constexpr size_t kHeldSegmentsFloor = 64;

// What the allocator takes for an inbound packet of n bytes: its buffer
// with the buffer's header, and while it may be held out of order, lwIP's
// segment record and the entries of the index beside lwIP's queue, each
// rounded as the C library's allocator rounds a chunk and with the chunk's
// own header.
size_t InboundCost(size_t n);
// The same for a block of n bytes that our received queue allocates.
size_t BlockCost(size_t n);
// What lwIP's send queue takes for bytes written and not yet acknowledged,
// in buffers (one per segment: tcp_write copies into a buffer with room for
// the headers, and keeps a segment record beside it).
size_t SendQueueCost(size_t bytes, size_t buffers);

// The charge on one connection's account (or the tunnel's stray one, for
// packets that belong to no connection), shared by the buffers that carry
// it: a buffer lwIP still holds may outlive the connection's state.
struct ConnMemory {
  std::shared_ptr<WindowBudget> tunnel;
  size_t charged = 0;  // every live buffer of the connection's
  size_t buffers = 0;
  size_t unread = 0;  // of those, what our received queue holds
  size_t unread_buffers = 0;
  size_t sending = 0;  // lwIP's send queue (charged to the tunnel only)

  explicit ConnMemory(std::shared_ptr<WindowBudget> t) : tunnel(std::move(t)) {}
  void Charge(size_t cost, size_t n = 1) {
    charged += cost;
    buffers += n;
    tunnel->charged += cost;
  }
  void Discharge(size_t cost, size_t n = 1) {
    charged -= cost < charged ? cost : charged;
    buffers -= n < buffers ? n : buffers;
    tunnel->charged -= cost < tunnel->charged ? cost : tunnel->charged;
  }
  // The send queue's cost is now this.
  void Sending(size_t cost) {
    tunnel->charged += cost;
    tunnel->charged -= sending < tunnel->charged ? sending : tunnel->charged;
    sending = cost;
  }
  // What lwIP holds out of order (and what is passing through the stack).
  size_t held() const { return charged - unread; }
  size_t held_buffers() const { return buffers - unread_buffers; }
};

// An inbound packet's buffer, charged to nothing yet; null if memory ran
// out.
pbuf* NewInbound(std::span<const uint8_t> packet);
// Charges a buffer from NewInbound to an account, until it is freed.
void ChargeInbound(pbuf* p, const std::shared_ptr<ConnMemory>& account);
// What a buffer (a whole chain) is charged, and how many buffers carry it.
struct ChainCharge {
  size_t cost = 0;
  size_t buffers = 0;
};
// A chain lwIP delivered in order: what holding it out of order costs is
// charged no more. Returns what the chain is charged now.
ChainCharge Delivered(pbuf* p);

// How many held out-of-order segments a connection keeps after one more
// arrived: with window bytes of window and segments of mss bytes, at most
// max(kHeldSegmentsFloor, 2 × window / mss), and past its own limit or the
// tunnel's, as many of the nearest as keep the charge at PruneTarget of the
// limit, estimated by the held segments' mean cost (lwIP prunes from the
// furthest). A closed connection keeps none.
size_t HeldSegmentsLimit(const ConnMemory* account, size_t window, size_t mss);

}  // namespace zorvan::tunnel::netstack
