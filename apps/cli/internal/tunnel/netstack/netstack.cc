// The stack itself: lwIP's single stack and its core lock, one interface per
// Netstack with the output path that rewrites, holds or times what leaves, the
// input path, and the interface's life cycle.
#include "tunnel/netstack/netstack.h"

#include <arpa/inet.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "tunnel/netstack/stack_state.h"

namespace zorvan::tunnel::netstack {

using base::Error;
using base::Fail;
using base::Result;

// lwIP's single stack: started once, on first use, and never stopped.
void EnsureStack() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::promise<void> started;
    tcpip_init([](void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }, &started);
    started.get_future().wait();
  });
}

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

namespace {

// The stack (or its interface) being handed input on this thread.
thread_local StackState* t_input = nullptr;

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
  if (seg && Pace(s, *seg, pkt)) return ERR_OK;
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
  if (IP_IS_V4(&ip)) {
    s->local_len = 4;
    std::memcpy(s->local.data(), &ip_2_ip4(&ip)->addr, 4);
  } else {
    s->local_len = 16;
    std::memcpy(s->local.data(), ip_2_ip6(&ip)->addr, 16);
  }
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

void Netstack::SetQueueProbe(std::function<std::chrono::nanoseconds()> probe) {
  std::lock_guard lk(s_->probe_mu);
  s_->probe = std::move(probe);
}

namespace {

// lwIP's connection (attached to a Conn or not, in TIME-WAIT too) that an
// inbound segment is for; core lock held.
tcp_pcb* FindPcb(StackState* s, const Segment& seg) {
  const u8_t idx = netif_get_index(&s->nif);
  // The segment's addresses and ports are named for the reply: the far
  // end's are its source.
  for (tcp_pcb* list : {tcp_active_pcbs, tcp_tw_pcbs}) {
    for (tcp_pcb* pcb = list; pcb != nullptr; pcb = pcb->next) {
      if (pcb->netif_idx == idx && pcb->local_port == seg.remote_port && pcb->remote_port == seg.local_port &&
          SameAddr(pcb->remote_ip, seg.local_addr()) && SameAddr(pcb->local_ip, seg.remote_addr())) {
        return pcb;
      }
    }
  }
  return nullptr;
}

ConnView ViewOf(const tcp_pcb* pcb) {
  ConnView v;
  switch (pcb->state) {
    case SYN_SENT:
      v.state = ConnView::State::kSynSent;
      break;
    case CLOSE_WAIT:
    case CLOSING:
    case LAST_ACK:
    case TIME_WAIT:
      v.state = ConnView::State::kFinReceived;
      break;
    default:
      v.state = ConnView::State::kSynchronized;
      break;
  }
  v.rcv_nxt = pcb->rcv_nxt;
  // What lwIP takes reaches rcv_nxt + rcv_wnd; the edge announced never
  // lies beyond it, but a segment up to it is acceptable in any case.
  v.rcv_edge = pcb->rcv_nxt + pcb->rcv_wnd;
  if (TCP_SEQ_GT(pcb->rcv_ann_right_edge, v.rcv_edge)) v.rcv_edge = pcb->rcv_ann_right_edge;
  v.snd_una = pcb->lastack;
  v.snd_nxt = pcb->snd_nxt;
  v.max_snd_wnd = pcb->snd_wnd_max;
  return v;
}

// Sends the acknowledgement that answers an unacceptable segment, within
// the connection's limit; core lock held.
void Answer(StackState* s, tcp_pcb* pcb) {
  auto* c = static_cast<ConnState*>(pcb->callback_arg);
  AnswerLimit& limit = c != nullptr ? c->answers : s->detached_answers;
  if (!limit.Allow(AnswerLimit::Clock::now())) return;
  t_input = s;  // held back like any acknowledgement that input produces
  tcp_send_empty_ack(pcb);
  t_input = nullptr;
}

}  // namespace

void Netstack::BatchInput(bool begin) {
  if (begin == t_input_run) return;
  if (begin) {
    LockCore(&s_->input_waiting_since);
  } else {
    UNLOCK_TCPIP_CORE();
  }
  t_input_run = begin;
}

void Netstack::Input(std::span<const uint8_t> packet) {
  const Screened in = packet.size() <= 0xffff ? Screen(packet, {s_->local.data(), s_->local_len})
                                               : Screened{Drop::kMalformed, std::nullopt};
  if (in.drop) {
    s_->drops[static_cast<size_t>(*in.drop)].fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::optional<Segment>& seg = in.tcp;
  // Handled on the caller's thread under the core lock: no hand-off to the
  // stack's thread per packet.
  CoreLock core(&s_->input_waiting_since);
  if (s_->closed) return;
  // Whether the segment passed the acceptability test, so that the stack's
  // own bookkeeping may follow it.
  bool accepted = true;
  tcp_pcb* const pcb = seg ? FindPcb(s_.get(), *seg) : nullptr;
  if (seg) {
    if (pcb != nullptr) {
      const Verdict v = Judge(*seg, ViewOf(pcb));
      if (v.drop) {
        s_->drops[static_cast<size_t>(*v.drop)].fetch_add(1, std::memory_order_relaxed);
        if (v.reply == Verdict::Reply::kAck) Answer(s_.get(), pcb);
        // Only a reset of lwIP's own still comes of it.
        if (v.reply != Verdict::Reply::kReset) return;
        accepted = false;
      }
    }
    if (accepted && pcb != nullptr && seg->options.permitted && seg->flags == (TCP_SYN | TCP_ACK)) {
      if (auto* c = static_cast<ConnState*>(pcb->callback_arg)) c->sack.permitted = true;
    }
  }
  // The packet's buffer, charged to its connection (see memory.h); a pcb we
  // let go of has none.
  pbuf* p = NewInbound(packet);
  if (p == nullptr) return;
  const auto* to = pcb != nullptr ? static_cast<const ConnState*>(pcb->callback_arg) : nullptr;
  ChargeInbound(p, to != nullptr ? to->mem : s_->stray);
  t_input = s_.get();
  if (seg && accepted) s_->arriving = seg->seq;
  if (s_->nif.input(p, &s_->nif) != ERR_OK) pbuf_free(p);
  s_->arriving.reset();
  t_input = nullptr;
  if (seg && accepted && seg->has_ack && !s_->closed) {
    ConnState* c = FindConnFor(s_.get(), *seg);
    if (c != nullptr && seg->payload > 0 && c->pcb->ooseq != nullptr) {
      // Held beyond a hole: the receive window must cover it (see window.h),
      // as far as the window took it.
      const uint32_t edge = c->pcb->rcv_nxt + c->pcb->rcv_wnd;
      uint32_t end = seg->seq + static_cast<uint32_t>(seg->payload);
      if (TCP_SEQ_GT(end, edge)) end = edge;
      if (TCP_SEQ_GT(end, c->pcb->rcv_nxt)) c->rcv.OnHeld(end, c->pcb->rcv_nxt, WindowClock::now());
    }
    if (c != nullptr) {
      if (c->sack.permitted) Recover(s_.get(), c, seg->options.blocks);
      FollowAck(c);
    }
  }
  if (!s_->closed && AckDelayed(s_.get())) s_->ack_timer.Arm(kAckHoldMs, AckTimer, s_.get());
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
    s_->pace_timer.Cancel(PaceTimer, s_.get());
  }
  {
    std::lock_guard lk(s_->out_mu);
    s_->held.clear();
    s_->paced.clear();
    s_->out = nullptr;
    s_->burst = nullptr;
  }
  {
    // The probe reads the device, which may go away once the stack is closed.
    std::lock_guard lk(s_->probe_mu);
    s_->probe = nullptr;
  }
  for (auto& st : ended) {
    std::lock_guard lk(st->mu);
    if (!st->err) st->err = Error("connection aborted: the tunnel was closed");
    st->cv.notify_all();
  }
}

}  // namespace zorvan::tunnel::netstack
