/* The tunnel's hooks into lwIP, named by LWIP_HOOK_FILENAME in lwipopts.h.
 *
 * lwIP includes this file in its sources after its own headers, so the
 * hooks may use lwIP's types. The functions behind the hooks are the stack's
 * own (C linkage, defined in C++), declared here; each hook is a macro that
 * calls one of them. */
#ifndef ZORVAN_LWIP_HOOKS_H
#define ZORVAN_LWIP_HOOKS_H

#include "lwip/arch.h"
#include "lwip/ip_addr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Segments held beyond a hole (pcb->ooseq), indexed beside lwIP's queue
 * (held_segments.h): lwIP reports every segment it queues and every one it
 * takes off, asks the index where an arriving segment goes, and leaves the
 * limits on what is held to it. */
struct tcp_pcb;
struct tcp_seg;
struct tcp_seg *zorvan_held_before(struct tcp_pcb *pcb, u32_t seqno);
void zorvan_held_added(struct tcp_pcb *pcb, struct tcp_seg *seg);
void zorvan_held_removed(struct tcp_pcb *pcb, struct tcp_seg *seg);
void zorvan_held_cleared(struct tcp_pcb *pcb);
void zorvan_held_limit(struct tcp_pcb *pcb);
/* The last held segment that starts before seqno, or NULL. */
#define LWIP_HOOK_TCP_OOSEQ_BEFORE(pcb, seqno)  zorvan_held_before(pcb, seqno)
/* A segment was linked into the queue (after any trimming). */
#define LWIP_HOOK_TCP_OOSEQ_ADDED(pcb, seg)     zorvan_held_added(pcb, seg)
/* A segment is taken off the queue, before it is freed. */
#define LWIP_HOOK_TCP_OOSEQ_REMOVED(pcb, seg)   zorvan_held_removed(pcb, seg)
/* The whole queue is freed. */
#define LWIP_HOOK_TCP_OOSEQ_CLEARED(pcb)        zorvan_held_cleared(pcb)
/* After a segment was queued: prunes the furthest while too much is held. */
#define LWIP_HOOK_TCP_OOSEQ_LIMIT(pcb)          zorvan_held_limit(pcb)

/* Initial sequence numbers as RFC 6528 has them (lwip_hooks.cc): a keyed
 * hash of the connection's addresses and ports under a key drawn once per
 * process, plus a clock of 4 µs ticks. lwIP's own are 6510 plus its tick
 * count, the same in every fresh process. */
u32_t zorvan_lwip_tcp_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip,
                          u16_t remote_port);
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) \
  zorvan_lwip_tcp_isn((local_ip), (local_port), (remote_ip), (remote_port))

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <array>
#include <cstdint>

namespace zorvan::tunnel::netstack {

// What zorvan_lwip_tcp_isn computes, with the key and the clock's reading
// (in 4 µs ticks) given.
using IsnKey = std::array<uint8_t, 16>;
uint32_t InitialSequence(const IsnKey& key, const ip_addr_t* local_ip, uint16_t local_port,
                         const ip_addr_t* remote_ip, uint16_t remote_port, uint64_t ticks);

}  // namespace zorvan::tunnel::netstack
#endif

#endif /* ZORVAN_LWIP_HOOKS_H */
