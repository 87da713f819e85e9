// What the stack reads of the TCP segment in an IP packet (IPv4 or IPv6): the
// flow it belongs to, its flags, sequence numbers, payload length and options.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "tunnel/netstack/tcp_sack.h"

namespace zorvan::tunnel::netstack {

// A connection as its segments name it: both addresses and both ports.
struct Flow {
  std::array<uint8_t, 36> bytes{};
  size_t len = 0;
  bool operator==(const Flow& o) const {
    return len == o.len && std::memcmp(bytes.data(), o.bytes.data(), len) == 0;
  }
};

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

  // The addresses, named like the ports (4 bytes for IPv4, 16 for IPv6):
  // the flow key holds both, then the two ports.
  size_t addr_len() const { return (flow.len - 4) / 2; }
  std::span<const uint8_t> local_addr() const { return {flow.bytes.data(), addr_len()}; }
  std::span<const uint8_t> remote_addr() const { return {flow.bytes.data() + addr_len(), addr_len()}; }
};

std::optional<Segment> ParseSegment(std::span<const uint8_t> ip);

}  // namespace zorvan::tunnel::netstack
