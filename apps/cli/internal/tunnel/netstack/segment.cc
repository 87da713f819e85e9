// Reading the TCP segment of an IP packet, as the stack's output and input
// paths need it.
#include "tunnel/netstack/segment.h"

#include <netinet/in.h>

#include "tunnel/netstack/bytes.h"

namespace zorvan::tunnel::netstack {

namespace {

constexpr uint8_t kAckFlag = 0x10;

}  // namespace

// Returns nullopt for anything but a whole TCP segment directly behind its IP header; an IPv6
// packet with extension headers is turned away too. Checksums are not verified here.
std::optional<Segment> ParseSegment(std::span<const uint8_t> ip) {
  size_t hdr, total, addrs, alen;
  if (ip.size() >= 20 && (ip[0] >> 4) == 4) {
    hdr = (ip[0] & 0x0f) * 4u;
    if (ip[9] != IPPROTO_TCP || hdr < 20) return std::nullopt;
    // A fragment holds no TCP header, or only part of one.
    if ((((size_t{ip[6]} << 8) | ip[7]) & 0x3fff) != 0) return std::nullopt;
    total = (size_t{ip[2]} << 8) | ip[3];
    addrs = 12;
    alen = 8;
  } else if (ip.size() >= 40 && (ip[0] >> 4) == 6) {
    if (ip[6] != IPPROTO_TCP) return std::nullopt;
    hdr = 40;
    // IPv6's length field leaves out the fixed 40-byte header, while IPv4's total above includes
    // its own.
    total = 40 + ((size_t{ip[4]} << 8) | ip[5]);
    addrs = 8;
    alen = 32;
  } else {
    return std::nullopt;
  }
  // Keeps the fixed TCP header reads below inside the span; bytes past the stated length are
  // ignored, not counted as payload.
  if (total > ip.size() || total < hdr + 20) return std::nullopt;
  const uint8_t* tcp = ip.data() + hdr;
  const size_t tcp_len = (tcp[12] >> 4) * 4u;
  if (tcp_len < 20 || hdr + tcp_len > total) return std::nullopt;
  Segment seg;
  // Source and destination addresses lie side by side, so one copy takes both; with the ports, the
  // key is 12 bytes for IPv4 or 36 for IPv6.
  std::memcpy(seg.flow.bytes.data(), ip.data() + addrs, alen);
  std::memcpy(seg.flow.bytes.data() + alen, tcp, 4);
  seg.flow.len = alen + 4;
  // Drops the top two bits (ECE and CWR), so an acknowledgement carrying them can still count as
  // pure.
  seg.flags = tcp[13] & 0x3f;
  seg.has_ack = (seg.flags & kAckFlag) != 0;
  seg.pure_ack = seg.flags == kAckFlag && total == hdr + tcp_len;
  seg.ack = Load32(tcp + 8);
  seg.seq = Load32(tcp + 4);
  seg.payload = total - hdr - tcp_len;
  seg.local_port = static_cast<uint16_t>((tcp[0] << 8) | tcp[1]);
  seg.remote_port = static_cast<uint16_t>((tcp[2] << 8) | tcp[3]);
  seg.tcp_at = hdr;
  if (tcp_len > 20) seg.options = ReadTcpOptions({tcp + 20, tcp_len - 20});
  return seg;
}

}  // namespace zorvan::tunnel::netstack
