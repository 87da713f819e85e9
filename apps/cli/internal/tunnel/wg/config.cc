// The configuration text and what it names: keys in hex, endpoints, allowed
// prefixes, and the addresses and length read from an IP packet.
#include "tunnel/wg/config.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "base/quote.h"

namespace zorvan::tunnel::wg {
namespace {

// Turns the engine's key=value text into a Config and supplies the address helpers around it.
// ParseConfig walks the text line by line and hands values to strict parsers, which return nothing
// on bad input; it turns that into an error naming the key. The peer opened by public_key is the
// state that later lines fill in, so line order matters. Separately, the packet functions read raw
// IP headers and yield addresses in the same network-order bytes that Prefix::Contains compares.
std::optional<unsigned> ParseDecimal(std::string_view s, unsigned max) {
  // Leading zeros pass up to ten characters: "0000000025" gives 25, while an eleventh character is
  // refused whatever the value.
  if (s.empty() || s.size() > 10) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps v at or below max, so with the callers' largest max, 65535,
    // the next step reaches at most 655359 and cannot wrap.
    if (v > max) return std::nullopt;
  }
  return v;
}

// inet_pton accepts only the plain numeric forms; an IPv6 zone ("%eth0") is
// not accepted.
bool ParseIp(std::string_view s, int family, uint8_t* out) {
  // INET6_ADDRSTRLEN counts the terminating NUL, so the strict bound leaves room for the one added
  // below.
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return false;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  return inet_pton(family, buf, out) == 1;
}

// Gives 0 to 15, or -1 for a non-digit, so callers must test the sign before they shift or combine
// the result.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Error LineError(std::string_view key, std::string_view reason) {
  return base::Error("invalid " + std::string(key) + " in the configuration: " +
                     std::string(reason));
}

}  // namespace

Endpoint Endpoint::FromSockaddr(const sockaddr* sa, socklen_t len) {
  Endpoint e;
  // The clamp keeps the copy inside addr when the caller's length is larger than sockaddr_storage.
  if (len > sizeof e.addr) len = sizeof e.addr;
  std::memcpy(&e.addr, sa, len);
  e.len = len;
  return e;
}

size_t Endpoint::CookieSource(uint8_t out[18]) const {
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    std::memcpy(out, &in->sin_addr, 4);
    std::memcpy(out + 4, &in->sin_port, 2);
    return 6;
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
  // A dual-stack socket reports an IPv4 sender in mapped form. Taking just the last four address
  // bytes gives the same cookie source as a plain IPv4 sockaddr.
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    std::memcpy(out, in6->sin6_addr.s6_addr + 12, 4);
    std::memcpy(out + 4, &in6->sin6_port, 2);
    return 6;
  }
  std::memcpy(out, &in6->sin6_addr, 16);
  std::memcpy(out + 16, &in6->sin6_port, 2);
  return 18;
}

std::string Endpoint::ToString() const {
  char buf[INET6_ADDRSTRLEN] = "?";
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

// Compares family, port and address and ignores len, flow label and scope. An IPv4 endpoint and
// its IPv4-mapped IPv6 form count as different.
bool Endpoint::operator==(const Endpoint& o) const {
  if (addr.ss_family != o.addr.ss_family) return false;
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    auto* b = reinterpret_cast<const sockaddr_in*>(&o.addr);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
  auto* b = reinterpret_cast<const sockaddr_in6*>(&o.addr);
  return a->sin6_port == b->sin6_port &&
         std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
}

std::optional<Endpoint> ParseEndpoint(std::string_view text) {
  Endpoint e;
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // In "[::1]:443" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&e.addr);
    if (!ParseIp(host, AF_INET6, in6->sin6_addr.s6_addr)) return std::nullopt;
    auto p = ParseDecimal(port, 65535);
    if (!p || *p == 0) return std::nullopt;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(*p));
    e.len = sizeof(sockaddr_in6);
    return e;
  }
  // Splitting at the last colon leaves an unbracketed IPv6 address with colons in its host part,
  // which the IPv4 parse then refuses.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  auto* in = reinterpret_cast<sockaddr_in*>(&e.addr);
  if (!ParseIp(host, AF_INET, reinterpret_cast<uint8_t*>(&in->sin_addr))) return std::nullopt;
  auto p = ParseDecimal(port, 65535);
  // Port 0 parses as a number but cannot be a destination, so it is refused apart from the range
  // check.
  if (!p || *p == 0) return std::nullopt;
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<uint16_t>(*p));
  e.len = sizeof(sockaddr_in);
  return e;
}

bool Prefix::Contains(int ip_family, const uint8_t* ip) const {
  // The family is settled first because it decides how many bytes `ip` holds; past this point up
  // to 16 may be read.
  if (ip_family != family) return false;
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(addr.data(), ip, full) != 0) return false;
  // Whole-byte prefixes end here. For /128, full is 16, and reading addr[full] would run past the
  // array.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff00 >> rest);
  return (addr[full] & mask) == (ip[full] & mask);
}

std::optional<Prefix> ParsePrefix(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  Prefix p;
  std::string_view ip = text.substr(0, slash);
  // A colon picks the family, which in turn sets the highest prefix length allowed below, 32 or
  // 128.
  p.family = ip.find(':') != std::string_view::npos ? AF_INET6 : AF_INET;
  if (!ParseIp(ip, p.family, p.addr.data())) return std::nullopt;
  auto bits = ParseDecimal(text.substr(slash + 1), p.family == AF_INET ? 32 : 128);
  if (!bits) return std::nullopt;
  p.bits = static_cast<int>(*bits);
  // Host bits are cleared, so equal prefixes compare equal.
  size_t len = p.family == AF_INET ? 4 : 16;
  for (size_t i = 0; i < len; i++) {
    // keep is the number of prefix bits left at byte i. For /9 it is 9, 1, -7 and -15: byte 0
    // stays, byte 1 is masked with 0x80, and the rest become 0.
    int keep = p.bits - static_cast<int>(i) * 8;
    if (keep >= 8) continue;
    p.addr[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff00 >> keep);
  }
  return p;
}

namespace {
// The result points into the packet, so it is valid only while those bytes are. The size checks
// cover the fixed header, which holds both addresses.
std::optional<PacketAddress> PacketAddr(std::span<const uint8_t> p, bool source) {
  if (p.empty()) return std::nullopt;
  switch (p[0] >> 4) {
    case 4:
      if (p.size() < 20) return std::nullopt;
      return PacketAddress{AF_INET, p.data() + (source ? 12 : 16)};
    case 6:
      if (p.size() < 40) return std::nullopt;
      return PacketAddress{AF_INET6, p.data() + (source ? 8 : 24)};
    default:
      return std::nullopt;
  }
}
}  // namespace

std::optional<PacketAddress> PacketSource(std::span<const uint8_t> p) { return PacketAddr(p, true); }
std::optional<PacketAddress> PacketDestination(std::span<const uint8_t> p) {
  return PacketAddr(p, false);
}

size_t PacketLength(std::span<const uint8_t> p) {
  if (p.empty()) return 0;
  size_t n = 0;
  switch (p[0] >> 4) {
    case 4:
      // The low nibble is the header length in 32-bit words; below 5 it could not hold the fixed
      // 20-byte header.
      if (p.size() < 20 || (p[0] & 0x0f) < 5) return 0;
      n = size_t{p[2]} << 8 | p[3];
      // A total length shorter than the header it belongs to is malformed.
      if (n < size_t{p[0] & 0x0fu} * 4) return 0;
      break;
    case 6:
      if (p.size() < 40) return 0;
      // The IPv6 length field leaves out the fixed 40-byte header, so 8 there means a packet of 48
      // bytes.
      n = 40 + (size_t{p[4]} << 8 | p[5]);
      break;
    default:
      return 0;
  }
  // Extra bytes after the packet are accepted as padding, and the caller learns where to cut. A
  // packet claiming more than the buffer holds gives 0.
  return n <= p.size() ? n : 0;
}

// Declaring the destructor suppresses the implicit move operations, so moving a Config copies it,
// and each copy wipes its own private key.
Config::~Config() {
  if (private_key) Wipe(*private_key);
}

std::string HexKey(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

std::optional<Key> ParseHexKey(std::string_view text) {
  if (text.size() != 2 * kKeySize) return std::nullopt;
  Key k;
  for (size_t i = 0; i < kKeySize; i++) {
    int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // The digits before the bad one are already decoded, so the partial key is wiped before
      // returning.
      Wipe(k);
      return std::nullopt;
    }
    k[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return k;
}

base::Result<Config> ParseConfig(std::string_view text) {
  Config c;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a newline nl is npos, and substr then takes the rest, so the last line needs no
    // terminator.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return base::Fail("invalid configuration line " + base::Quote(line) + ": no \"=\"");
    }
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "private_key") {
      // Device settings must precede the peer, so an open peer means this line is out of order.
      if (c.peer) return base::Fail(LineError(key, "it must come before public_key"));
      auto k = ParseHexKey(value);
      // The reason leaves out the value, unlike the endpoint and prefix errors, because the value
      // here is key material.
      if (!k) return base::Fail(LineError(key, "not 64 hexadecimal digits"));
      c.private_key = *k;
      Wipe(*k);
    } else if (key == "public_key") {
      if (c.peer) return base::Fail(LineError(key, "only one peer is supported"));
      auto k = ParseHexKey(value);
      if (!k) return base::Fail(LineError(key, "not 64 hexadecimal digits"));
      // The peer is opened only once its key has parsed; the later keys test c.peer to know that a
      // public_key line came first.
      c.peer.emplace();
      c.peer->public_key = *k;
    } else if (key == "endpoint") {
      if (!c.peer) return base::Fail(LineError(key, "no public_key line before it"));
      auto e = ParseEndpoint(value);
      if (!e) {
        return base::Fail(LineError(
            key, base::Quote(value) + " is not a numeric IP address and port (an IPv6 address "
                                      "in square brackets)"));
      }
      c.peer->endpoint = *e;
    } else if (key == "persistent_keepalive_interval") {
      if (!c.peer) return base::Fail(LineError(key, "no public_key line before it"));
      auto v = ParseDecimal(value, 65535);
      if (!v) {
        return base::Fail(
            LineError(key, base::Quote(value) + " is not a number of seconds from 0 to 65535"));
      }
      c.peer->persistent_keepalive = static_cast<uint16_t>(*v);
    } else if (key == "allowed_ip") {
      if (!c.peer) return base::Fail(LineError(key, "no public_key line before it"));
      auto p = ParsePrefix(value);
      if (!p) {
        return base::Fail(LineError(key, base::Quote(value) + " is not one address prefix"));
      }
      bool seen = false;
      for (const auto& q : c.peer->allowed_ips) seen = seen || q == *p;
      if (!seen) c.peer->allowed_ips.push_back(*p);
    } else {
      return base::Fail(base::Error("unsupported configuration key " + base::Quote(key)));
    }
  }
  return c;
}

}  // namespace zorvan::tunnel::wg
