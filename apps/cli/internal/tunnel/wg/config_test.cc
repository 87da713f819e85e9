// The configuration text: what is accepted, what is refused with which
// error, and what the device reports back.
#include "tunnel/wg/config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "tunnel/wg/testing.h"

namespace zorvan::tunnel::wg {
namespace {

// Feeds whole configuration texts to ParseConfig, then checks prefixes and packet headers
// directly. Text builds a complete five-line configuration around three variable values, so a
// refused case differs from a good one in a single field. The tables pair each input with the
// expected endpoint text, a fragment of the error, or a yes or no. The two key constants are
// shared by the cases and have the 64 digits that ParseHexKey demands.
const std::string kPriv(64, 'a');
// Upper and lower case digits are mixed on purpose, so a single key exercises both ranges of
// HexValue.
const std::string kPub = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";

// The line order is part of the fixture: private_key has to come before public_key, and the three
// peer settings after it. The values go in unescaped, so a newline in an argument would start
// another line.
std::string Text(const std::string& endpoint, const std::string& keepalive,
                 const std::string& allowed) {
  return "private_key=" + kPriv + "\npublic_key=" + kPub + "\nendpoint=" + endpoint +
         "\npersistent_keepalive_interval=" + keepalive + "\nallowed_ip=" + allowed + "\n";
}

TEST(ConfigTest, TheFiveLines) {
  auto c = ParseConfig(Text("192.0.2.1:51820", "25", "10.77.0.1/32"));
  ASSERT_TRUE(c) << c.error().message();
  // Both optionals are checked before the lines below dereference them.
  ASSERT_TRUE(c->private_key && c->peer);
  EXPECT_EQ((*c->private_key)[0], 0xaa);
  EXPECT_EQ(c->peer->public_key[0], 0x01);
  // Byte 8 comes from digits 16 and 17 of kPub, the upper-case "AB", so this covers upper-case
  // decoding; byte 0 comes from "01".
  EXPECT_EQ(c->peer->public_key[8], 0xab);
  EXPECT_EQ(c->peer->endpoint->ToString(), "192.0.2.1:51820");
  EXPECT_EQ(c->peer->persistent_keepalive, 25);
  ASSERT_EQ(c->peer->allowed_ips.size(), 1u);
  EXPECT_EQ(c->peer->allowed_ips[0].bits, 32);
}

// Covers the ends of the ranges: keepalive 0 and 65535, ports 1 and 65535, a /0 prefix, and a
// prefix written with host bits set.
TEST(ConfigTest, AcceptedValues) {
  struct Case {
    std::string endpoint, keepalive, allowed, endpoint_text;
  };
  for (const auto& c : std::vector<Case>{
           {"[2001:db8::1]:443", "0", "fd00::/8", "[2001:db8::1]:443"},
           {"[::ffff:192.0.2.1]:1", "65535", "0.0.0.0/0", "[::ffff:192.0.2.1]:1"},
           {"10.0.0.1:65535", "1", "10.1.2.3/24", "10.0.0.1:65535"},
       }) {
    auto r = ParseConfig(Text(c.endpoint, c.keepalive, c.allowed));
    ASSERT_TRUE(r) << c.endpoint << " " << c.keepalive << " " << c.allowed << ": "
                   << r.error().message();
    // The parsed endpoint is printed again and compared, so the address, port and brackets must
    // survive the round trip.
    EXPECT_EQ(r->peer->endpoint->ToString(), c.endpoint_text);
  }
}

// Where a fragment is just the key's name, the case proves which line was refused; longer
// fragments also pin the reason. Most cases start from Text and spoil one value, while the later
// ones are short texts that test key length, line order and unsupported keys.
TEST(ConfigTest, RefusedValues) {
  struct Case {
    std::string text, error_has;
  };
  // A valid endpoint lets parsing go past that line, so the keepalive and prefix cases fail on
  // their own value.
  const std::string good_ep = "192.0.2.1:51820";
  const std::vector<Case> cases = {
      {Text("hub.example:51820", "25", "10.0.0.1/32"), "\"hub.example:51820\" is not a numeric IP"},
      {Text("localhost:51820", "25", "10.0.0.1/32"), "endpoint"},
      {Text("2001:db8::1:51820", "25", "10.0.0.1/32"), "endpoint"},
      {Text("[fe80::1%eth0]:51820", "25", "10.0.0.1/32"), "endpoint"},
      {Text("192.0.2.1", "25", "10.0.0.1/32"), "endpoint"},
      {Text("192.0.2.1:", "25", "10.0.0.1/32"), "endpoint"},
      {Text("192.0.2.1:0", "25", "10.0.0.1/32"), "endpoint"},
      {Text("192.0.2.1:65536", "25", "10.0.0.1/32"), "endpoint"},
      {Text("192.0.2.1:-1", "25", "10.0.0.1/32"), "endpoint"},
      {Text("192.0.2.256:1", "25", "10.0.0.1/32"), "endpoint"},
      {Text(" 192.0.2.1:1", "25", "10.0.0.1/32"), "endpoint"},
      {Text(good_ep, "65536", "10.0.0.1/32"), "\"65536\" is not a number of seconds from 0 to 65535"},
      {Text(good_ep, "-1", "10.0.0.1/32"), "persistent_keepalive_interval"},
      {Text(good_ep, "", "10.0.0.1/32"), "persistent_keepalive_interval"},
      {Text(good_ep, "99999999999", "10.0.0.1/32"), "persistent_keepalive_interval"},
      {Text(good_ep, "+5", "10.0.0.1/32"), "persistent_keepalive_interval"},
      {Text(good_ep, "25", "10.0.0.1/32,10.0.0.2/32"), "is not one address prefix"},
      {Text(good_ep, "25", "10.0.0.1/32, 10.0.0.2/32"), "allowed_ip"},
      {Text(good_ep, "25", "10.0.0.1/32 10.0.0.2/32"), "allowed_ip"},
      {Text(good_ep, "25", "10.0.0.1"), "allowed_ip"},
      {Text(good_ep, "25", "10.0.0.1/33"), "allowed_ip"},
      {Text(good_ep, "25", "fd00::/129"), "allowed_ip"},
      {Text(good_ep, "25", ""), "allowed_ip"},
      {"private_key=" + kPriv.substr(1) + "\n", "private_key in the configuration: not 64 hexadecimal"},
      {"private_key=" + kPriv + "0\n", "private_key"},
      {"private_key=" + std::string(63, 'a') + "g\n", "private_key"},
      {"public_key=" + std::string(64, 'z') + "\n", "public_key"},
      {"public_key=" + kPub + "\npublic_key=" + kPub + "\n", "only one peer"},
      {"endpoint=" + good_ep + "\n", "no public_key line before it"},
      {"allowed_ip=10.0.0.1/32\n", "no public_key line before it"},
      {"public_key=" + kPub + "\nprivate_key=" + kPriv + "\n", "before public_key"},
      {"listen_port=51820\n", "unsupported configuration key \"listen_port\""},
      {"public_key=" + kPub + "\npreshared_key=" + kPriv + "\n", "unsupported configuration key"},
      {"replace_peers=true\n", "unsupported"},
      {"protocol_version=1\n", "unsupported"},
      {"private_key\n", "no \"=\""},
  };
  for (const auto& c : cases) {
    auto r = ParseConfig(c.text);
    // An assertion rather than an expectation, since the checks below read the error, which exists
    // only on failure.
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.error_has), std::string::npos)
        << r.error().message() << " for " << c.text;
    // No key's value ever shows in an error.
    EXPECT_EQ(r.error().message().find(std::string(63, 'a')), std::string::npos);
  }
}

// The /9 rows sit on either side of a boundary inside a byte, the /32 and /128 rows need every bit
// to match, and the /0 rows show that an empty prefix still tests the family.
TEST(ConfigTest, PrefixContains) {
  struct Case {
    const char* prefix;
    const char* ip;
    bool inside;
  };
  for (const auto& c : std::vector<Case>{
           {"10.77.0.1/32", "10.77.0.1", true},
           {"10.77.0.1/32", "10.77.0.2", false},
           {"10.77.0.9/24", "10.77.0.200", true},
           {"10.77.0.0/24", "10.77.1.1", false},
           {"10.0.0.0/9", "10.127.255.255", true},
           {"10.0.0.0/9", "10.128.0.0", false},
           {"0.0.0.0/0", "203.0.113.7", true},
           {"0.0.0.0/0", "::1", false},
           {"fd00::/8", "fd12::1", true},
           {"fd00::/8", "fe80::1", false},
           {"2001:db8::1/128", "2001:db8::1", true},
           {"2001:db8::1/128", "2001:db8::2", false},
       }) {
    auto p = ParsePrefix(c.prefix);
    ASSERT_TRUE(p) << c.prefix;
    // Sixteen bytes hold either family; for IPv4 inet_pton fills the first four, and Contains
    // reads no more than those.
    uint8_t ip[16];
    int family = std::string(c.ip).find(':') != std::string::npos ? AF_INET6 : AF_INET;
    ASSERT_EQ(inet_pton(family, c.ip, ip), 1);
    EXPECT_EQ(p->Contains(family, ip), c.inside) << c.prefix << " " << c.ip;
  }
}

// Each variant changes one thing about a valid packet, so a wrong length can be traced to a single
// check in PacketLength.
TEST(ConfigTest, PacketLengthAndAddresses) {
  auto p = testing::Ipv4Packet("10.0.0.1", "10.0.0.2", testing::Payload(30, 1));
  auto padded = p;
  // The 14 trailing bytes stand for padding; the length must come from the header and not from the
  // buffer.
  padded.resize(p.size() + 14);
  EXPECT_EQ(PacketLength(padded), p.size());
  auto src = PacketSource(p);
  ASSERT_TRUE(src);
  EXPECT_EQ(src->family, AF_INET);
  EXPECT_EQ(src->ip[3], 1);
  EXPECT_EQ(PacketDestination(p)->ip[3], 2);
  auto truncated = p;
  // One byte short, the header claims more than the buffer holds, which has to give 0.
  truncated.resize(p.size() - 1);
  EXPECT_EQ(PacketLength(truncated), 0u);
  auto bad_ihl = p;
  // 0x44 keeps version 4 but sets a header length of 4 words, one below the minimum.
  bad_ihl[0] = 0x44;
  EXPECT_EQ(PacketLength(bad_ihl), 0u);
  std::vector<uint8_t> v6(48);
  v6[0] = 0x60;
  // A payload length of 8 plus the 40-byte header fills the 48-byte buffer exactly; 9 asks for 49
  // and is refused.
  v6[5] = 8;
  EXPECT_EQ(PacketLength(v6), 48u);
  v6[5] = 9;
  EXPECT_EQ(PacketLength(v6), 0u);
  EXPECT_EQ(PacketLength(std::vector<uint8_t>{0x50, 0, 0, 0}), 0u);
}

}  // namespace
}  // namespace zorvan::tunnel::wg
