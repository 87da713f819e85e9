// The state behind a Netstack and its connections, shared by the files of the
// stack: netstack.cc (lwIP glue, the core lock, the interface and its packets),
// conn.cc (a connection, its windows and its blocking reads and writes),
// held_acks.cc and resend_timer.cc (when acknowledgements and resends leave),
// sack_recovery.cc (selective-acknowledgement recovery). Not for use outside
// the stack.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "tunnel/netstack/accept.h"
#include "tunnel/netstack/cubic.h"
#include "tunnel/netstack/lwip/held_segments.h"
#include "tunnel/netstack/memory.h"
#include "tunnel/netstack/netstack.h"
#include "tunnel/netstack/pacer.h"
#include "tunnel/netstack/segment.h"
#include "tunnel/netstack/tcp_sack.h"
#include "tunnel/netstack/window.h"

// lwIP as the project builds it (cmake/lwip.cmake), with the options of
// tunnel/netstack/lwip/lwipopts.h.
extern "C" {
#include "lwip/inet_chksum.h"
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip/timeouts.h"
#include "lwip/priv/tcp_priv.h"
}

namespace zorvan::tunnel::netstack {

inline constexpr char kClosedText[] = "use of closed network connection";

// Whether this thread holds lwIP's core lock for a run of input
// (Netstack::BatchInput).
inline thread_local bool t_input_run = false;

// Takes lwIP's core lock. While it waits, *waiting (when given) holds since
// when (steady-clock nanoseconds; see ResendTimer), and 0 again once it has
// the lock.
inline void LockCore(std::atomic<int64_t>* waiting) {
  if (waiting != nullptr) {
    waiting->store(std::chrono::nanoseconds(std::chrono::steady_clock::now().time_since_epoch()).count(),
                   std::memory_order_relaxed);
  }
  LOCK_TCPIP_CORE();
  if (waiting != nullptr) waiting->store(0, std::memory_order_relaxed);
}

// Holds lwIP's core lock for a scope (see LockCore for waiting); inside a
// run of input on this thread, the run's own hold.
struct CoreLock {
  explicit CoreLock(std::atomic<int64_t>* waiting = nullptr) : own(!t_input_run) {
    if (own) LockCore(waiting);
  }
  ~CoreLock() {
    if (own) UNLOCK_TCPIP_CORE();
  }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
  const bool own;
};

// A pure acknowledgement held back: the stack acknowledges every second
// segment it receives, and each acknowledgement costs the far end as much
// work to decrypt as a full packet. While input is handled, a connection's
// acknowledgements are reduced to the latest, which leaves after a few more
// or when the hold timer fires, whichever comes first.
struct HeldAck {
  Flow flow;
  uint32_t ack = 0;
  int absorbed = 0;
  std::vector<uint8_t> packet;
};

// One of the stack's own lwIP timers: set at most once at a time, fired once.
// Used under the core lock.
struct StackTimer {
  bool armed = false;

  void Arm(u32_t ms, sys_timeout_handler fire, void* arg) {
    if (armed) return;
    armed = true;
    sys_timeout(ms, fire, arg);
    // Set from outside the stack's thread, which may sleep until a later
    // timer: wake it, so it sees this one.
    tcpip_try_callback([](void*) {}, nullptr);
  }
  void Cancel(sys_timeout_handler fire, void* arg) {
    if (armed) sys_untimeout(fire, arg);
    armed = false;
  }
};

// A connection's segments waiting for their time to leave (see pacing.cc);
// guarded by the core lock and out_mu.
struct PacedFlow {
  Flow flow;
  Pacer pacer;
};

// Locks, always taken in this order: lwIP's core lock, then a connection's
// mu, or the stack's out_mu (held while a packet goes to the output
// function). Nothing here waits for the core lock while holding another.
struct StackState {
  netif nif{};
  int mtu = 0;
  std::vector<std::string> dns;

  std::mutex out_mu;
  Netstack::Output out;  // guarded by out_mu
  Netstack::Burst burst;  // guarded by out_mu
  std::vector<struct HeldAck> held;  // guarded by out_mu
  StackTimer ack_timer;     // guarded by the core lock
  StackTimer resend_timer;  // guarded by the core lock
  std::vector<PacedFlow> paced;  // guarded by the core lock and out_mu
  StackTimer pace_timer;         // guarded by the core lock
  // The sequence number of the segment being handled, while input is;
  // guarded by the core lock.
  std::optional<uint32_t> arriving;
  // Since when an inbound packet has been waiting for the core lock
  // (steady-clock nanoseconds; 0 while none waits): see ResendTimer.
  std::atomic<int64_t> input_waiting_since{0};

  bool closed = false;  // guarded by the core lock

  // The interface's address as packets name it (4 or 16 bytes), set before
  // any input; what the far end sent that was dropped, by reason (see
  // accept.h); and the answers to unacceptable segments of connections no
  // longer attached to a Conn, which share one limit (guarded by the core
  // lock).
  std::array<uint8_t, 16> local{};
  size_t local_len = 0;
  std::array<std::atomic<uint64_t>, kDropKinds> drops{};
  AnswerLimit detached_answers;

  // Live connections of this interface; guarded by lwIP's core lock.
  std::unordered_set<std::shared_ptr<ConnState>> conns;
  bool added = false;  // netif added; guarded by the core lock

  // What the connections' windows and send buffers hold (see window.h), and
  // what their buffers take of memory (see memory.h), with the account of
  // packets that belong to no connection; guarded by the core lock. Shared
  // with the buffers that carry a charge, and with closed connections' pcbs,
  // which lwIP may keep after the interface is gone.
  std::shared_ptr<WindowBudget> budget = std::make_shared<WindowBudget>();
  std::shared_ptr<ConnMemory> stray = std::make_shared<ConnMemory>(budget);
  // The standing queue in front of the tunnel's reader, and when the brake
  // looks at it next (steady-clock nanoseconds) and last looked.
  std::mutex probe_mu;
  std::function<std::chrono::nanoseconds()> probe;  // guarded by probe_mu
  std::atomic<int64_t> brake_next{0};
  WindowClock::time_point brake_last;  // guarded by the core lock
};

// What the finer retransmission timer knows of a connection (see
// ResendTimer); guarded by the core lock.
struct ResendState {
  using Clock = std::chrono::steady_clock;
  // One segment at a time is timed from its sending to its acknowledgement.
  bool timing = false;
  uint32_t timed_end = 0;  // the sequence number just past it
  Clock::time_point timed_at;
  uint32_t sent_end = 0;  // just past the highest byte ever sent
  bool sent_any = false;
  // Smoothed round trip and its variation, in microseconds; 0 before the
  // first sample.
  int64_t srtt_us = 0;
  int64_t rttvar_us = 0;
  // The last sign that the flight is getting through: an acknowledgement of
  // new data, or during recovery the resending of the first unacknowledged
  // segment and news that the far end holds more of what was sent before it.
  Clock::time_point progress;
  int tries = 0;  // resends since the last acknowledgement of new data
  bool probed = false;  // a lone segment was sent again once, as a probe
};

// Selective acknowledgement of a connection (see Recover); guarded by the
// core lock.
struct SackState {
  bool permitted = false;  // the far end's SYN offered it too
  SackBoard board;         // what the far end holds beyond the acknowledgement
  std::vector<SeqRange> reported;  // the ranges our last acknowledgement named
  bool recovering = false;
  uint32_t recover = 0;  // the highest byte sent when recovery began
  // Holes below this were sent again, in this recovery or, beyond its
  // end, in the last.
  uint32_t next = 0;
  // After the finer timer fired (see ResendAfterTimeout): until everything
  // sent before (up to timed_out_end) is acknowledged, no recovery begins.
  bool timed_out = false;
  uint32_t timed_out_end = 0;
  // Until the acknowledgements tell whether the flight was lost: only the
  // first unacknowledged segment ([first, first_end)) was sent again;
  // `known` is how much of the rest the far end was known to hold, and
  // `una` the last acknowledgement seen.
  bool undecided = false;
  uint32_t first = 0;
  uint32_t first_end = 0;
  uint32_t known = 0;
  uint32_t una = 0;
  // The gaps sent again in this recovery, in the order they were sent.
  std::vector<SeqRange> resent;

  void End() {
    recovering = false;
    board.Clear();
    resent.clear();
  }
};

// The congestion window of a connection (see cubic.cc): what it was left at
// after the last acknowledgement, so that lwIP's own changes show; guarded
// by the core lock.
struct CubicState {
  Cubic cc;
  bool started = false;
  bool slow_start_extended = false;  // past lwIP's first threshold (long paths)
  tcpwnd_size_t cwnd = 0;
  tcpwnd_size_t ssthresh = 0;
  uint32_t lastack = 0;
  // A loss event whose reduction was made; it ends when everything sent
  // before it was acknowledged, and another loss before then is the same.
  bool in_loss = false;
  uint32_t loss_end = 0;
  // Slow start's exit by delay (long paths), its round-trip samples, and
  // the fraction of a byte its slower growth left over.
  HyStart hystart;
  SendTimes times;
  uint32_t slow_growth_left = 0;
};

// A part of what a connection received that its reader has not taken: the
// buffers as lwIP passed them up (a chain, freed under the core lock), or a
// block that runs of small segments were copied into (see OnRecv).
struct RxBuf {
  pbuf* p = nullptr;
  std::unique_ptr<uint8_t[]> block;
  size_t len = 0;  // the bytes it holds
  size_t cap = 0;  // a block's room
  ChainCharge charge;
};

struct ConnState {
  std::shared_ptr<StackState> stack;
  tcp_pcb* pcb = nullptr;  // guarded by the core lock; null once lwIP or we let go
  ResendState resend;      // guarded by the core lock
  SackState sack;          // guarded by the core lock
  AnswerLimit answers;     // guarded by the core lock
  CubicState cubic;        // guarded by the core lock
  // How much room a waiting writer needs before it is worth waking (0: no
  // writer waits); guarded by the core lock.
  size_t want_room = 0;
  // The receive window's control, the send buffer's size, and when the
  // connection was dialled (its handshake times the first round trip);
  // guarded by the core lock.
  ReceiveControl rcv;
  SendControl snd;
  size_t snd_size = 0;
  WindowClock::time_point dialed_at;
  // What its buffers take of memory; guarded by the core lock.
  std::shared_ptr<ConnMemory> mem;

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu:
  std::deque<RxBuf> rx;  // received, not yet read; freed under the core lock
  size_t rx_off = 0;     // bytes of rx.front() already read
  bool eof = false;
  bool connected = false;
  bool closed = false;   // Close was called
  bool ctx_done = false;
  uint64_t sent_gen = 0;
  std::optional<base::Error> err;
};

// ---- netstack.cc

// lwIP's single stack: started once, on first use, and never stopped.
void EnsureStack();
bool ParseIP(const std::string& text, ip_addr_t* out);
// The window scale our SYN announces (see conn.cc): a connection's window
// reaches 8 MiB. (With 9, for windows up to the whole budget, interactive
// round trips beside a download on a short path stalled for hundreds of
// milliseconds now and then.)
inline constexpr u8_t kWindowScale = 7;

// ---- conn.cc

base::Error LwipError(err_t e, bool connected);
err_t OnRecv(void* arg, tcp_pcb*, pbuf* p, err_t);
err_t OnSent(void* arg, tcp_pcb* pcb, u16_t);
err_t OnConnected(void* arg, tcp_pcb* pcb, err_t);
void OnErr(void* arg, err_t e);
// Starts a connection to ip:port: its SYN has left when this returns, and
// the connection's state (connected, err) tells when the dial ended. Takes
// the core lock.
base::Result<std::shared_ptr<ConnState>> StartDial(const std::shared_ptr<StackState>& s, const ip_addr_t& ip,
                                                   uint16_t port);
// Lets go of the pcb: no more callbacks. Core lock held. Returns the pcb.
tcp_pcb* Detach(ConnState* st);
// Frees every pbuf still queued for reading. Core lock held; takes st->mu.
void DropReceived(ConnState* st);
// The live connection of the stack with these addresses and ports, as
// lwIP itself tells its connections apart; core lock held.
ConnState* FindConn(StackState* s, std::span<const uint8_t> local_addr, uint16_t local_port,
                    std::span<const uint8_t> remote_addr, uint16_t remote_port);
// Gives back what a connection's windows held of the budget; core lock held.
void ReleaseWindows(ConnState* st);
// Frees what the reader took or will never take, and its charge; core lock
// held.
void FreeReceived(ConnState* st, std::span<RxBuf> done);
// The connection that sent an outbound segment.
inline ConnState* FindConn(StackState* s, const Segment& seg) {
  return FindConn(s, seg.local_addr(), seg.local_port, seg.remote_addr(), seg.remote_port);
}
// Whether lwIP's address is the one a segment names (in network order).
bool SameAddr(const ip_addr_t& a, std::span<const uint8_t> b);
// The connection an inbound segment is for: its source is the far end.
inline ConnState* FindConnFor(StackState* s, const Segment& seg) {
  return FindConn(s, seg.remote_addr(), seg.remote_port, seg.local_addr(), seg.local_port);
}

// ---- held_acks.cc

// The longest an acknowledgement waits, in milliseconds.
inline constexpr u32_t kAckHoldMs = 1;
// The held acknowledgement of a connection, if any; out_mu held.
std::vector<HeldAck>::iterator FindHeld(StackState* s, const Flow& flow);
// Whether a connection of the stack put off acknowledging what it received.
bool AckDelayed(const StackState* s);
// The hold timer's handler; runs on the stack's thread with the core lock held.
void AckTimer(void* arg);
// Holds a pure acknowledgement produced by input, or sends it; out_mu and
// the core lock held.
void HoldAck(StackState* s, const Segment& seg, std::span<const uint8_t> pkt);

// ---- resend_timer.cc

void TuneRetransmission(tcp_pcb* pcb);
// A segment with data leaves; core lock held.
void NoteSent(StackState* s, const Segment& seg);
// New data was acknowledged; core lock held.
void NoteAcked(ResendState& r, const tcp_pcb* pcb);
// The finer retransmission timer's handler; core lock held.
void ResendTimer(void* arg);

// ---- pacing.cc

// Queues an outbound segment that is early for its connection's pace, and
// returns whether it did; otherwise the caller sends it now. out_mu and the
// core lock held.
bool Pace(StackState* s, const Segment& seg, std::span<const uint8_t> pkt);
// The pacing timer's handler; core lock held.
void PaceTimer(void* arg);

// ---- sack_recovery.cc

// The ranges a connection received beyond its gap (see sack_recovery.cc).
std::vector<SeqRange> HeldBeyondGap(const tcp_pcb* pcb, std::optional<uint32_t> latest,
                                    std::vector<SeqRange>& reported);
// After lwIP handled an acknowledgement of connection c that reported the
// given blocks. Core lock held.
void Recover(StackState* s, ConnState* c, std::span<const SeqRange> blocks);
// The finer timer's wait for connection c ran out (its window restarted
// already): sends data again. Core lock held.
void ResendAfterTimeout(StackState* s, ConnState* c);

// ---- cubic.cc

// A loss found by acknowledgements, with flight bytes in flight: returns the
// slow-start threshold (the window recovery keeps), reduced once per loss
// event. Core lock held.
tcpwnd_size_t LossResponse(ConnState* c, tcpwnd_size_t flight);
// A retransmission time-out of the finer timer, before it resends: sets the
// threshold and the window. Core lock held.
void TimeoutResponse(ConnState* c);
// After lwIP handled an acknowledgement of connection c (and after Recover):
// notices lwIP's own loss responses and sets the congestion window. Core
// lock held.
void FollowAck(ConnState* c);

}  // namespace zorvan::tunnel::netstack
