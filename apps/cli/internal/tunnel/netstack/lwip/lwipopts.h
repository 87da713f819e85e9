/* lwIP's compile-time options for the tunnel's stack.
 *
 * lwIP is built with the project (cmake/lwip.cmake) from Debian's own source
 * package, and everything that includes lwIP's headers compiles against this
 * file, never against the packaged library's. The values are Debian's own
 * (its port's lwipopts.h) but for the send queue below, so the stack behaves
 * as the packaged library did in every other respect.
 *
 * Memory: as in Debian's build, lwIP's heap and every one of its pools come
 * from the C library's allocator, so there is no fixed arena to size and no
 * pool count (MEM_SIZE, MEMP_NUM_TCP_SEG, MEMP_NUM_TCP_PCB, PBUF_POOL_SIZE)
 * caps anything: what a tunnel holds is bounded by the windows and send
 * buffers that the stack's own code sets per connection, and by the memory
 * account that charges every received buffer (see below). */
#ifndef ZORVAN_LWIPOPTS_H
#define ZORVAN_LWIPOPTS_H

/* Threads, and the core lock that every use of the stack outside its own
 * thread takes. */
#define NO_SYS                    0
#define LWIP_TCPIP_CORE_LOCKING   1

/* The heap and the pools from malloc. */
#define MEM_LIBC_MALLOC   1
#define MEMP_MEM_MALLOC   1
#define MEM_USE_POOLS     0
#if defined __LP64__
#define MEM_ALIGNMENT     8
#else
#define MEM_ALIGNMENT     4
#endif

/* TCP. The window, its scale and the segment size are Debian's: the stack's
 * code announces its own scale and grows the windows and the send buffer of
 * each connection at run time. */
#define TCP_MSS         1460
#define TCP_WND         0xFFFF
#define LWIP_WND_SCALE  1
#define TCP_RCV_SCALE   0x1
#define TCP_SND_BUF     TCP_WND

/* The send queue: how many buffers (about one per segment) a connection may
 * hold written but not yet acknowledged. Debian's build leaves it at lwIP's
 * default of four send buffers, 180 segments (about 250 KB at the tunnel's
 * MTU), which caps what one connection can have in flight whatever its send
 * buffer: a few MB/s at internet round trips. Here it is the most that lwIP's
 * 16-bit count of queued buffers allows (TCP_SNDQUEUELEN_OVERFLOW), so the
 * send buffer's size in bytes is what bounds a connection. */
#define TCP_SND_QUEUELEN  (0xffff - 3)

/* What a connection holds out of order, asked of the stack's memory
 * account after each segment held (tunnel/netstack/memory.cc): beyond the
 * limits, lwIP frees the furthest segments. Every inbound buffer is a custom
 * one, which charges its allocation until it is freed; a pcb the stack let
 * go of keeps its send buffer charged until lwIP frees it, through its
 * extended argument's callback. */
struct tcp_pcb;
#ifdef __cplusplus
extern "C" {
#endif
unsigned short zorvan_ooseq_pbufs_limit(const struct tcp_pcb *pcb);
unsigned int zorvan_ooseq_bytes_limit(const struct tcp_pcb *pcb);
#ifdef __cplusplus
}
#endif
#define TCP_OOSEQ_PBUFS_LIMIT(pcb)  zorvan_ooseq_pbufs_limit(pcb)
#define TCP_OOSEQ_BYTES_LIMIT(pcb)  zorvan_ooseq_bytes_limit(pcb)
#define LWIP_SUPPORT_CUSTOM_PBUF    1
#define LWIP_TCP_PCB_NUM_EXT_ARGS   1

#define LWIP_CHECKSUM_ON_COPY   1
/* Inbound checksums are checked once, in front of the stack (accept.cc),
 * before anything reaches lwIP. */
#define CHECKSUM_CHECK_IP       0
#define CHECKSUM_CHECK_TCP      0
#define CHECKSUM_CHECK_ICMP     0
#define CHECKSUM_CHECK_ICMP6    0
#define LWIP_NETIF_TX_SINGLE_PBUF 1
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS  1
#define LWIP_TCP_KEEPALIVE          1

/* The sequential and socket APIs as Debian builds them (the tunnel uses
 * neither: it drives TCP through the raw API under the core lock). */
#define LWIP_COMPAT_SOCKETS       0
#define LWIP_SOCKET_OFFSET        1
#define LWIP_POLL                 1
#define LWIP_SOCKET_OPEN_COUNT    1
#define LWIP_SOCKET_SELECT        0
#define LWIP_SOCKET_EXTERNAL_HEADERS            1
#define LWIP_SOCKET_EXTERNAL_HEADER_SOCKETS_H   "posix/sockets.h"
#define LWIP_SOCKET_EXTERNAL_HEADER_INET_H      "posix/inet.h"
#define LWIP_SO_SNDTIMEO            1
#define LWIP_SO_RCVTIMEO            1
#define LWIP_SO_RCVBUF              1
#define LWIP_SO_LINGER              1
#define SO_REUSE                    1
#define LWIP_MULTICAST_TX_OPTIONS   1

/* Protocols and interfaces. */
#define LWIP_ARP              1
#define ARP_QUEUEING          1
#define ARP_QUEUE_LEN         10
#define LWIP_ETHERNET         1
#define LWIP_IPV4             1
#define IP_FORWARD            1
#define LWIP_ICMP             1
#define LWIP_IGMP             1
#define LWIP_RAW              1
#define LWIP_UDP              1
#define LWIP_UDPLITE          1
#define LWIP_TCP              1
#define LWIP_IPV6             1
#define LWIP_ICMP6            1
#define LWIP_IPV6_MLD         1
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 1
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 1
#define LWIP_IPV6_AUTOCONFIG          1
#define LWIP_IPV6_FORWARD             1
#define MEMP_NUM_MLD6_GROUP           16
#define LWIP_IPV6_NUM_ADDRESSES       6
#define LWIP_NETIF_LOOPBACK   1
#define LWIP_HAVE_LOOPIF      0

/* No statistics; a failed check inside lwIP returns an error instead of
 * ending the program. */
#define LWIP_STATS          0
#define LWIP_STATS_DISPLAY  0
#define LWIP_NOASSERT_ON_ERROR   1

/* The smallest data size per segment that the far end can impose, through
 * its MSS option or a window that never grows (lwIP patched to honour it):
 * every IPv4 host accepts 576-byte datagrams, every IPv6 link carries
 * 1280-byte packets. Without it, a far end announcing MSS 1 has every byte
 * sent and queued in a segment of its own. */
#define TCP_MSS_FLOOR(pcb)  (IP_IS_V6_VAL((pcb)->remote_ip) ? 1220 : 536)

/* The stack's hooks into lwIP (see that file). Where no hook reaches, lwIP is
 * patched instead (the patches folder beside this file). */
#define LWIP_HOOK_FILENAME "hooks.h"

/* Hooks every lwIP file may use, so declared here rather than in hooks.h
 * (lwip_hooks.cc): random numbers (first local ports among them) from the
 * system's generator through libsodium, and failed assertions, which may
 * come from any thread at any time, reported with write(2) alone and the
 * program ended, never through stdio, whose locks another thread may hold. */
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
uint32_t zorvan_lwip_rand(void);
__attribute__((noreturn)) void zorvan_lwip_assert(const char* message, int line, const char* file);
#ifdef __cplusplus
}
#endif
/* Some of lwIP's files include arch.h, with its defaults, before this file. */
#undef LWIP_RAND
#undef LWIP_PLATFORM_ASSERT
#define LWIP_RAND()                    zorvan_lwip_rand()
#define LWIP_PLATFORM_ASSERT(message)  zorvan_lwip_assert((message), __LINE__, __FILE__)

/* The port's core-lock functions (its sys_arch.c), which lwIP calls through
 * these macros. */
#ifdef __cplusplus
extern "C" {
#endif
void sys_check_core_locking(void);
void sys_mark_tcpip_thread(void);
void sys_lock_tcpip_core(void);
void sys_unlock_tcpip_core(void);
#ifdef __cplusplus
}
#endif
#define LWIP_ASSERT_CORE_LOCKED()  sys_check_core_locking()
#define LWIP_MARK_TCPIP_THREAD()   sys_mark_tcpip_thread()
#define LOCK_TCPIP_CORE()          sys_lock_tcpip_core()
#define UNLOCK_TCPIP_CORE()        sys_unlock_tcpip_core()

#endif /* ZORVAN_LWIPOPTS_H */
