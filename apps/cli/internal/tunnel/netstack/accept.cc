// The tests a packet from the far end passes before the stack takes it (see
// accept.h).
#include "tunnel/netstack/accept.h"

#include <netinet/in.h>

#include <cstring>

namespace zorvan::tunnel::netstack {

namespace {

constexpr uint8_t kFin = 0x01;
constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kRst = 0x04;

// ICMP and ICMPv6 types.
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoRequest6 = 128;
constexpr uint8_t kRouterAdvert6 = 134;

bool SeqLt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
bool SeqGt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// Adds data to a ones' complement sum. The sum is taken in the machine's own
// byte order: a packet checks when the sum over it, its checksum included,
// folds to all ones, which reads the same in either order. Eight bytes at a
// time, as two 32-bit words (2^16 is 1 modulo 2^16 - 1).
uint64_t Sum(std::span<const uint8_t> data, uint64_t acc) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    acc += (w & 0xffffffff) + (w >> 32);
  }
  for (; n >= 2; p += 2, n -= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
  }
  if (n == 1) {
    const uint8_t last[2] = {*p, 0};
    uint16_t w;
    std::memcpy(&w, last, 2);
    acc += w;
  }
  return acc;
}

bool ChecksumHolds(uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return acc == 0xffff;
}

// A TCP or ICMPv6 checksum over `body`, with the pseudo-header of the IPv4
// or IPv6 packet `ip`.
bool TransportChecksumHolds(std::span<const uint8_t> ip, uint8_t proto, std::span<const uint8_t> body) {
  const size_t len = body.size();
  uint64_t acc;
  if ((ip[0] >> 4) == 4) {
    const uint8_t tail[4] = {0, proto, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    acc = Sum(ip.subspan(12, 8), Sum(tail, 0));
  } else {
    const uint8_t tail[8] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                             static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 0, 0, proto};
    acc = Sum(ip.subspan(8, 32), Sum(tail, 0));
  }
  return ChecksumHolds(Sum(body, acc));
}

// Whether every option has a length that fits in the header and, for the
// kinds the stack reads, the length their format has.
bool OptionsHold(std::span<const uint8_t> o) {
  for (size_t i = 0; i < o.size();) {
    const uint8_t kind = o[i];
    if (kind == 0) return true;  // end of options: the rest is padding
    if (kind == 1) {
      i++;
      continue;
    }
    if (i + 1 >= o.size()) return false;
    const size_t len = o[i + 1];
    if (len < 2 || len > o.size() - i) return false;
    switch (kind) {
      case 2:  // maximum segment size
        if (len != 4) return false;
        break;
      case 3:  // window scale
        if (len != 3) return false;
        break;
      case 4:  // SACK permitted
        if (len != 2) return false;
        break;
      case 5:  // SACK blocks
        if (len < 10 || (len - 2) % 8 != 0) return false;
        break;
      case 8:  // timestamps
        if (len != 10) return false;
        break;
      default:
        break;
    }
    i += len;
  }
  return true;
}

Screened Dropped(Drop why) { return {why, std::nullopt}; }

// The transport part of a packet that passed the IP checks: `body` is what
// follows the IP header(s).
Screened ScreenTransport(std::span<const uint8_t> ip, uint8_t proto, std::span<const uint8_t> body) {
  if (proto == IPPROTO_TCP) {
    if (body.size() < 20) return Dropped(Drop::kTcpHeader);
    const size_t hdr = (body[12] >> 4) * 4u;
    if (hdr < 20 || hdr > body.size()) return Dropped(Drop::kTcpHeader);
    if (!TransportChecksumHolds(ip, proto, body)) return Dropped(Drop::kChecksum);
    if (!OptionsHold(body.subspan(20, hdr - 20))) return Dropped(Drop::kTcpOptions);
    auto seg = ParseSegment(ip);
    if (!seg) return Dropped(Drop::kMalformed);
    return {std::nullopt, std::move(seg)};
  }
  if (proto == IPPROTO_ICMP) {
    if (body.size() < 8) return Dropped(Drop::kMalformed);
    if (body[0] != kEchoRequest || body[1] != 0) return Dropped(Drop::kIcmp);
    if (!ChecksumHolds(Sum(body, 0))) return Dropped(Drop::kChecksum);
    return {};
  }
  // ICMPv6: its type was screened already.
  if (body.size() < 8) return Dropped(Drop::kMalformed);
  if (!TransportChecksumHolds(ip, proto, body)) return Dropped(Drop::kChecksum);
  return {};
}

}  // namespace

Screened Screen(std::span<const uint8_t> ip, std::span<const uint8_t> local) {
  if (ip.size() >= 20 && (ip[0] >> 4) == 4) {
    const size_t hdr = (ip[0] & 0x0f) * 4u;
    const size_t total = (size_t{ip[2]} << 8) | ip[3];
    if (hdr < 20 || total < hdr || total > ip.size()) return Dropped(Drop::kMalformed);
    ip = ip.first(total);
    if (!ChecksumHolds(Sum(ip.first(hdr), 0))) return Dropped(Drop::kChecksum);
    if ((((size_t{ip[6]} << 8) | ip[7]) & 0x3fff) != 0) return Dropped(Drop::kFragment);
    const uint8_t proto = ip[9];
    if (proto == IPPROTO_UDP) return Dropped(Drop::kUdp);
    if (proto != IPPROTO_TCP && proto != IPPROTO_ICMP) return Dropped(Drop::kProtocol);
    if (local.size() != 4 || std::memcmp(ip.data() + 16, local.data(), 4) != 0) return Dropped(Drop::kNotOurs);
    return ScreenTransport(ip, proto, ip.subspan(hdr));
  }
  if (ip.size() >= 40 && (ip[0] >> 4) == 6) {
    const size_t total = 40 + ((size_t{ip[4]} << 8) | ip[5]);
    if (total > ip.size()) return Dropped(Drop::kMalformed);
    ip = ip.first(total);
    const uint8_t next = ip[6];
    switch (next) {
      case IPPROTO_TCP:
        break;
      case IPPROTO_ICMPV6: {
        if (total < 44) return Dropped(Drop::kMalformed);
        const uint8_t type = ip[40];
        if (type == kRouterAdvert6) return Dropped(Drop::kRouterAdvert);
        // Listener query, report and done, and the second version's report.
        if (type == 130 || type == 131 || type == 132 || type == 143) return Dropped(Drop::kMld);
        if (type != kEchoRequest6 || ip[41] != 0) return Dropped(Drop::kIcmp);
        break;
      }
      case IPPROTO_FRAGMENT:
        return Dropped(Drop::kFragment);
      case IPPROTO_HOPOPTS:
      case IPPROTO_ROUTING:
      case IPPROTO_DSTOPTS:
      case IPPROTO_AH:
      case IPPROTO_ESP:
      case IPPROTO_MH:
      case 139:  // host identity protocol
      case 140:  // shim6
      case 253:  // experiments
      case 254:
        return Dropped(Drop::kExtension);
      case IPPROTO_UDP:
        return Dropped(Drop::kUdp);
      default:
        return Dropped(Drop::kProtocol);
    }
    if (local.size() != 16 || std::memcmp(ip.data() + 24, local.data(), 16) != 0) return Dropped(Drop::kNotOurs);
    return ScreenTransport(ip, next, ip.subspan(40));
  }
  return Dropped(Drop::kMalformed);
}

Verdict Judge(const Segment& seg, const ConnView& c) {
  using Reply = Verdict::Reply;
  const bool rst = (seg.flags & kRst) != 0;
  if (c.state == ConnView::State::kSynSent) {
    // Only the acknowledgement of our SYN is acceptable; any other is
    // answered with a reset (lwIP's), so that a stale connection of the
    // same addresses and ports at the far end lets go.
    if (seg.has_ack && seg.ack != c.snd_nxt && !rst) return {Drop::kAckRange, Reply::kReset};
    return {};
  }
  const uint32_t len = static_cast<uint32_t>(seg.payload) + ((seg.flags & kSyn) ? 1 : 0) + ((seg.flags & kFin) ? 1 : 0);
  const uint32_t wnd = SeqGt(c.rcv_edge, c.rcv_nxt) ? c.rcv_edge - c.rcv_nxt : 0;
  auto in_window = [&](uint32_t s) { return s - c.rcv_nxt < wnd; };
  if (rst) {
    // Blind resets: only one at the left edge ends the connection; one
    // elsewhere in the window is asked to come again, with our
    // acknowledgement, from whoever really holds the connection.
    if (seg.seq == c.rcv_nxt) return {};
    if (in_window(seg.seq)) return {Drop::kReset, Reply::kAck};
    return {Drop::kWindow, Reply::kNone};
  }
  bool acceptable;
  if (c.state == ConnView::State::kFinReceived) {
    acceptable = len == 0 && seg.seq == c.rcv_nxt;
  } else if (wnd == 0) {
    // A zero window takes nothing, but a segment at its edge (a probe, or
    // an acknowledgement) still has its acknowledgement read; lwIP takes
    // none of its data.
    acceptable = seg.seq == c.rcv_nxt;
  } else if (len == 0) {
    acceptable = in_window(seg.seq);
  } else {
    acceptable = in_window(seg.seq) || in_window(seg.seq + len - 1);
  }
  if (!acceptable) return {Drop::kWindow, Reply::kAck};
  if (seg.flags & kSyn) return {Drop::kSyn, Reply::kAck};
  if (!seg.has_ack) return {Drop::kNoAck, Reply::kNone};
  if (SeqGt(seg.ack, c.snd_nxt) || SeqLt(seg.ack, c.snd_una - c.max_snd_wnd)) {
    return {Drop::kAckRange, Reply::kAck};
  }
  return {};
}

}  // namespace zorvan::tunnel::netstack
