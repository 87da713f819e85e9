// The engine's configuration text: the "set" form of key=value lines, one
// per line. Supported keys: private_key (device), then public_key (opens the
// one peer), endpoint, persistent_keepalive_interval and allowed_ip (one
// address prefix per line). Anything else is refused.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tunnel/wg/crypto.h"

namespace zorvan::tunnel::wg {

// A UDP address on the host network.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;

  static Endpoint FromSockaddr(const sockaddr* sa, socklen_t len);
  int family() const { return addr.ss_family; }
  // The bytes a cookie is bound to: the IP address (IPv4-mapped IPv6 as
  // IPv4), then the port, big endian.
  size_t CookieSource(uint8_t out[18]) const;
  std::string ToString() const;
  bool operator==(const Endpoint& o) const;
};

// "a.b.c.d:port" or "[v6]:port"; numeric only.
std::optional<Endpoint> ParseEndpoint(std::string_view text);

// An address prefix of the allowed IPs.
struct Prefix {
  int family = AF_INET;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> addr{};
  int bits = 0;

  // Whether the address `ip` (4 or 16 bytes, by family) lies inside.
  bool Contains(int ip_family, const uint8_t* ip) const;
  bool operator==(const Prefix& o) const = default;
};

std::optional<Prefix> ParsePrefix(std::string_view text);

// The source (or destination) address of an IP packet: family and a pointer
// into the packet. Nothing when the packet is not a well-formed IPv4 or IPv6
// header.
struct PacketAddress {
  int family;
  const uint8_t* ip;
};
std::optional<PacketAddress> PacketSource(std::span<const uint8_t> packet);
std::optional<PacketAddress> PacketDestination(std::span<const uint8_t> packet);
// The packet's own length from its header (0 when malformed).
size_t PacketLength(std::span<const uint8_t> packet);

struct PeerConfig {
  Key public_key{};
  std::optional<Endpoint> endpoint;
  std::optional<uint16_t> persistent_keepalive;
  std::vector<Prefix> allowed_ips;
};

struct Config {
  std::optional<Key> private_key;
  std::optional<PeerConfig> peer;
  ~Config();
};

// Parses the configuration text. The error names the refused line's key and
// the reason; it never contains a key's value.
base::Result<Config> ParseConfig(std::string_view text);

// 64 hex digits (either case) to a key.
std::optional<Key> ParseHexKey(std::string_view text);

// Bytes as lower-case hex digits: a key as the configuration text writes it.
std::string HexKey(std::span<const uint8_t> bytes);

}  // namespace zorvan::tunnel::wg
