// The memory charge of what a tunnel's connections hold (see memory.h), and
// the limits lwIP asks for as it holds segments out of order.
#include "tunnel/netstack/memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tunnel/netstack/lwip/held_segments.h"
#include "tunnel/netstack/stack_state.h"

namespace zorvan::tunnel::netstack {

namespace {

// The C library's allocator: a chunk is the request and a header of 8
// bytes, rounded up to 16, and never less than 32.
size_t Chunk(size_t n) { return std::max<size_t>(32, (n + 8 + 15) & ~size_t{15}); }

// An inbound buffer, in one allocation: this record, then lwIP's buffer
// (a custom one, so that freeing it comes back here), then the packet.
struct Inbound {
  std::shared_ptr<ConnMemory> account;  // null until charged
  size_t cost = 0;
  bool holdable = true;  // cost includes HoldingCost
};
constexpr size_t kRecordSize = (sizeof(Inbound) + 15) & ~size_t{15};
constexpr size_t kBufferSize = (sizeof(pbuf_custom) + 15) & ~size_t{15};

Inbound* RecordOf(pbuf* p) { return reinterpret_cast<Inbound*>(reinterpret_cast<char*>(p) - kRecordSize); }

void FreeInbound(pbuf* p) {
  Inbound* in = RecordOf(p);
  if (in->account) in->account->Discharge(in->cost);
  in->~Inbound();
  std::free(in);
}

bool IsInbound(const pbuf* p) {
  return (p->flags & PBUF_FLAG_IS_CUSTOM) != 0 &&
         reinterpret_cast<const pbuf_custom*>(p)->custom_free_function == FreeInbound;
}

// What holding a segment out of order adds: lwIP's segment record, and the
// entries of the index beside lwIP's queue (held_segments.h), one for the
// segment and, at worst, one for a range of its own (a tree's node is its
// value after three links and a colour).
constexpr size_t kTreeNode = 4 * sizeof(void*);
size_t HoldingCost() {
  return Chunk(sizeof(tcp_seg)) + Chunk(kTreeNode + sizeof(std::pair<const uint32_t, HeldSegments::Entry>)) +
         Chunk(kTreeNode + 2 * sizeof(uint32_t));
}

}  // namespace

size_t InboundCost(size_t n) { return Chunk(kRecordSize + kBufferSize + n) + HoldingCost(); }
size_t BlockCost(size_t n) { return Chunk(n); }

size_t SendQueueCost(size_t bytes, size_t buffers) {
  // A segment's buffer: its header, room for the link, IP and TCP headers
  // with options, then the data.
  constexpr size_t kRoom = sizeof(pbuf) + PBUF_TRANSPORT + 40;
  return bytes + buffers * (Chunk(kRoom) + Chunk(sizeof(tcp_seg)));
}

pbuf* NewInbound(std::span<const uint8_t> packet) {
  if (packet.empty() || packet.size() > 0xffff) return nullptr;
  void* mem = std::malloc(kRecordSize + kBufferSize + packet.size());
  if (mem == nullptr) return nullptr;
  auto* in = new (mem) Inbound;
  in->cost = InboundCost(packet.size());
  auto* pc = reinterpret_cast<pbuf_custom*>(static_cast<char*>(mem) + kRecordSize);
  pc->custom_free_function = FreeInbound;
  void* data = reinterpret_cast<char*>(pc) + kBufferSize;
  std::memcpy(data, packet.data(), packet.size());
  const auto len = static_cast<u16_t>(packet.size());
  return pbuf_alloced_custom(PBUF_RAW, len, PBUF_RAM, pc, data, len);
}

void ChargeInbound(pbuf* p, const std::shared_ptr<ConnMemory>& account) {
  Inbound* in = RecordOf(p);
  if (in->account || !account) return;
  in->account = account;
  account->Charge(in->cost);
}

ChainCharge Delivered(pbuf* p) {
  ChainCharge c;
  for (; p != nullptr; p = p->next) {
    c.buffers++;
    if (!IsInbound(p)) {
      // lwIP made it itself (none reach a connection today): charged
      // nothing, and counted at what a packet of its size would cost.
      c.cost += InboundCost(p->len) - HoldingCost();
      continue;
    }
    Inbound* in = RecordOf(p);
    if (in->holdable) {
      in->holdable = false;
      in->cost -= HoldingCost();
      if (in->account) in->account->Discharge(HoldingCost(), 0);
    }
    c.cost += in->cost;
  }
  return c;
}

size_t HeldSegmentsLimit(const ConnMemory* account, size_t window, size_t mss) {
  if (account == nullptr) return 0;
  size_t most = std::max(kHeldSegmentsFloor, 2 * window / std::max<size_t>(mss, 1));
  const WindowBudget& tunnel = *account->tunnel;
  const size_t own = ConnMemoryLimit(window);
  // What has to go, held out of order, to bring the connection, and the
  // tunnel, to PruneTarget of their limits.
  size_t excess = 0;
  if (account->charged > own) excess = account->charged - PruneTarget(own);
  if (tunnel.charged > tunnel.memory_limit) {
    excess = std::max(excess, tunnel.charged - PruneTarget(tunnel.memory_limit));
  }
  const size_t held = account->held();
  const size_t buffers = account->held_buffers();
  if (excess > 0 && buffers > 0) {
    // The nearest segments are kept, as many as the charge left allows at
    // the mean cost of those held.
    const size_t keep = excess >= held ? 0 : (held - excess) / (held / buffers);
    most = std::min(most, keep);
  }
  return most;
}

Netstack::MemoryUse Netstack::Memory() const {
  CoreLock core;
  return {s_->budget->charged, s_->budget->used};
}

}  // namespace zorvan::tunnel::netstack

// lwIP's limits on what a connection holds out of order (lwipopts.h), asked
// after each segment it holds: beyond them, it frees the furthest. A pcb we
// let go of (closed) has no argument and keeps nothing beyond rcv_nxt.
extern "C" unsigned short zorvan_ooseq_pbufs_limit(const struct tcp_pcb* pcb) {
  using namespace zorvan::tunnel::netstack;
  const auto* st = static_cast<const ConnState*>(pcb->callback_arg);
  if (st == nullptr) return 0;
  const size_t n = HeldSegmentsLimit(st->mem.get(), st->rcv.buf, pcb->mss);
  return static_cast<unsigned short>(std::min<size_t>(n, 0xffff));
}

extern "C" unsigned int zorvan_ooseq_bytes_limit(const struct tcp_pcb* pcb) {
  using namespace zorvan::tunnel::netstack;
  const auto* st = static_cast<const ConnState*>(pcb->callback_arg);
  if (st == nullptr) return 0;
  // The window bounds the bytes; the segments' count bounds their cost.
  return static_cast<unsigned int>(std::min<size_t>(ConnMemoryLimit(st->rcv.buf), 0xffffffffu));
}
