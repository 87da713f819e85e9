#include "tunnel/netstack/netstack.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "tunnel/netstack/tcp_sack.h"

// Debian's lwipopts.h declares the core-lock functions outside lwIP's own
// extern "C" blocks.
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

namespace zorvan::tunnel {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

constexpr char kClosedText[] = "use of closed network connection";

// lwIP's single stack: started once, on first use, and never stopped.
void EnsureStack() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::promise<void> started;
    tcpip_init([](void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }, &started);
    started.get_future().wait();
  });
}

// Holds lwIP's core lock for a scope.
struct CoreLock {
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

bool ParseIP(const std::string& text, ip_addr_t* out) {
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    ip_addr_set_zero(out);
    IP_SET_TYPE(out, IPADDR_TYPE_V4);
    ip_2_ip4(out)->addr = a4.s_addr;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    ip_addr_set_zero(out);
    IP_SET_TYPE(out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(out)->addr, a6.s6_addr, 16);
    return true;
  }
  return false;
}

}  // namespace

// A connection as its segments name it: both addresses and both ports.
struct Flow {
  std::array<uint8_t, 36> bytes{};
  size_t len = 0;
  bool operator==(const Flow& o) const {
    return len == o.len && std::memcmp(bytes.data(), o.bytes.data(), len) == 0;
  }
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
  // The sequence number of the segment being handled, while input is;
  // guarded by the core lock.
  std::optional<uint32_t> arriving;

  bool closed = false;  // guarded by the core lock

  // Live connections of this interface; guarded by lwIP's core lock.
  std::unordered_set<std::shared_ptr<ConnState>> conns;
  bool added = false;  // netif added; guarded by the core lock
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
  Clock::time_point progress;  // the last acknowledgement of new data
  int tries = 0;               // resends since then
};

// Selective acknowledgement of a connection (see Recover); guarded by the
// core lock.
struct SackState {
  bool permitted = false;  // the far end's SYN offered it too
  SackBoard board;         // what the far end holds beyond the acknowledgement
  std::vector<SeqRange> reported;  // the ranges our last acknowledgement named
  bool recovering = false;
  uint32_t recover = 0;  // the highest byte sent when recovery began
  uint32_t next = 0;     // holes below this were sent again in this recovery

  void End() {
    recovering = false;
    board.Clear();
  }
};

struct ConnState {
  std::shared_ptr<StackState> stack;
  tcp_pcb* pcb = nullptr;  // guarded by the core lock; null once lwIP or we let go
  ResendState resend;      // guarded by the core lock
  SackState sack;          // guarded by the core lock
  // How much room a waiting writer needs before it is worth waking (0: no
  // writer waits); guarded by the core lock.
  size_t want_room = 0;

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu:
  std::deque<pbuf*> rx;  // received, not yet read; pbufs are freed under the core lock
  size_t rx_off = 0;     // bytes of rx.front() already read
  bool eof = false;
  bool connected = false;
  bool closed = false;   // Close was called
  bool ctx_done = false;
  uint64_t sent_gen = 0;
  std::optional<Error> err;
};

namespace {

Error LwipError(err_t e, bool connected) {
  switch (e) {
    case ERR_RST:
      return Error(connected ? "connection reset by peer" : "connection refused");
    case ERR_ABRT:
      return Error(connected ? "connection timed out" : "connection timed out (no answer)");
    case ERR_CLSD:
      return Error("connection closed");
    case ERR_RTE:
      return Error("no route to host");
    case ERR_MEM:
      return Error("out of memory");
    default:
      return Error(std::string("network error: ") + lwip_strerr(e));
  }
}

// lwIP measures round trips in ticks of its slow timer (500 ms) and starts
// from a deviation of 3 s, which keeps its retransmission time-out at 1.5 s
// or more even on a path whose round trip is a few milliseconds: every lost
// packet that fast retransmit does not repair then stalls the connection for
// seconds. Start the time-out from two ticks instead: lwIP counts the ticks
// since the last acknowledgement and fires when the count reaches it, so one
// tick would fire at every tick that finds data outstanding, however recent
// the acknowledgement, and send the whole flight again twice a second in any
// steady upload. Shorter stalls are the finer timer's (see ResendTimer); real
// round trips of more than a tick still raise the time-out through lwIP's own
// estimator.
void TuneRetransmission(tcp_pcb* pcb) {
  pcb->sa = 0;
  pcb->sv = 2;
  pcb->rto = 2;
}

// Debian's lwIP is built with a 64 KiB receive window and a window scale of
// 1, which caps a download at 64 KiB (or 128 KiB) per round trip: below what
// a tunnel carries at a round trip of a millisecond, and a few MB/s at
// internet round trips. Our SYN announces a larger scale instead (Emit
// rewrites the option), and once the far end agrees to scaling the window
// grows to 512 KiB. It still bounds what waits here per connection.
static_assert(LWIP_WND_SCALE, "the stack must announce a window scale");
constexpr u8_t kWindowScale = 4;
constexpr tcpwnd_size_t kScaledWindow = 512 << 10;
static_assert(kScaledWindow >> kWindowScale <= 0xffff, "the window must fit the scaled field");

tcpwnd_size_t MaxWindow(const tcp_pcb* pcb) {
  return (pcb->flags & TF_WND_SCALE) ? kScaledWindow : tcpwnd_size_t{0xffff};
}

// The build's send buffer is 64 KiB as well, and it is what bounds the data
// in flight: an upload would move at most 64 KiB per round trip. The buffer
// grows to about what the build's segment queue (TCP_SND_QUEUELEN) holds;
// past 64 KiB the congestion window grows by a segment per round trip.
constexpr tcpwnd_size_t kSendBuffer = 240 << 10;
constexpr size_t kWakeRoom = kSendBuffer / 4;

// On connecting: open the window as far as it goes, and the send buffer.
// lwIP took the build's scale for ours when the far end agreed to scaling;
// ours is the one our SYN announced.
void GrowWindows(tcp_pcb* pcb) {
  if (pcb->flags & TF_WND_SCALE) pcb->rcv_scale = kWindowScale;
  if (pcb->rcv_wnd < MaxWindow(pcb)) {
    pcb->rcv_wnd = MaxWindow(pcb);
    pcb->rcv_ann_wnd = pcb->rcv_wnd;
  }
  if (pcb->snd_buf < kSendBuffer) pcb->snd_buf = kSendBuffer;
}

// tcp_recved, without its clamp to the build's window: n more bytes of room,
// announced at once when the window opened by enough.
void Reopen(tcp_pcb* pcb, size_t n) {
  pcb->rcv_wnd = static_cast<tcpwnd_size_t>(std::min<size_t>(MaxWindow(pcb), pcb->rcv_wnd + n));
  if (tcp_update_rcv_ann_wnd(pcb) >= TCP_WND_UPDATE_THRESHOLD) {
    tcp_ack_now(pcb);
    tcp_output(pcb);
  }
}

err_t OnRecv(void* arg, tcp_pcb*, pbuf* p, err_t) {
  auto* st = static_cast<ConnState*>(arg);
  std::lock_guard lk(st->mu);
  if (p == nullptr) {
    st->eof = true;
  } else {
    st->rx.push_back(p);
  }
  st->cv.notify_all();
  return ERR_OK;
}

void NoteAcked(ResendState& r, const tcp_pcb* pcb);

// Whether the send buffer takes n more bytes now (with an empty segment
// queue, as much as fits: small segments may never leave room for n).
bool HasRoom(const tcp_pcb* pcb, size_t n) {
  if (tcp_sndbuf(pcb) < n) return false;
  return tcp_sndqueuelen(pcb) == 0 || tcp_sndqueuelen(pcb) + n / pcb->mss + 2 <= TCP_SND_QUEUELEN;
}

err_t OnSent(void* arg, tcp_pcb* pcb, u16_t) {
  auto* st = static_cast<ConnState*>(arg);
  NoteAcked(st->resend, pcb);
  if (st->want_room != 0 && !HasRoom(pcb, st->want_room)) return ERR_OK;
  st->want_room = 0;
  std::lock_guard lk(st->mu);
  st->sent_gen++;
  st->cv.notify_all();
  return ERR_OK;
}

err_t OnConnected(void* arg, tcp_pcb* pcb, err_t) {
  auto* st = static_cast<ConnState*>(arg);
  TuneRetransmission(pcb);
  GrowWindows(pcb);
  std::lock_guard lk(st->mu);
  st->connected = true;
  st->cv.notify_all();
  return ERR_OK;
}

// The pcb is gone (reset, timed out or aborted); called with the core lock held.
void OnErr(void* arg, err_t e) {
  auto* st = static_cast<ConnState*>(arg);
  st->pcb = nullptr;
  std::shared_ptr<ConnState> keep;
  for (auto it = st->stack->conns.begin(); it != st->stack->conns.end(); ++it) {
    if (it->get() == st) {
      keep = *it;
      st->stack->conns.erase(it);
      break;
    }
  }
  std::lock_guard lk(st->mu);
  if (!st->err) st->err = LwipError(e, st->connected);
  st->cv.notify_all();
}

// Lets go of the pcb: no more callbacks. Core lock held. Returns the pcb.
tcp_pcb* Detach(ConnState* st) {
  tcp_pcb* pcb = st->pcb;
  if (pcb != nullptr) {
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    st->pcb = nullptr;
  }
  for (auto it = st->stack->conns.begin(); it != st->stack->conns.end(); ++it) {
    if (it->get() == st) {
      st->stack->conns.erase(it);
      break;
    }
  }
  return pcb;
}

// Frees every pbuf still queued for reading. Core lock held; takes st->mu.
void DropReceived(ConnState* st) {
  std::deque<pbuf*> rx;
  {
    std::lock_guard lk(st->mu);
    rx.swap(st->rx);
    st->rx_off = 0;
  }
  for (pbuf* p : rx) pbuf_free(p);
}

// What the stack needs to know of a TCP segment. The ports are named for an
// outbound one: `local_port` is its source.
struct Segment {
  Flow flow;
  uint8_t flags = 0;
  bool has_ack = false;
  bool pure_ack = false;  // only the ACK flag, no data
  uint32_t ack = 0;
  uint32_t seq = 0;
  size_t payload = 0;
  uint16_t local_port = 0;
  uint16_t remote_port = 0;
  size_t tcp_at = 0;  // where the TCP header starts
  TcpOptions options;
};

uint32_t Load32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::optional<Segment> ParseSegment(std::span<const uint8_t> ip) {
  size_t hdr, total, addrs, alen;
  if (ip.size() >= 20 && (ip[0] >> 4) == 4) {
    hdr = (ip[0] & 0x0f) * 4u;
    if (ip[9] != IP_PROTO_TCP || hdr < 20) return std::nullopt;
    total = (size_t{ip[2]} << 8) | ip[3];
    addrs = 12;
    alen = 8;
  } else if (ip.size() >= 40 && (ip[0] >> 4) == 6) {
    if (ip[6] != IP_PROTO_TCP) return std::nullopt;
    hdr = 40;
    total = 40 + ((size_t{ip[4]} << 8) | ip[5]);
    addrs = 8;
    alen = 32;
  } else {
    return std::nullopt;
  }
  if (total > ip.size() || total < hdr + 20) return std::nullopt;
  const uint8_t* tcp = ip.data() + hdr;
  const size_t tcp_len = (tcp[12] >> 4) * 4u;
  if (tcp_len < 20 || hdr + tcp_len > total) return std::nullopt;
  Segment seg;
  std::memcpy(seg.flow.bytes.data(), ip.data() + addrs, alen);
  std::memcpy(seg.flow.bytes.data() + alen, tcp, 4);
  seg.flow.len = alen + 4;
  seg.flags = tcp[13] & 0x3f;
  seg.has_ack = (seg.flags & TCP_ACK) != 0;
  seg.pure_ack = seg.flags == TCP_ACK && total == hdr + tcp_len;
  seg.ack = Load32(tcp + 8);
  seg.seq = Load32(tcp + 4);
  seg.payload = total - hdr - tcp_len;
  seg.local_port = static_cast<uint16_t>((tcp[0] << 8) | tcp[1]);
  seg.remote_port = static_cast<uint16_t>((tcp[2] << 8) | tcp[3]);
  seg.tcp_at = hdr;
  if (tcp_len > 20) seg.options = ReadTcpOptions({tcp + 20, tcp_len - 20});
  return seg;
}

// The held acknowledgement of a connection, if any; out_mu held.
std::vector<HeldAck>::iterator FindHeld(StackState* s, const Flow& flow) {
  return std::find_if(s->held.begin(), s->held.end(), [&](const HeldAck& h) { return h.flow == flow; });
}

// At most this many acknowledgements of one connection become one.
constexpr int kAcksPerAck = 8;
// The longest an acknowledgement waits, in milliseconds.
constexpr u32_t kAckHoldMs = 1;
constexpr size_t kMaxHeld = 16;

// The stack (or its interface) being handed input on this thread.
thread_local StackState* t_input = nullptr;

// Sends every held acknowledgement of the stack; out_mu held.
void SendHeld(StackState* s) {
  for (auto& h : s->held) {
    if (s->out) s->out(h.packet);
  }
  s->held.clear();
}

// Whether a connection of the stack put off acknowledging what it received
// (the stack waits for a second segment, or for its 250 ms timer, which is
// longer than the far end's shortest retransmission time-out). Core lock held.
bool AckDelayed(const StackState* s) {
  for (const auto& c : s->conns) {
    if (c->pcb != nullptr && (c->pcb->flags & TF_ACK_DELAY)) return true;
  }
  return false;
}

// The hold timer: held acknowledgements leave, and so do those the stack put
// off. Runs on the stack's thread with the core lock held.
void AckTimer(void* arg) {
  auto* s = static_cast<StackState*>(arg);
  s->ack_timer.armed = false;
  {
    std::lock_guard lk(s->out_mu);
    SendHeld(s);
  }
  for (const auto& c : s->conns) {
    if (c->pcb != nullptr && (c->pcb->flags & TF_ACK_DELAY)) {
      tcp_ack_now(c->pcb);
      tcp_output(c->pcb);
    }
  }
}

// Holds a pure acknowledgement produced by input, or sends it; out_mu and
// the core lock held.
void HoldAck(StackState* s, const Segment& seg, std::span<const uint8_t> pkt) {
  auto it = FindHeld(s, seg.flow);
  if (it != s->held.end()) {
    if (TCP_SEQ_GT(seg.ack, it->ack)) {
      it->packet.assign(pkt.begin(), pkt.end());
      it->ack = seg.ack;
      if (++it->absorbed < kAcksPerAck) return;
      s->out(it->packet);
      s->held.erase(it);
      return;
    }
    // A repeated acknowledgement tells the sender of a loss: the far end
    // counts them, so none is merged away.
    s->out(it->packet);
    s->held.erase(it);
    s->out(pkt);
    return;
  }
  if (s->held.size() >= kMaxHeld) {
    s->out(s->held.front().packet);
    s->held.erase(s->held.begin());
  }
  HeldAck h;
  h.flow = seg.flow;
  h.ack = seg.ack;
  h.absorbed = 1;
  h.packet.assign(pkt.begin(), pkt.end());
  s->held.push_back(std::move(h));
  s->ack_timer.Arm(kAckHoldMs, AckTimer, s);
}

// ---- Retransmission
//
// lwIP's retransmission timer ticks every 500 ms, so a loss that neither
// fast retransmit nor selective acknowledgement repairs (a lost tail, a lost
// retransmission, a far end without selective acknowledgements) stalls a
// connection for a second or more. A finer timer runs beside it: each
// connection times one segment per round trip (never a resent one), keeps a
// smoothed round trip and its variation, and when nothing new has been
// acknowledged for max(10 ms, srtt + 4 * variation) while data is
// outstanding, everything from the first unacknowledged byte is sent again,
// as lwIP's own timer would. With a single segment outstanding the far end
// may be holding its acknowledgement back, so up to 200 ms more is allowed.
// Each try doubles the wait; after three without progress lwIP's timer,
// which also ends a dead connection, is left to it alone.
constexpr int64_t kMinResendUs = 10'000;
constexpr int64_t kDelayedAckUs = 200'000;
constexpr int kMaxResends = 3;
constexpr u32_t kResendTickMs = 5;

void ResendTimer(void* arg);

ConnState* FindConn(StackState* s, uint16_t local_port, uint16_t remote_port) {
  for (const auto& c : s->conns) {
    if (c->pcb != nullptr && c->pcb->local_port == local_port && c->pcb->remote_port == remote_port) {
      return c.get();
    }
  }
  return nullptr;
}

// The connection that sent an outbound segment.
ConnState* FindConn(StackState* s, const Segment& seg) { return FindConn(s, seg.local_port, seg.remote_port); }

// A segment with data leaves; core lock held.
void NoteSent(StackState* s, const Segment& seg) {
  ConnState* c = FindConn(s, seg);
  if (c == nullptr) return;
  ResendState& r = c->resend;
  const auto now = ResendState::Clock::now();
  const uint32_t end = seg.seq + static_cast<uint32_t>(seg.payload);
  const bool resent = r.sent_any && TCP_SEQ_LEQ(end, r.sent_end);
  if (resent) {
    r.timing = false;  // its acknowledgement would not tell which copy arrived
  } else {
    if (c->pcb->unacked == nullptr) {
      // Nothing was outstanding: the wait for an acknowledgement starts now.
      r.progress = now;
      r.tries = 0;
    }
    r.sent_end = end;
    r.sent_any = true;
    if (!r.timing) {
      r.timing = true;
      r.timed_end = end;
      r.timed_at = now;
    }
  }
  s->resend_timer.Arm(kResendTickMs, ResendTimer, s);
}

// New data was acknowledged; core lock held.
void NoteAcked(ResendState& r, const tcp_pcb* pcb) {
  const auto now = ResendState::Clock::now();
  r.progress = now;
  r.tries = 0;
  if (!r.timing || TCP_SEQ_LT(pcb->lastack, r.timed_end)) return;
  r.timing = false;
  const int64_t rtt = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::microseconds>(now - r.timed_at).count());
  if (r.srtt_us == 0) {
    r.srtt_us = rtt;
    r.rttvar_us = rtt / 2;
  } else {
    r.rttvar_us = (3 * r.rttvar_us + std::abs(r.srtt_us - rtt)) / 4;
    r.srtt_us = (7 * r.srtt_us + rtt) / 8;
  }
}

void ResendTimer(void* arg) {
  auto* s = static_cast<StackState*>(arg);
  s->resend_timer.armed = false;
  const auto now = ResendState::Clock::now();
  bool outstanding = false;
  for (const auto& c : s->conns) {
    tcp_pcb* pcb = c->pcb;
    if (pcb == nullptr || pcb->unacked == nullptr) continue;
    outstanding = true;
    ResendState& r = c->resend;
    if (r.srtt_us == 0 || r.tries >= kMaxResends) continue;
    int64_t wait = std::max(kMinResendUs, r.srtt_us + 4 * r.rttvar_us);
    if (pcb->unacked->next == nullptr && pcb->unsent == nullptr) wait += kDelayedAckUs;
    wait <<= r.tries;
    if (now - r.progress < std::chrono::microseconds(wait)) continue;
    // As lwIP's timer does: half the flight becomes the threshold, the
    // window starts again from one segment, and the flight is resent.
    const tcpwnd_size_t flight = std::min(pcb->cwnd, pcb->snd_wnd);
    pcb->ssthresh = std::max<tcpwnd_size_t>(flight / 2, 2 * pcb->mss);
    pcb->cwnd = pcb->mss;
    pcb->bytes_acked = 0;
    r.tries++;
    r.progress = now;
    c->sack.End();
    if (tcp_rexmit_rto_prepare(pcb) == ERR_OK) tcp_output(pcb);
  }
  if (outstanding) s->resend_timer.Arm(kResendTickMs, ResendTimer, s);
}

// ---- Selective acknowledgement
//
// Debian's lwIP has no selective acknowledgements: after a burst of losses it
// resends the first missing segment on three duplicate acknowledgements and
// learns of the next gap only a round trip later, or waits for a timer and
// sends everything again. Ours add them on both sides, when the far end's SYN
// offers them too. As receiver, each duplicate acknowledgement names up to
// four ranges that arrived beyond the gap. As sender, the ranges the far end
// reports are kept per connection, and once three segments' worth arrived
// beyond the first unacknowledged byte, recovery begins (RFC 6675, in
// brief): the window halves once, every gap below the highest reported byte
// is sent again, in order, as far as the window allows counting what is
// still in flight, and recovery ends when everything outstanding at its
// start is acknowledged.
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
    const tcpwnd_size_t flight = pcb->snd_nxt - pcb->lastack;
    pcb->ssthresh = std::max<tcpwnd_size_t>(flight / 2, 2 * pcb->mss);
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

err_t Emit(netif* n, pbuf* p) {
  auto* s = static_cast<StackState*>(n->state);
  std::span<const uint8_t> pkt;
  thread_local std::vector<uint8_t> buf;
  if (p->len == p->tot_len) {
    pkt = {static_cast<const uint8_t*>(p->payload), p->len};
  } else {
    buf.resize(p->tot_len);
    pbuf_copy_partial(p, buf.data(), p->tot_len, 0);
    pkt = buf;
  }
  std::lock_guard lk(s->out_mu);
  if (!s->out) return ERR_OK;
  auto seg = ParseSegment(pkt);
  if (seg && (seg->flags & TCP_SYN)) {
    // Our SYN: the window scale we use, and an offer of selective
    // acknowledgements.
    if (pkt.data() != buf.data()) buf.assign(pkt.begin(), pkt.end());
    if (seg->options.scale_at != 0) buf[seg->tcp_at + 20 + seg->options.scale_at] = kWindowScale;
    if (!AppendTcpOptions(buf, seg->tcp_at, kSackPermittedOption)) SetTcpChecksum(buf, seg->tcp_at);
    pkt = buf;
  } else if (seg && seg->pure_ack) {
    // Tell the far end what arrived beyond the gap, so it resends only what
    // is missing.
    ConnState* c = FindConn(s, *seg);
    if (c != nullptr && c->sack.permitted && c->pcb->ooseq != nullptr) {
      const auto option =
          SackOption(HeldBeyondGap(c->pcb, t_input == s ? s->arriving : std::nullopt, c->sack.reported));
      if (pkt.data() != buf.data()) buf.assign(pkt.begin(), pkt.end());
      if (AppendTcpOptions(buf, seg->tcp_at, option)) pkt = buf;
    }
  }
  if (seg && seg->payload > 0) NoteSent(s, *seg);
  if (seg && seg->pure_ack && t_input == s) {
    HoldAck(s, *seg, pkt);
    return ERR_OK;
  }
  if (seg && !s->held.empty()) {
    auto it = FindHeld(s, seg->flow);
    if (it != s->held.end()) {
      // This segment acknowledges as much or more: the held one is stale.
      if (!(seg->has_ack && TCP_SEQ_GEQ(seg->ack, it->ack))) s->out(it->packet);
      s->held.erase(it);
    }
  }
  s->out(pkt);
  return ERR_OK;
}

err_t Output4(netif* n, pbuf* p, const ip4_addr_t*) { return Emit(n, p); }
err_t Output6(netif* n, pbuf* p, const ip6_addr_t*) { return Emit(n, p); }

err_t InitNetif(netif* n) {
  auto* s = static_cast<StackState*>(n->state);
  n->name[0] = 'z';
  n->name[1] = 't';
  n->mtu = static_cast<u16_t>(s->mtu);
#if LWIP_IPV6 && LWIP_ND6_ALLOW_RA_UPDATES
  n->mtu6 = static_cast<u16_t>(s->mtu);
#endif
  n->output = Output4;
  n->output_ip6 = Output6;
  n->flags = 0;  // a point-to-point IP interface: no ARP, no broadcast
  n->hwaddr_len = 0;
  return ERR_OK;
}

}  // namespace

Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view target) {
  auto bad = [&](std::string_view why) {
    return Fail("address " + std::string(target) + ": " + std::string(why));
  };
  size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host = target.substr(0, colon);
  std::string_view port = target.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("too many colons in address");
  }
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad("invalid port");
  }
  unsigned long p = std::stoul(std::string(port));
  if (p > 65535) return bad("invalid port");
  return std::pair{std::string(host), static_cast<uint16_t>(p)};
}

// ---- Conn

Conn::Conn(std::shared_ptr<ConnState> s) : s_(std::move(s)) {}
Conn::~Conn() { Close(); }

Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  std::vector<pbuf*> done;
  size_t n = 0;
  {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->closed || !s_->rx.empty() || s_->eof || s_->err; });
    if (s_->closed) return Fail(kClosedText);
    while (n < buf.size() && !s_->rx.empty()) {
      pbuf* p = s_->rx.front();
      size_t left = p->tot_len - s_->rx_off;
      size_t take = std::min(left, buf.size() - n);
      pbuf_copy_partial(p, buf.data() + n, static_cast<u16_t>(take), static_cast<u16_t>(s_->rx_off));
      n += take;
      s_->rx_off += take;
      if (s_->rx_off == p->tot_len) {
        done.push_back(p);
        s_->rx.pop_front();
        s_->rx_off = 0;
      }
    }
    if (n == 0) {
      if (s_->eof) return 0;
      return Fail(*s_->err);
    }
  }
  // Room for n more bytes: reopen the window by as much.
  CoreLock core;
  for (pbuf* p : done) pbuf_free(p);
  if (s_->pcb != nullptr) Reopen(s_->pcb, n);
  return n;
}

namespace {

// Lets the output send what one tcp_output call produces together.
void OutputBurst(StackState* st, tcp_pcb* pcb) {
  Netstack::Burst burst;
  {
    std::lock_guard lk(st->out_mu);
    burst = st->burst;
  }
  if (burst) burst(true);
  tcp_output(pcb);
  if (burst) burst(false);
}

}  // namespace

Status Conn::Write(std::span<const uint8_t> data) {
  size_t off = 0;
  while (off < data.size()) {
    uint64_t gen;
    {
      CoreLock core;
      {
        std::lock_guard lk(s_->mu);
        if (s_->closed) return Fail(kClosedText);
        if (s_->pcb == nullptr) return Fail(s_->err ? *s_->err : Error(kClosedText));
        gen = s_->sent_gen;
      }
      // No more than the segment queue has places for: with small segments
      // a full-sized write would never fit.
      const size_t places = TCP_SND_QUEUELEN - std::min<size_t>(TCP_SND_QUEUELEN, tcp_sndqueuelen(s_->pcb) + 2);
      size_t room = std::min<size_t>({tcp_sndbuf(s_->pcb), data.size() - off, 0xffff, places * s_->pcb->mss});
      if (room > 0) {
        u8_t flags = TCP_WRITE_FLAG_COPY;
        if (off + room < data.size()) flags |= TCP_WRITE_FLAG_MORE;
        err_t e = tcp_write(s_->pcb, data.data() + off, static_cast<u16_t>(room), flags);
        if (e == ERR_OK) {
          off += room;
          OutputBurst(s_->stack.get(), s_->pcb);
          continue;
        }
        if (e != ERR_MEM) return Fail(LwipError(e, true));
      }
      OutputBurst(s_->stack.get(), s_->pcb);
      // Woken only once a good part of the buffer is free again, not at
      // every acknowledgement: each wake-up costs a context switch, and the
      // stack sends what is queued as acknowledgements come in.
      s_->want_room = std::min(data.size() - off, kWakeRoom);
    }
    // The send buffer is full: wait for an acknowledgement to free room.
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->closed || s_->err || s_->sent_gen != gen; });
  }
  return base::Ok();
}

void Conn::Close() {
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return;
  }
  {
    CoreLock core;
    if (tcp_pcb* pcb = Detach(s_.get())) {
      // With data received but not read, lwIP answers with a reset at once.
      if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    }
    DropReceived(s_.get());
  }
  std::lock_guard lk(s_->mu);
  s_->closed = true;
  s_->cv.notify_all();
}

// ---- Netstack

Result<std::unique_ptr<Netstack>> Netstack::Create(std::string_view address,
                                                   std::vector<std::string> dns, int mtu) {
  ip_addr_t ip;
  if (!ParseIP(std::string(address), &ip)) {
    return Fail("ParseAddr(" + std::string(address) + "): not an IP address");
  }
  if (mtu < 576 || mtu > 65535) return Fail("invalid MTU " + std::to_string(mtu));
  EnsureStack();
  auto s = std::make_shared<StackState>();
  s->mtu = mtu;
  s->dns = std::move(dns);
  CoreLock core;
  netif* added;
  if (IP_IS_V4(&ip)) {
    ip4_addr_t mask, gw;
    IP4_ADDR(&mask, 255, 255, 255, 255);
    ip4_addr_set_zero(&gw);
    added = netif_add(&s->nif, ip_2_ip4(&ip), &mask, &gw, s.get(), InitNetif, ip_input);
  } else {
    added = netif_add_noaddr(&s->nif, s.get(), InitNetif, ip_input);
    if (added != nullptr) {
      netif_ip6_addr_set(&s->nif, 0, ip_2_ip6(&ip));
      netif_ip6_addr_set_state(&s->nif, 0, IP6_ADDR_PREFERRED);
    }
  }
  if (added == nullptr) return Fail("cannot add a network interface to the stack");
  s->added = true;
  netif_set_link_up(&s->nif);
  netif_set_up(&s->nif);
  return std::unique_ptr<Netstack>(new Netstack(std::move(s)));
}

Netstack::~Netstack() { Close(); }

int Netstack::mtu() const { return s_->mtu; }
const std::vector<std::string>& Netstack::dns() const { return s_->dns; }

void Netstack::SetOutput(Output out) {
  std::lock_guard lk(s_->out_mu);
  s_->out = std::move(out);
}

void Netstack::SetBurst(Burst burst) {
  std::lock_guard lk(s_->out_mu);
  s_->burst = std::move(burst);
}

void Netstack::Input(std::span<const uint8_t> packet) {
  if (packet.empty() || packet.size() > 0xffff) return;
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (p == nullptr) return;
  pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
  // Its ports are named for the reply: the far end's port is the source.
  const auto seg = ParseSegment(packet);
  // Handled on the caller's thread under the core lock: no hand-off to the
  // stack's thread per packet.
  CoreLock core;
  if (seg && seg->options.permitted && seg->flags == (TCP_SYN | TCP_ACK)) {
    if (ConnState* c = FindConn(s_.get(), seg->remote_port, seg->local_port)) c->sack.permitted = true;
  }
  t_input = s_.get();
  if (seg) s_->arriving = seg->seq;
  if (s_->closed || s_->nif.input(p, &s_->nif) != ERR_OK) pbuf_free(p);
  s_->arriving.reset();
  t_input = nullptr;
  if (seg && seg->has_ack && !s_->closed) {
    ConnState* c = FindConn(s_.get(), seg->remote_port, seg->local_port);
    if (c != nullptr && c->sack.permitted) Recover(s_.get(), c, seg->options.blocks);
  }
  if (!s_->closed && AckDelayed(s_.get())) s_->ack_timer.Arm(kAckHoldMs, AckTimer, s_.get());
}

Result<std::unique_ptr<Conn>> Netstack::DialTCP(const base::Context& ctx, std::string_view target) {
  auto hp = TRY(SplitHostPort(target));
  const std::string where = "dial tcp " + std::string(target);
  ip_addr_t ip;
  if (!ParseIP(hp.first, &ip)) {
    return Fail(where + ": host names are not resolved through the tunnel");
  }
  if (auto e = ctx.Err()) return Fail(Error::Wrapf(where, *e));

  auto st = std::make_shared<ConnState>();
  st->stack = s_;
  {
    CoreLock core;
    if (s_->closed) return Fail(where + ": " + kClosedText);
    tcp_pcb* pcb = tcp_new_ip_type(IP_GET_TYPE(&ip));
    if (pcb == nullptr) return Fail(where + ": out of memory");
    tcp_bind_netif(pcb, &s_->nif);
    tcp_arg(pcb, st.get());
    tcp_recv(pcb, OnRecv);
    tcp_sent(pcb, OnSent);
    tcp_err(pcb, OnErr);
    tcp_nagle_disable(pcb);
    st->pcb = pcb;
    s_->conns.insert(st);
    err_t e = tcp_connect(pcb, &ip, hp.second, OnConnected);
    if (e != ERR_OK) {
      Detach(st.get());
      tcp_abort(pcb);
      return Fail(Error::Wrapf(where, LwipError(e, false)));
    }
  }

  auto id = ctx.OnDone([st] {
    std::lock_guard lk(st->mu);
    st->ctx_done = true;
    st->cv.notify_all();
  });
  bool ok;
  {
    std::unique_lock lk(st->mu);
    st->cv.wait(lk, [&] { return st->connected || st->err || st->ctx_done || st->closed; });
    ok = st->connected;
  }
  ctx.RemoveOnDone(id);
  auto conn = std::make_unique<Conn>(st);
  if (ok) return conn;
  std::optional<Error> err;
  {
    std::lock_guard lk(st->mu);
    err = st->err;
  }
  conn->Close();
  if (err) return Fail(Error::Wrapf(where, *err));
  if (auto e = ctx.Err()) return Fail(Error::Wrapf(where, *e));
  return Fail(where + ": " + kClosedText);
}

void Netstack::Close() {
  std::vector<std::shared_ptr<ConnState>> ended;
  {
    CoreLock core;
    if (s_->closed) return;
    s_->closed = true;  // from now on Input drops what comes
    ended.assign(s_->conns.begin(), s_->conns.end());
    for (auto& st : ended) {
      if (tcp_pcb* pcb = Detach(st.get())) tcp_abort(pcb);
      DropReceived(st.get());
    }
    netif_set_down(&s_->nif);
    if (s_->added) netif_remove(&s_->nif);
    s_->added = false;
    s_->ack_timer.Cancel(AckTimer, s_.get());
    s_->resend_timer.Cancel(ResendTimer, s_.get());
  }
  {
    std::lock_guard lk(s_->out_mu);
    s_->held.clear();
    s_->out = nullptr;
    s_->burst = nullptr;
  }
  for (auto& st : ended) {
    std::lock_guard lk(st->mu);
    if (!st->err) st->err = Error("connection aborted: the tunnel was closed");
    st->cv.notify_all();
  }
}

}  // namespace zorvan::tunnel
