// Fuzzes what the stack takes from the far end of a tunnel: IP packets handed
// to Netstack::Input while a connection lives. Every input gets a fresh
// interface and one connection dialled through it; the harness plays the far
// end, answering the SYN itself (our first sequence number taken from it),
// then plays the input's records, and closes the interface and every
// connection lwIP still keeps before the next input, so no input leaves state
// behind for the next.
//
// The far end's data is a fixed function of its position in the stream,
// so whatever the stack delivers is checked byte for byte.
//
// Input: a header, then records until the input ends.
//   header: byte 0, bit 0: IPv6; the far end's first sequence number (4
//     bytes); the SYN-ACK's window (2) and its options (a length byte, at
//     most 40, then the bytes).
//   record: an opcode byte; its low 3 bits say what follows.
//     0-2  a segment: flags (low 6 bits) and where seq counts from (high 2:
//          the far end's first byte, rcv_nxt, the right edge of the window,
//          zero); where ack counts from (low 2 bits: our first byte, snd_una,
//          snd_nxt, zero), a wrong checksum (bit 2) and SACK blocks given as
//          offsets from our first byte (bit 3); the seq and ack
//          offsets (4 each); the window (2); options (a length byte, at most
//          40, then the bytes, padded with zeros); the payload's length (2).
//     3    a raw IP packet: its length (2) and bytes; with bit 3 of the
//          opcode set, its version, addresses, lengths and checksums are
//          mended for the connection.
//     4    our side writes: a length (2).
//     5    our side reads what has arrived.
//     6    the timers run: lwIP's (opcode >> 3) + 1 times, then ours.
//     7    our side closes the connection.
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/netstack/bytes.h"
#include "tunnel/netstack/netstack.h"
#include "tunnel/netstack/stack_state.h"

using namespace zorvan::tunnel::netstack;

namespace {

constexpr uint16_t kFarPort = 22;
constexpr uint8_t kFar4[4] = {10, 0, 0, 1};
constexpr uint8_t kFar6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// What a single write and a whole input write at most: less than the send
// buffer a connection starts with, so a write never waits for room.
constexpr size_t kMaxWrite = 16 << 10;
constexpr size_t kMaxWritten = 192 << 10;
constexpr size_t kMaxPayload = 8 << 10;

// The far end's byte at a position of its stream.
uint8_t StreamByte(uint32_t pos) { return static_cast<uint8_t>((pos * 2654435761u) >> 24); }

// The bytes of an input, taken in order.
struct Reader {
  const uint8_t* p;
  size_t left;
  bool Take(size_t n, const uint8_t** out) {
    if (n > left) return false;
    *out = p;
    p += n;
    left -= n;
    return true;
  }
};

// Sets the checksum at ip[at + field] of the UDP or ICMPv6 header at `at`
// (its protocol is proto), over the pseudo-header of the packet's addresses.
void SetChecksum(std::vector<uint8_t>& ip, size_t at, uint8_t proto, size_t field) {
  if (ip.size() < at + field + 2) return;
  const size_t len = ip.size() - at;
  std::vector<uint8_t> sum;
  if ((ip[0] >> 4) == 4) {
    sum.assign(ip.begin() + 12, ip.begin() + 20);
    sum.insert(sum.end(), {0, proto, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
  } else {
    sum.assign(ip.begin() + 8, ip.begin() + 40);
    sum.insert(sum.end(), {0, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 0, 0, proto});
  }
  ip[at + field] = ip[at + field + 1] = 0;
  sum.insert(sum.end(), ip.begin() + static_cast<std::ptrdiff_t>(at), ip.end());
  // inet_chksum gives the sum in the byte order it read the words in.
  const u16_t c = inet_chksum(sum.data(), static_cast<u16_t>(sum.size()));
  std::memcpy(&ip[at + field], &c, 2);
}

// The IPv4 header's own checksum.
void SetHeaderChecksum(std::vector<uint8_t>& ip, size_t hdr) {
  ip[10] = ip[11] = 0;
  const u16_t c = inet_chksum(ip.data(), static_cast<u16_t>(hdr));
  std::memcpy(&ip[10], &c, 2);
}

class Harness {
 public:
  explicit Harness(bool v6) : v6_(v6) {
    auto ns = Netstack::Create(v6 ? "fd00::2" : "10.0.0.2", {}, 1420);
    if (!ns) abort();
    ns_ = std::move(*ns);
    ns_->SetOutput([this](std::span<const uint8_t> pkt) { Sent(pkt); });
    local_.assign(v6 ? 16 : 4, 0);
  }

  // Dials the far end and answers the SYN; false when the connection did
  // not come up.
  bool Connect(uint32_t irs, uint16_t window, std::span<const uint8_t> options) {
    ip_addr_t far;
    if (!ParseIP(v6_ ? "fd00::1" : "10.0.0.1", &far)) abort();
    auto started = StartDial(ns_->StateForTesting(), far, kFarPort);
    if (!started) abort();
    ConnState* st = started->get();
    conn_ = std::make_unique<Conn>(std::move(*started));
    {
      std::lock_guard lk(mu_);
      if (!syn_seen_) abort();
    }
    irs_ = irs;
    Segment(TCP_SYN | TCP_ACK, irs, iss_ + 1, window, options, 0, false);
    std::lock_guard lk(st->mu);
    return st->connected;
  }

  void Play(Reader in) {
    const uint8_t* op;
    while (in.Take(1, &op)) {
      const uint8_t* f;
      switch (*op & 7) {
        case 0:
        case 1:
        case 2: {
          if (!in.Take(12, &f)) return;
          const uint8_t flags = f[0] & 0x3f;
          const uint32_t seq = Base(f[0] >> 6, false) + Load32(f + 2);
          const uint32_t ack = Base(f[1] & 3, true) + Load32(f + 6);
          const uint16_t window = static_cast<uint16_t>(Load16(f + 10));
          const uint8_t* olen;
          const uint8_t* opts;
          const uint8_t* plen;
          if (!in.Take(1, &olen) || !in.Take(std::min<size_t>(*olen, 40), &opts) || !in.Take(2, &plen)) return;
          std::vector<uint8_t> options(opts, opts + std::min<size_t>(*olen, 40));
          if (f[1] & 8) SackFromFirst(options);
          Segment(flags, seq, ack, window, options, std::min<size_t>(Load16(plen), kMaxPayload), (f[1] & 4) != 0);
          break;
        }
        case 3: {
          const uint8_t* len;
          if (!in.Take(2, &len)) return;
          const size_t n = std::min<size_t>(Load16(len), in.left);
          in.Take(n, &f);
          Raw({f, f + n}, (*op & 8) != 0);
          break;
        }
        case 4:
          if (!in.Take(2, &f)) return;
          Write(std::min<size_t>(Load16(f), kMaxWrite));
          break;
        case 5:
          Read();
          break;
        case 6:
          Timers((*op >> 3) + 1);
          break;
        case 7:
          if (conn_) conn_->Close();
          closed_ = true;
          break;
      }
    }
  }

  // Closes the connection, the interface, and whatever lwIP still keeps of
  // the connection (its pcb lives on after a close, in FIN-WAIT or
  // TIME-WAIT).
  ~Harness() {
    const std::shared_ptr<WindowBudget> budget = ns_->StateForTesting()->budget;
    if (conn_) conn_->Close();
    ns_->Close();
    {
      CoreLock core;
      while (tcp_active_pcbs != nullptr) tcp_abort(tcp_active_pcbs);
      while (tcp_tw_pcbs != nullptr) tcp_abort(tcp_tw_pcbs);
    }
    conn_.reset();
    ns_.reset();
    // Everything is freed: nothing may stay charged to the tunnel.
    if (budget->charged != 0 || budget->used != 0) {
      std::fprintf(stderr, "the closed tunnel still has %zu bytes charged and %zu of windows\n", budget->charged,
                   budget->used);
      abort();
    }
    // The stack's thread finishes what it was handed (the wake-ups that
    // setting a timer sends) before the next input: memory it frees later
    // would make every input look like a leak to libFuzzer.
    std::atomic<bool> done{false};
    if (tcpip_callback([](void* d) { static_cast<std::atomic<bool>*>(d)->store(true); }, &done) == ERR_OK) {
      while (!done.load()) std::this_thread::yield();
    }
  }

 private:
  // What the stack sends: its SYN names the connection.
  void Sent(std::span<const uint8_t> pkt) {
    auto seg = ParseSegment(pkt);
    if (!seg || seg->flags != TCP_SYN) return;
    std::lock_guard lk(mu_);
    if (syn_seen_) return;
    syn_seen_ = true;
    iss_ = seg->seq;
    port_ = seg->local_port;
    const auto addr = seg->local_addr();
    local_.assign(addr.begin(), addr.end());
  }

  // The connection's pcb, wherever lwIP keeps it (the harness dials no
  // other); core lock held by the caller, or no other thread using it.
  tcp_pcb* FindPcb() const {
    for (tcp_pcb* list : {tcp_active_pcbs, tcp_tw_pcbs}) {
      for (tcp_pcb* p = list; p != nullptr; p = p->next) {
        if (p->local_port == port_ && p->remote_port == kFarPort) return p;
      }
    }
    return nullptr;
  }

  // Where a segment's seq (ours false) or ack (ours true) counts from: 0
  // the first byte, 1 rcv_nxt or snd_una, 2 the window's right edge or
  // snd_nxt, 3 zero.
  uint32_t Base(int which, bool ours) {
    CoreLock core;
    const tcp_pcb* pcb = FindPcb();
    if (which == 3) return 0;
    if (which == 0 || pcb == nullptr) return ours ? iss_ + 1 : irs_ + 1;
    if (ours) return which == 1 ? pcb->lastack : pcb->snd_nxt;
    return which == 1 ? pcb->rcv_nxt : pcb->rcv_nxt + pcb->rcv_wnd;
  }

  // The edges of the SACK blocks in options, given as offsets from our
  // first byte, made sequence numbers.
  void SackFromFirst(std::vector<uint8_t>& options) const {
    for (size_t i = 0; i < options.size();) {
      if (options[i] == 0) return;
      if (options[i] == 1 || i + 1 == options.size()) {
        i++;
        continue;
      }
      const size_t len = std::max<size_t>(options[i + 1], 2);
      if (options[i] == 5) {
        for (size_t at = i + 2; at + 4 <= std::min(i + len, options.size()); at += 4) {
          Store32(&options[at], Load32(&options[at]) + iss_ + 1);
        }
      }
      i += len;
    }
  }

  // An IP header for a transport segment of len bytes from the far end, in
  // place of what ip held.
  void Header(std::vector<uint8_t>& ip, uint8_t proto, size_t len) const {
    if (v6_) {
      ip.assign(40, 0);
      ip[0] = 0x60;
      Store16(&ip[4], static_cast<uint32_t>(len));
      ip[6] = proto;
      ip[7] = 64;
      std::memcpy(&ip[8], kFar6, 16);
      std::memcpy(&ip[24], local_.data(), 16);
    } else {
      ip.assign(20, 0);
      ip[0] = 0x45;
      Store16(&ip[2], static_cast<uint32_t>(20 + len));
      ip[6] = 0x40;
      ip[8] = 64;
      ip[9] = proto;
      std::memcpy(&ip[12], kFar4, 4);
      std::memcpy(&ip[16], local_.data(), 4);
      SetHeaderChecksum(ip, 20);
    }
  }

  void Segment(uint8_t flags, uint32_t seq, uint32_t ack, uint16_t window, std::span<const uint8_t> options,
               size_t payload, bool bad_checksum) {
    const size_t opt_len = (options.size() + 3) / 4 * 4;
    std::vector<uint8_t>& ip = packet_;
    Header(ip, IPPROTO_TCP, 20 + opt_len + payload);
    const size_t at = ip.size();
    ip.resize(at + 20 + opt_len + payload, 0);
    uint8_t* tcp = &ip[at];
    Store16(tcp, kFarPort);
    Store16(tcp + 2, port_);
    Store32(tcp + 4, seq);
    Store32(tcp + 8, ack);
    tcp[12] = static_cast<uint8_t>((20 + opt_len) / 4 << 4);
    tcp[13] = flags;
    Store16(tcp + 14, window);
    std::copy(options.begin(), options.end(), tcp + 20);
    // A SYN takes the place before the data.
    const uint32_t first = seq + ((flags & TCP_SYN) ? 1 : 0) - (irs_ + 1);
    for (size_t i = 0; i < payload; i++) tcp[20 + opt_len + i] = StreamByte(first + static_cast<uint32_t>(i));
    SetTcpChecksum(ip, at);
    if (bad_checksum) tcp[17] ^= 1;
    ns_->Input(ip);
    CheckHeld();
  }

  // What lwIP holds out of order stays in order, apart, and beyond rcv_nxt
  // (its headers hold host order once taken in).
  void CheckHeld() {
    CoreLock core;
    const tcp_pcb* pcb = FindPcb();
    if (pcb == nullptr) return;
    uint32_t end = pcb->rcv_nxt;
    for (const tcp_seg* seg = pcb->ooseq; seg != nullptr; seg = seg->next) {
      const uint32_t seqno = seg->tcphdr->seqno;
      if (seg == pcb->ooseq ? !TCP_SEQ_GT(seqno, end) : TCP_SEQ_LT(seqno, end)) {
        std::fprintf(stderr, "a held segment at %u lies before %u (rcv_nxt %u)\n", seqno - irs_, end - irs_,
                     pcb->rcv_nxt - irs_);
        abort();
      }
      end = seqno + TCP_TCPLEN(seg);
    }
  }

  // A packet as the input gives it, or mended: the version, the addresses
  // and the lengths of the connection's family, and the checksums of the
  // header and of a TCP, UDP or ICMP payload it carries whole.
  void Raw(std::vector<uint8_t> ip, bool mend) {
    if (mend && !v6_) {
      if (ip.size() < 20) ip.resize(20, 0);
      size_t hdr = (ip[0] & 0x0f) * 4u;
      if (hdr < 20 || hdr > ip.size()) hdr = 20;
      ip[0] = static_cast<uint8_t>(0x40 | hdr / 4);
      Store16(&ip[2], static_cast<uint32_t>(ip.size()));
      std::memcpy(&ip[12], kFar4, 4);
      std::memcpy(&ip[16], local_.data(), 4);
      SetHeaderChecksum(ip, hdr);
      const bool whole = (Load16(&ip[6]) & 0x3fff) == 0;
      if (whole && ip[9] == IPPROTO_TCP && ip.size() >= hdr + 20) SetTcpChecksum(ip, hdr);
      if (whole && ip[9] == IPPROTO_UDP) SetChecksum(ip, hdr, IPPROTO_UDP, 6);
      if (whole && ip[9] == IPPROTO_ICMP && ip.size() >= hdr + 4) {
        ip[hdr + 2] = ip[hdr + 3] = 0;
        const u16_t c = inet_chksum(&ip[hdr], static_cast<u16_t>(ip.size() - hdr));
        std::memcpy(&ip[hdr + 2], &c, 2);
      }
    } else if (mend) {
      if (ip.size() < 40) ip.resize(40, 0);
      ip[0] = static_cast<uint8_t>(0x60 | (ip[0] & 0x0f));
      Store16(&ip[4], static_cast<uint32_t>(ip.size() - 40));
      std::memcpy(&ip[8], kFar6, 16);
      std::memcpy(&ip[24], local_.data(), 16);
      if (ip[6] == IPPROTO_TCP && ip.size() >= 60) SetTcpChecksum(ip, 40);
      if (ip[6] == IPPROTO_UDP) SetChecksum(ip, 40, IPPROTO_UDP, 6);
      if (ip[6] == IPPROTO_ICMPV6) SetChecksum(ip, 40, IPPROTO_ICMPV6, 2);
    }
    ns_->Input(ip);
    CheckHeld();
  }

  // Our side writes, when the send buffer has room for all of it at once
  // (a write that waited for room would wait for an acknowledgement that
  // only the input could bring).
  void Write(size_t n) {
    if (!conn_ || closed_ || n == 0 || written_ + n > kMaxWritten) return;
    {
      CoreLock core;
      const tcp_pcb* pcb = conn_->StateForTesting()->pcb;
      if (pcb == nullptr || (pcb->state != ESTABLISHED && pcb->state != CLOSE_WAIT)) return;
      // tcp_write cuts segments to half the largest window the far end
      // announced, when that is below the segment size.
      size_t seg = std::min<size_t>(pcb->mss, pcb->snd_wnd_max / 2);
      if (seg == 0) seg = pcb->mss;
      if (seg == 0 || tcp_sndbuf(pcb) < n || tcp_sndqueuelen(pcb) + n / seg + 4 > TCP_SND_QUEUELEN) return;
    }
    written_ += n;
    static const std::vector<uint8_t> data(kMaxWrite, 0x5a);
    (void)conn_->Write({data.data(), n});
  }

  // Our side reads what has arrived (a read that found nothing would wait),
  // and checks it against what the far end sent at its place.
  void Read() {
    if (!conn_ || closed_) return;
    ConnState* st = conn_->StateForTesting();
    {
      std::lock_guard lk(st->mu);
      if (st->rx.empty() && !st->eof && !st->err) return;
    }
    static std::vector<uint8_t> buf(64 << 10);
    auto n = conn_->Read(buf);
    if (!n) return;
    for (size_t i = 0; i < *n; i++) {
      if (buf[i] != StreamByte(read_ + static_cast<uint32_t>(i))) {
        std::fprintf(stderr, "byte %zu of the stream read %02x, sent as %02x\n", size_t{read_} + i, buf[i],
                     StreamByte(read_ + static_cast<uint32_t>(i)));
        abort();
      }
    }
    read_ += static_cast<uint32_t>(*n);
  }

  // lwIP's TCP timer, then each timer of the stack's own that is set.
  void Timers(int ticks) {
    CoreLock core;
    for (int i = 0; i < ticks; i++) tcp_tmr();
    StackState* s = ns_->StateForTesting().get();
    const auto fire = [s](StackTimer& t, sys_timeout_handler h) {
      if (!t.armed) return;
      sys_untimeout(h, s);
      h(s);
    };
    fire(s->ack_timer, AckTimer);
    fire(s->resend_timer, ResendTimer);
    fire(s->pace_timer, PaceTimer);
  }

  const bool v6_;
  std::unique_ptr<Netstack> ns_;
  std::unique_ptr<Conn> conn_;
  bool closed_ = false;
  uint32_t irs_ = 0;
  uint32_t read_ = 0;  // bytes of the far end's stream read
  size_t written_ = 0;

  std::mutex mu_;
  bool syn_seen_ = false;  // guarded by mu_, like what the SYN told:
  uint32_t iss_ = 0;
  uint16_t port_ = 0;
  std::vector<uint8_t> local_;
  std::vector<uint8_t> packet_;  // the segment being built, kept for its room
};

}  // namespace

// Every input builds and frees a whole interface: with ASan's usual 256 MiB
// of freed memory held back, each input would touch fresh pages, and the
// target would run at half its speed and grow to most of a gigabyte.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const uint8_t* head;
  const uint8_t* olen;
  const uint8_t* opts;
  if (!in.Take(7, &head) || !in.Take(1, &olen) || !in.Take(std::min<size_t>(*olen, 40), &opts)) return 0;
  Harness h((head[0] & 1) != 0);
  if (!h.Connect(Load32(head + 1), static_cast<uint16_t>(Load16(head + 5)), {opts, std::min<size_t>(*olen, 40)})) {
    return 0;
  }
  h.Play(in);
  return 0;
}
