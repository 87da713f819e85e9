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

#ifdef __cplusplus
}
#endif

#endif /* ZORVAN_LWIP_HOOKS_H */
