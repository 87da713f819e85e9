// One TCP connection through the stack: dialling it, lwIP's callbacks for
// it, its receive window and send buffer (larger than the build's), and the
// blocking Read, Write and Close its users call.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "tunnel/netstack/stack_state.h"

namespace zorvan::tunnel::netstack {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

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

namespace {

// lwIP's options (lwip/lwipopts.h keeps Debian's values here) give a 64 KiB
// receive window and a window scale of 1, which caps a download at 64 KiB
// (or 128 KiB) per round trip: a few MB/s at internet round trips. Our SYN
// announces a larger scale instead (Emit rewrites the option), and once the
// far end agrees to scaling the window follows the reader's pace (see
// window.h) up to what the scale allows.
static_assert(LWIP_WND_SCALE, "the stack must announce a window scale");
constexpr size_t kScaledWindow = size_t{0xffff} << kWindowScale;

size_t MaxWindow(const tcp_pcb* pcb) { return (pcb->flags & TF_WND_SCALE) ? kScaledWindow : size_t{0xffff}; }

// What the segment queue holds at most, in bytes of full segments, with the
// two places HasRoom keeps spare.
size_t QueueBytes(const tcp_pcb* pcb) {
  return (TCP_SND_QUEUELEN > 2 ? TCP_SND_QUEUELEN - 2 : 0) * size_t{pcb->mss};
}

// Offers the sender all the room the window may cover that the reader has
// not taken, announced at once when the window opened by enough. The right
// edge offered never moves back: room once offered stays, however buf
// shrinks (lwIP drops what arrives beyond it).
void Reopen(ConnState* st, tcp_pcb* pcb) {
  const ReceiveControl& r = st->rcv;
  const size_t room = std::min(MaxWindow(pcb), r.buf > r.unread ? r.buf - r.unread : 0);
  if (room > pcb->rcv_wnd) pcb->rcv_wnd = static_cast<tcpwnd_size_t>(room);
  if (tcp_update_rcv_ann_wnd(pcb) >= TCP_WND_UPDATE_THRESHOLD) {
    tcp_ack_now(pcb);
    tcp_output(pcb);
  }
}

// Charges what the send queue holds now; core lock held.
void ChargeSending(ConnState* st, const tcp_pcb* pcb) {
  st->mem->Sending(SendQueueCost(pcb->snd_lbb - pcb->lastack, pcb->snd_queuelen));
}

// Grows the send buffer toward what the congestion window and the far end's
// window keep in flight, as far as the path needs, within the budget and the
// segment queue; core lock held.
void GrowSend(ConnState* st, tcp_pcb* pcb) {
  const size_t target = std::min(SendTarget(pcb->cwnd, pcb->snd_wnd, st->snd.Limit()), QueueBytes(pcb));
  if (target <= st->snd_size) return;
  const size_t got = st->stack->budget->Take(target - st->snd_size);
  st->snd_size += got;
  pcb->snd_buf = static_cast<tcpwnd_size_t>(pcb->snd_buf + got);
}

// On connecting: the starting windows, taken from the budget whatever it
// holds, and the first round trip from the handshake. lwIP took the build's
// scale for ours when the far end agreed to scaling; ours is the one our SYN
// announced.
void GrowWindows(ConnState* st, tcp_pcb* pcb) {
  const auto now = WindowClock::now();
  if (pcb->flags & TF_WND_SCALE) pcb->rcv_scale = kWindowScale;
  st->rcv.floor_us = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::microseconds>(now - st->dialed_at).count());
  st->rcv.Start(std::min(kStartReceive, MaxWindow(pcb)), now);
  st->snd.Start(now);
  st->snd_size = std::min(kStartSend, QueueBytes(pcb));
  st->stack->budget->Force(st->rcv.buf + st->snd_size);
  if (pcb->rcv_wnd < st->rcv.buf) {
    pcb->rcv_wnd = static_cast<tcpwnd_size_t>(st->rcv.buf);
    pcb->rcv_ann_wnd = pcb->rcv_wnd;
  }
  if (pcb->snd_buf < st->snd_size) pcb->snd_buf = static_cast<tcpwnd_size_t>(st->snd_size);
}

}  // namespace

namespace {

// Blocks that small segments are copied into start at this size and double
// up to the largest, so that a lone small segment costs little and a flood
// of them about its bytes.
constexpr size_t kFirstBlock = 256;
constexpr size_t kLargestBlock = size_t{16} << 10;

// Queues what arrived for the reader, with its charge as unread. Buffers
// that cost more than twice the bytes they carry (small segments) are copied
// into blocks behind what waits and freed; st->mu held.
void QueueReceived(ConnState* st, pbuf* p) {
  ConnMemory& mem = *st->mem;
  const ChainCharge charge = Delivered(p);
  if (charge.cost <= 2 * size_t{p->tot_len}) {
    mem.unread += charge.cost;
    mem.unread_buffers += charge.buffers;
    RxBuf& b = st->rx.emplace_back();
    b.p = p;
    b.len = p->tot_len;
    b.charge = charge;
    return;
  }
  size_t off = 0;
  while (off < p->tot_len) {
    if (st->rx.empty() || st->rx.back().block == nullptr || st->rx.back().len == st->rx.back().cap) {
      const bool after = !st->rx.empty() && st->rx.back().block != nullptr;
      const size_t cap = after ? std::min(kLargestBlock, 2 * st->rx.back().cap) : kFirstBlock;
      RxBuf& b = st->rx.emplace_back();
      b.block = std::make_unique<uint8_t[]>(cap);
      b.cap = cap;
      b.charge = {BlockCost(cap), 1};
      mem.Charge(b.charge.cost);
      mem.unread += b.charge.cost;
      mem.unread_buffers++;
    }
    RxBuf& b = st->rx.back();
    const size_t n = std::min<size_t>(b.cap - b.len, p->tot_len - off);
    pbuf_copy_partial(p, b.block.get() + b.len, static_cast<u16_t>(n), static_cast<u16_t>(off));
    b.len += n;
    off += n;
  }
  pbuf_free(p);
}

}  // namespace

err_t OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* st = static_cast<ConnState*>(arg);
  if (p != nullptr) {
    // More than a segment at once: lwIP passes what it held out of order
    // together with the segment that filled the gap before it.
    st->rcv.OnArrival(p->tot_len, pcb->rcv_nxt, pcb->rcv_nxt + pcb->rcv_wnd, WindowClock::now(),
                      p->tot_len > pcb->mss);
  }
  std::lock_guard lk(st->mu);
  if (p == nullptr) {
    st->eof = true;
  } else {
    QueueReceived(st, p);
  }
  st->cv.notify_all();
  return ERR_OK;
}

namespace {

// Whether the send buffer takes n more bytes now (with an empty segment
// queue, as much as fits: small segments may never leave room for n).
bool HasRoom(const tcp_pcb* pcb, size_t n) {
  // pcb->snd_buf, not tcp_sndbuf: that reports at most 64 KiB, and n may be
  // more once the buffer has grown.
  if (pcb->snd_buf < n) return false;
  return tcp_sndqueuelen(pcb) == 0 || tcp_sndqueuelen(pcb) + n / pcb->mss + 2 <= TCP_SND_QUEUELEN;
}

}  // namespace

err_t OnSent(void* arg, tcp_pcb* pcb, u16_t len) {
  auto* st = static_cast<ConnState*>(arg);
  NoteAcked(st->resend, pcb);
  ChargeSending(st, pcb);
  st->snd.OnAcked(len, st->resend.srtt_us, WindowClock::now());
  GrowSend(st, pcb);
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
  GrowWindows(st, pcb);
  std::lock_guard lk(st->mu);
  st->connected = true;
  st->cv.notify_all();
  return ERR_OK;
}

// The pcb is gone (reset, timed out or aborted); called with the core lock held.
void OnErr(void* arg, err_t e) {
  auto* st = static_cast<ConnState*>(arg);
  st->pcb = nullptr;
  st->mem->Sending(0);
  ReleaseWindows(st);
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

namespace {

// What a pcb we let go of keeps until lwIP frees it: its own memory and its
// send queue's, and its send buffer while lwIP still sends what was written. It receives
// nothing more (what arrives in order resets it, and it holds nothing out of
// order: see zorvan_ooseq_pbufs_limit), so its receive window is given back
// at once.
struct LetGo {
  std::shared_ptr<WindowBudget> budget;
  size_t sending = 0;  // of the budget, until all that was written is acknowledged
  size_t cost = 0;     // of memory, until lwIP frees the pcb
};

constexpr size_t kPcbCost = (sizeof(tcp_pcb) + 8 + 15) & ~size_t{15};

// The pcb's slot for its LetGo; core lock held.
u8_t LetGoSlot() {
  static const u8_t id = tcp_ext_arg_alloc_id();
  return id;
}

void DoneSending(LetGo* g, const tcp_pcb* pcb) {
  if (g->sending == 0 || pcb->unsent != nullptr || pcb->unacked != nullptr) return;
  g->budget->Give(g->sending);
  g->sending = 0;
}

err_t LetGoSent(void*, tcp_pcb* pcb, u16_t) {
  DoneSending(static_cast<LetGo*>(tcp_ext_arg_get(pcb, LetGoSlot())), pcb);
  return ERR_OK;
}

void Freed(u8_t, void* arg) {
  auto* g = static_cast<LetGo*>(arg);
  g->budget->Give(g->sending);
  g->budget->charged -= std::min(g->budget->charged, g->cost);
  delete g;
}

constexpr tcp_ext_arg_callbacks kLetGoCallbacks = {Freed, nullptr};

// Hands what a connection reserved to its pcb, which we let go of.
void KeepUntilFreed(ConnState* st, tcp_pcb* pcb) {
  auto* g = new LetGo{st->stack->budget, st->snd_size, kPcbCost + st->mem->sending};
  st->snd_size = 0;
  st->mem->sending = 0;  // the LetGo's from now on
  g->budget->charged += kPcbCost;
  tcp_ext_arg_set_callbacks(pcb, LetGoSlot(), &kLetGoCallbacks);
  tcp_ext_arg_set(pcb, LetGoSlot(), g);
  tcp_sent(pcb, LetGoSent);
  DoneSending(g, pcb);
}

}  // namespace

// Lets go of the pcb: no more callbacks. Core lock held. Returns the pcb.
tcp_pcb* Detach(ConnState* st) {
  tcp_pcb* pcb = st->pcb;
  if (pcb != nullptr) {
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_err(pcb, nullptr);
    st->pcb = nullptr;
    // What it held beyond a hole is freed.
    tcp_free_ooseq(pcb);
    KeepUntilFreed(st, pcb);
    ReleaseWindows(st);
  }
  for (auto it = st->stack->conns.begin(); it != st->stack->conns.end(); ++it) {
    if (it->get() == st) {
      st->stack->conns.erase(it);
      break;
    }
  }
  return pcb;
}

void ReleaseWindows(ConnState* st) {
  st->stack->budget->Give(st->rcv.buf + st->snd_size);
  st->rcv.buf = 0;
  st->snd_size = 0;
}

void FreeReceived(ConnState* st, std::span<RxBuf> done) {
  ConnMemory& mem = *st->mem;
  for (RxBuf& b : done) {
    mem.unread -= std::min(mem.unread, b.charge.cost);
    mem.unread_buffers -= std::min(mem.unread_buffers, b.charge.buffers);
    if (b.p != nullptr) {
      pbuf_free(b.p);  // the buffers discharge themselves
    } else {
      mem.Discharge(b.charge.cost);
    }
  }
}

// Frees every pbuf still queued for reading. Core lock held; takes st->mu.
void DropReceived(ConnState* st) {
  std::deque<RxBuf> rx;
  {
    std::lock_guard lk(st->mu);
    rx.swap(st->rx);
    st->rx_off = 0;
  }
  std::vector<RxBuf> done(std::make_move_iterator(rx.begin()), std::make_move_iterator(rx.end()));
  FreeReceived(st, done);
}

bool SameAddr(const ip_addr_t& a, std::span<const uint8_t> b) {
  if (b.size() == 4) return IP_IS_V4_VAL(a) && std::memcmp(&ip_2_ip4(&a)->addr, b.data(), 4) == 0;
  return b.size() == 16 && IP_IS_V6_VAL(a) && std::memcmp(ip_2_ip6(&a)->addr, b.data(), 16) == 0;
}

ConnState* FindConn(StackState* s, std::span<const uint8_t> local_addr, uint16_t local_port,
                    std::span<const uint8_t> remote_addr, uint16_t remote_port) {
  for (const auto& c : s->conns) {
    const tcp_pcb* pcb = c->pcb;
    if (pcb != nullptr && pcb->local_port == local_port && pcb->remote_port == remote_port &&
        SameAddr(pcb->remote_ip, remote_addr) && SameAddr(pcb->local_ip, local_addr)) {
      return c.get();
    }
  }
  return nullptr;
}

// ---- The brake

namespace {

// The standing queue, when the brake is due to look at it (once per
// interval for the whole interface, by whichever reader comes first) and a
// probe was given. Takes no lock but the probe's own, held while the probe
// runs: it reads the device, which may go away once Close has cleared it.
std::optional<std::chrono::nanoseconds> BrakeDue(StackState* s, WindowClock::time_point now) {
  const int64_t at = now.time_since_epoch().count();
  int64_t next = s->brake_next.load(std::memory_order_relaxed);
  if (at < next) return std::nullopt;
  const int64_t then = at + std::chrono::duration_cast<WindowClock::duration>(kBrakeInterval).count();
  if (!s->brake_next.compare_exchange_strong(next, then, std::memory_order_relaxed)) return std::nullopt;
  std::lock_guard lk(s->probe_mu);
  if (!s->probe) return std::nullopt;
  return s->probe();
}

// One look of the brake at the interface's connections; core lock held.
void RunBrake(StackState* s, std::chrono::nanoseconds queue, WindowClock::time_point now) {
  std::vector<ReceiveControl*> rcv;
  rcv.reserve(s->conns.size());
  for (const auto& c : s->conns) {
    if (c->pcb != nullptr && c->rcv.buf > 0) rcv.push_back(&c->rcv);
  }
  const auto since = s->brake_last == WindowClock::time_point{} ? kBrakeInterval : now - s->brake_last;
  s->brake_last = now;
  s->budget->Give(Brake(rcv, queue, since, now));
}

}  // namespace

// ---- Conn

Conn::Conn(std::shared_ptr<ConnState> s) : s_(std::move(s)) {}
Conn::~Conn() { Close(); }

Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  std::vector<RxBuf> done;
  size_t n = 0;
  {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->closed || !s_->rx.empty() || s_->eof || s_->err; });
    if (s_->closed) return Fail(kClosedText);
    while (n < buf.size() && !s_->rx.empty()) {
      RxBuf& b = s_->rx.front();
      size_t take = std::min(b.len - s_->rx_off, buf.size() - n);
      if (b.p != nullptr) {
        pbuf_copy_partial(b.p, buf.data() + n, static_cast<u16_t>(take), static_cast<u16_t>(s_->rx_off));
      } else {
        std::memcpy(buf.data() + n, b.block.get() + s_->rx_off, take);
      }
      n += take;
      s_->rx_off += take;
      if (s_->rx_off == b.len) {
        done.push_back(std::move(b));
        s_->rx.pop_front();
        s_->rx_off = 0;
      }
    }
    if (n == 0) {
      if (s_->eof) return 0;
      return Fail(*s_->err);
    }
  }
  // The brake's look at the standing queue, when one is due: the probe is
  // asked before the core lock is taken.
  const auto now = WindowClock::now();
  std::optional<std::chrono::nanoseconds> queue = BrakeDue(s_->stack.get(), now);
  // Room for n more bytes: reopen the window by as much, or by more when the
  // reader's pace asks for a larger one.
  CoreLock core;
  FreeReceived(s_.get(), done);
  if (queue) RunBrake(s_->stack.get(), *queue, now);
  if (s_->pcb != nullptr) {
    s_->rcv.OnRead(n, now);
    s_->rcv.Grow(*s_->stack->budget, MaxWindow(s_->pcb));
    Reopen(s_.get(), s_->pcb);
  }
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
          ChargeSending(s_.get(), s_->pcb);
          OutputBurst(s_->stack.get(), s_->pcb);
          continue;
        }
        if (e != ERR_MEM) return Fail(LwipError(e, true));
      }
      OutputBurst(s_->stack.get(), s_->pcb);
      // Woken only once a good part of the buffer is free again, not at
      // every acknowledgement: each wake-up costs a context switch, and the
      // stack sends what is queued as acknowledgements come in.
      s_->want_room = std::min(data.size() - off, std::max<size_t>(s_->snd_size / 4, s_->pcb->mss));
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
      bool unread;
      {
        std::lock_guard lk(s_->mu);
        unread = !s_->rx.empty();
      }
      if (unread) {
        // Data received but not read: the far end hears of it by a reset.
        tcp_abort(pcb);
      } else if (pcb->state == ESTABLISHED || pcb->state == CLOSE_WAIT || pcb->state == SYN_RCVD) {
        // All was read: the close sends what waits, then the end. lwIP's own
        // close would answer with a reset that drops what is still to be
        // sent, as it takes any window other than its build's for data not
        // yet read, and ours is sized apart from the build's; lowering the
        // window to the build's for it would take back what was announced,
        // which data held beyond a hole may already fill. So the sending side
        // is shut alone, and the receiving side marked closed as a close
        // marks it: data that arrives after ends the connection with a reset.
        tcp_set_flags(pcb, TF_RXCLOSED);
        if (tcp_shutdown(pcb, 0, 1) != ERR_OK) tcp_abort(pcb);
      } else if (tcp_close(pcb) != ERR_OK) {
        tcp_abort(pcb);
      }
    }
    DropReceived(s_.get());
  }
  std::lock_guard lk(s_->mu);
  s_->closed = true;
  s_->cv.notify_all();
}

Result<std::shared_ptr<ConnState>> StartDial(const std::shared_ptr<StackState>& s, const ip_addr_t& ip,
                                             uint16_t port) {
  auto st = std::make_shared<ConnState>();
  st->stack = s;
  st->mem = std::make_shared<ConnMemory>(s->budget);
  CoreLock core;
  if (s->closed) return Fail(kClosedText);
  tcp_pcb* pcb = tcp_new_ip_type(IP_GET_TYPE(&ip));
  if (pcb == nullptr) return Fail("out of memory");
  tcp_bind_netif(pcb, &s->nif);
  tcp_arg(pcb, st.get());
  tcp_recv(pcb, OnRecv);
  tcp_sent(pcb, OnSent);
  tcp_err(pcb, OnErr);
  tcp_nagle_disable(pcb);
  st->pcb = pcb;
  st->dialed_at = WindowClock::now();
  s->conns.insert(st);
  err_t e = tcp_connect(pcb, &ip, port, OnConnected);
  if (e != ERR_OK) {
    Detach(st.get());
    tcp_abort(pcb);
    return Fail(LwipError(e, false));
  }
  return st;
}

Result<std::unique_ptr<Conn>> Netstack::DialTCP(const base::Context& ctx, std::string_view target) {
  auto hp = TRY(SplitHostPort(target));
  const std::string where = "dial tcp " + std::string(target);
  ip_addr_t ip;
  if (!ParseIP(hp.first, &ip)) {
    return Fail(where + ": host names are not resolved through the tunnel");
  }
  if (auto e = ctx.Err()) return Fail(Error::Wrapf(where, *e));

  auto started = StartDial(s_, ip, hp.second);
  if (!started) return Fail(Error::Wrapf(where, started.error()));
  std::shared_ptr<ConnState> st = std::move(*started);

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

}  // namespace zorvan::tunnel::netstack
