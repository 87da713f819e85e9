// The acceptability test in front of the stack: packets screened on their
// own, segments judged against their connection, and both against a live
// connection whose far end is the kernel's TCP.
#include "tunnel/netstack/accept.h"

#include <gtest/gtest.h>

#include "tunnel/netstack/bytes.h"
#include "tunnel/netstack/stack_state.h"
#include "tunnel/netstack/testing.h"

namespace zorvan::tunnel::netstack {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

const uint8_t kFar4[4] = {10, 99, 0, 1};
const uint8_t kOur4[4] = {10, 99, 0, 2};
const uint8_t kFar6[16] = {0xfd, 0x99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kOur6[16] = {0xfd, 0x99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

uint16_t Checksum(std::span<const uint8_t> d) {
  uint32_t acc = 0;
  for (size_t i = 0; i < d.size(); i += 2) acc += (uint32_t{d[i]} << 8) | (i + 1 < d.size() ? d[i + 1] : 0);
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(~acc);
}

// A bare IP header from the far end (`to`: the destination) with `body`
// after it, its lengths and (IPv4) header checksum set.
std::vector<uint8_t> Ip(bool v6, uint8_t proto, std::span<const uint8_t> body, const uint8_t* to = nullptr) {
  std::vector<uint8_t> p(v6 ? 40 : 20);
  if (v6) {
    p[0] = 0x60;
    Store16(&p[4], static_cast<uint32_t>(body.size()));
    p[6] = proto;
    p[7] = 64;
    std::memcpy(&p[8], kFar6, 16);
    std::memcpy(&p[24], to != nullptr ? to : kOur6, 16);
  } else {
    p[0] = 0x45;
    Store16(&p[2], static_cast<uint32_t>(20 + body.size()));
    p[8] = 64;
    p[9] = proto;
    std::memcpy(&p[12], kFar4, 4);
    std::memcpy(&p[16], to != nullptr ? to : kOur4, 4);
    Store16(&p[10], Checksum({p.data(), 20}));
  }
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// A TCP segment from the far end's port 7 to `port` of the stack, lengths
// and checksums set.
struct Tcp {
  uint8_t flags = kAck;
  uint32_t seq = 1000;
  uint32_t ack = 5000;
  size_t payload = 0;
  std::vector<uint8_t> options = {};  // a multiple of 4 bytes
  uint16_t from = 7;
  uint16_t port = 40000;
  const uint8_t* to = nullptr;  // the stack's address if none
};
std::vector<uint8_t> TcpPacket(bool v6, const Tcp& t) {
  std::vector<uint8_t> tcp(20 + t.payload, 'x');
  Store16(&tcp[0], t.from);
  Store16(&tcp[2], t.port);
  Store32(&tcp[4], t.seq);
  Store32(&tcp[8], t.ack);
  tcp[12] = 0x50;
  tcp[13] = t.flags;
  Store16(&tcp[14], 0xffff);
  auto p = Ip(v6, IPPROTO_TCP, tcp, t.to);
  EXPECT_TRUE(AppendTcpOptions(p, v6 ? 40 : 20, t.options));  // sets lengths and checksums
  return p;
}

// An ICMP (IPv4) or ICMPv6 message of the given type and code, with its
// checksum set.
std::vector<uint8_t> Icmp(bool v6, uint8_t type, uint8_t code, const uint8_t* to = nullptr) {
  std::vector<uint8_t> m = {type, code, 0, 0, 0, 1, 0, 1, 'p', 'i', 'n', 'g'};
  if (v6) {
    std::vector<uint8_t> pseudo(kFar6, kFar6 + 16);
    pseudo.insert(pseudo.end(), to != nullptr ? to : kOur6, (to != nullptr ? to : kOur6) + 16);
    const uint8_t tail[8] = {0, 0, 0, static_cast<uint8_t>(m.size()), 0, 0, 0, IPPROTO_ICMPV6};
    pseudo.insert(pseudo.end(), tail, tail + 8);
    pseudo.insert(pseudo.end(), m.begin(), m.end());
    Store16(&m[2], Checksum(pseudo));
  } else {
    Store16(&m[2], Checksum(m));
  }
  return Ip(v6, v6 ? uint8_t{IPPROTO_ICMPV6} : uint8_t{IPPROTO_ICMP}, m, to);
}

// The packet with one byte changed; an IPv4 header keeps a checksum that
// holds unless the byte is part of it.
std::vector<uint8_t> Edited(std::vector<uint8_t> p, size_t at, uint8_t v) {
  p.at(at) = v;
  if ((p[0] >> 4) == 4 && at < 20 && at != 10 && at != 11) {
    Store16(&p[10], 0);
    Store16(&p[10], Checksum({p.data(), 20}));
  }
  return p;
}

std::string Name(std::optional<Drop> d) { return d ? "drop " + std::to_string(static_cast<int>(*d)) : "pass"; }

TEST(Accept, ScreensPacketsOnTheirOwn) {
  const std::vector<uint8_t> zeros(8, 0);
  auto tcp4 = TcpPacket(false, {.payload = 10});
  auto tcp6 = TcpPacket(true, {.payload = 10});
  auto padded = tcp4;
  padded.insert(padded.end(), 6, 0);  // bytes past the IP length, as a link may pad a packet
  auto short_tcp = TcpPacket(false, {});
  short_tcp[32] = 0x40;  // a TCP header of 16 bytes
  auto long_tcp = TcpPacket(false, {});
  long_tcp[32] = 0xf0;  // 60 bytes, more than the segment holds
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    std::optional<Drop> want;
  } cases[] = {
      {"TCP over IPv4", tcp4, std::nullopt},
      {"TCP over IPv6", tcp6, std::nullopt},
      {"padding past the IP length", padded, std::nullopt},
      {"options that hold", TcpPacket(false, {.options = {1, 3, 3, 7, 2, 4, 5, 0xb4, 4, 2, 0, 0}}), std::nullopt},
      {"bytes after the end of options", TcpPacket(false, {.options = {0, 9, 9, 9}}), std::nullopt},
      {"SACK blocks", TcpPacket(false, {.options = {1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2}}), std::nullopt},
      {"ICMP echo request", Icmp(false, 8, 0), std::nullopt},
      {"ICMPv6 echo request", Icmp(true, 128, 0), std::nullopt},
      {"TCP checksum", Edited(tcp4, 45, 'y'), Drop::kChecksum},
      {"TCP checksum over IPv6", Edited(tcp6, 65, 'y'), Drop::kChecksum},
      {"IPv4 header checksum", Edited(tcp4, 10, 0x12), Drop::kChecksum},
      {"ICMP checksum", Edited(Icmp(false, 8, 0), 30, 'q'), Drop::kChecksum},
      {"ICMPv6 checksum", Edited(Icmp(true, 128, 0), 50, 'q'), Drop::kChecksum},
      {"IPv4 length past the packet", Edited(tcp4, 3, 200), Drop::kMalformed},
      {"IPv4 header length under 20", Edited(tcp4, 0, 0x44), Drop::kMalformed},
      {"IPv6 length past the packet", Edited(tcp6, 5, 200), Drop::kMalformed},
      {"not IP", Edited(tcp4, 0, 0x55), Drop::kMalformed},
      {"TCP header under 20 bytes", short_tcp, Drop::kTcpHeader},
      {"TCP header past the segment", long_tcp, Drop::kTcpHeader},
      {"an option kind in the last byte", TcpPacket(false, {.options = {1, 1, 1, 2}}), Drop::kTcpOptions},
      {"an option of length 0", TcpPacket(false, {.options = {30, 0, 1, 1}}), Drop::kTcpOptions},
      {"an option past the header", TcpPacket(false, {.options = {1, 1, 30, 3}}), Drop::kTcpOptions},
      {"MSS of the wrong length", TcpPacket(false, {.options = {2, 3, 5, 1}}), Drop::kTcpOptions},
      {"window scale of the wrong length", TcpPacket(false, {.options = {3, 4, 7, 1}}), Drop::kTcpOptions},
      {"SACK block cut short", TcpPacket(false, {.options = {5, 9, 0, 0, 0, 1, 0, 0, 0, 2, 1, 1}}),
       Drop::kTcpOptions},
      {"IPv4 fragment (more to come)", Edited(Ip(false, IPPROTO_TCP, zeros), 6, 0x20), Drop::kFragment},
      {"IPv4 fragment (an offset)", Edited(Ip(false, IPPROTO_TCP, zeros), 7, 0x10), Drop::kFragment},
      {"IPv6 fragment", Ip(true, IPPROTO_FRAGMENT, zeros), Drop::kFragment},
      {"IPv6 hop-by-hop options", Ip(true, IPPROTO_HOPOPTS, zeros), Drop::kExtension},
      {"IPv6 routing header", Ip(true, IPPROTO_ROUTING, zeros), Drop::kExtension},
      {"IPv6 destination options", Ip(true, IPPROTO_DSTOPTS, zeros), Drop::kExtension},
      {"router advertisement", Icmp(true, 134, 0), Drop::kRouterAdvert},
      {"MLD report", Icmp(true, 131, 0), Drop::kMld},
      {"MLDv2 report", Icmp(true, 143, 0), Drop::kMld},
      {"UDP over IPv4", Ip(false, IPPROTO_UDP, zeros), Drop::kUdp},
      {"UDP over IPv6", Ip(true, IPPROTO_UDP, zeros), Drop::kUdp},
      {"GRE", Ip(false, IPPROTO_GRE, zeros), Drop::kProtocol},
      {"ICMP echo reply", Icmp(false, 0, 0), Drop::kIcmp},
      {"ICMP redirect", Icmp(false, 5, 1), Drop::kIcmp},
      {"neighbour solicitation", Icmp(true, 135, 0), Drop::kIcmp},
      {"ICMPv6 packet too big", Icmp(true, 2, 0), Drop::kIcmp},
      {"echo request to another address", Icmp(false, 8, 0, kFar4), Drop::kNotOurs},
      {"ICMPv6 echo request to another address", Icmp(true, 128, 0, kFar6), Drop::kNotOurs},
      {"TCP to another address", TcpPacket(false, {.to = kFar4}), Drop::kNotOurs},
      {"TCP to another address over IPv6", TcpPacket(true, {.to = kFar6}), Drop::kNotOurs},
  };
  for (const auto& c : cases) {
    const bool v6 = (c.packet[0] >> 4) == 6;
    const auto got = Screen(c.packet, v6 ? std::span<const uint8_t>(kOur6) : std::span<const uint8_t>(kOur4));
    EXPECT_EQ(Name(got.drop), Name(c.want)) << c.what;
    EXPECT_EQ(got.tcp.has_value(), !got.drop && c.packet[v6 ? 6 : 9] == IPPROTO_TCP) << c.what;
  }
  // What passes is parsed as the stack reads it.
  const auto got = Screen(TcpPacket(true, {.flags = kAck | kPsh, .seq = 77, .ack = 88, .payload = 10}), kOur6);
  ASSERT_TRUE(got.tcp.has_value());
  EXPECT_EQ(got.tcp->seq, 77u);
  EXPECT_EQ(got.tcp->ack, 88u);
  EXPECT_EQ(got.tcp->payload, 10u);
  EXPECT_EQ(got.tcp->remote_port, 40000);
}

TEST(Accept, JudgesSegmentsAgainstTheirConnection) {
  using Reply = Verdict::Reply;
  // 64 KiB of window from 1000; 4000 bytes in flight from 5000; the far
  // end announced at most 3000.
  const ConnView open{ConnView::State::kSynchronized, 1000, 1000 + 65536, 5000, 9000, 3000};
  ConnView closed = open;  // a zero window
  closed.rcv_edge = closed.rcv_nxt;
  ConnView wrapping = open;  // the window wraps around zero
  wrapping.rcv_nxt = 0xffffff00;
  wrapping.rcv_edge = wrapping.rcv_nxt + 65536;
  ConnView dialing = open;
  dialing.state = ConnView::State::kSynSent;
  ConnView finished = open;  // the far end sent its FIN
  finished.state = ConnView::State::kFinReceived;
  struct Case {
    const char* what;
    const ConnView& conn;
    uint8_t flags;
    uint32_t seq;
    uint32_t ack;
    size_t payload;
    std::optional<Drop> want;
    Reply reply;
  } cases[] = {
      {"data at the left edge", open, kAck, 1000, 9000, 1400, std::nullopt, Reply::kNone},
      {"data beyond a hole", open, kAck, 30000, 9000, 1400, std::nullopt, Reply::kNone},
      {"data reaching the right edge", open, kAck, 66536 - 1400, 9000, 1400, std::nullopt, Reply::kNone},
      {"data over the left edge", open, kAck, 900, 9000, 200, std::nullopt, Reply::kNone},
      {"a pure acknowledgement", open, kAck, 1000, 7000, 0, std::nullopt, Reply::kNone},
      {"a FIN", open, kAck | kFin, 1000, 9000, 0, std::nullopt, Reply::kNone},
      {"data across sequence zero", wrapping, kAck, 0xfffffff0, 9000, 100, std::nullopt, Reply::kNone},
      {"a resend of what was taken", open, kAck, 600, 9000, 400, Drop::kWindow, Reply::kAck},
      {"a keepalive", open, kAck, 999, 9000, 0, Drop::kWindow, Reply::kAck},
      {"a keepalive with a byte", open, kAck, 999, 9000, 1, Drop::kWindow, Reply::kAck},
      {"data at the right edge", open, kAck, 66536, 9000, 100, Drop::kWindow, Reply::kAck},
      {"data far beyond the window", open, kAck, 0x80000000, 9000, 100, Drop::kWindow, Reply::kAck},
      {"a probe of a zero window", closed, kAck, 1000, 9000, 1, std::nullopt, Reply::kNone},
      {"an acknowledgement in a zero window", closed, kAck, 1000, 9000, 0, std::nullopt, Reply::kNone},
      {"data past a zero window", closed, kAck, 1001, 9000, 1, Drop::kWindow, Reply::kAck},
      {"a reset at the left edge", open, kRst, 1000, 0, 0, std::nullopt, Reply::kNone},
      {"a reset at a zero window", closed, kRst | kAck, 1000, 9000, 0, std::nullopt, Reply::kNone},
      {"a reset in the window", open, kRst, 1001, 0, 0, Drop::kReset, Reply::kAck},
      {"a reset outside the window", open, kRst, 999, 0, 0, Drop::kWindow, Reply::kNone},
      {"a SYN", open, kSyn, 1000, 0, 0, Drop::kSyn, Reply::kAck},
      {"a SYN-ACK again", open, kSyn | kAck, 999, 9000, 0, Drop::kWindow, Reply::kAck},
      {"data without ACK", open, kPsh, 1000, 0, 10, Drop::kNoAck, Reply::kNone},
      {"an acknowledgement of all that was sent", open, kAck, 1000, 9000, 0, std::nullopt, Reply::kNone},
      {"an acknowledgement of more than was sent", open, kAck, 1000, 9001, 0, Drop::kAckRange, Reply::kAck},
      {"data acknowledging far more", open, kAck, 1000, 0x80001000, 100, Drop::kAckRange, Reply::kAck},
      {"an old acknowledgement within the window", open, kAck, 1000, 2000, 0, std::nullopt, Reply::kNone},
      {"an older acknowledgement", open, kAck, 1000, 1999, 0, Drop::kAckRange, Reply::kAck},
      {"the SYN-ACK of our SYN", dialing, kSyn | kAck, 1, 9000, 0, std::nullopt, Reply::kNone},
      {"a SYN-ACK of another SYN", dialing, kSyn | kAck, 1, 8000, 0, Drop::kAckRange, Reply::kReset},
      {"an acknowledgement before the SYN-ACK", dialing, kAck, 1, 9001, 0, Drop::kAckRange, Reply::kReset},
      {"a reset of the dial", dialing, kRst | kAck, 0, 123, 0, std::nullopt, Reply::kNone},
      {"an acknowledgement after the FIN", finished, kAck, 1000, 9000, 0, std::nullopt, Reply::kNone},
      {"the FIN again", finished, kAck | kFin, 999, 9000, 0, Drop::kWindow, Reply::kAck},
      {"data after the FIN", finished, kAck, 1000, 9000, 100, Drop::kWindow, Reply::kAck},
      {"a reset after the FIN", finished, kRst, 1000, 0, 0, std::nullopt, Reply::kNone},
  };
  for (const auto& c : cases) {
    Segment seg;
    seg.flags = c.flags;
    seg.has_ack = (c.flags & kAck) != 0;
    seg.seq = c.seq;
    seg.ack = c.ack;
    seg.payload = c.payload;
    const Verdict v = Judge(seg, c.conn);
    EXPECT_EQ(Name(v.drop), Name(c.want)) << c.what;
    EXPECT_EQ(v.reply, c.reply) << c.what;
  }
}

// Against a live connection: the stack's sequence numbers are read from what
// it sends, and segments forged from the far end's address are handed to it
// beside the kernel's own.
class AcceptPair : public LinkedPair {
 protected:
  void BeforeDial() override {
    link.DropOut([this](const TcpSummary& t) {
      if (t.dst_port != port) return false;
      std::lock_guard lk(mu);
      local_port = t.src_port;
      if (t.flags & kAck) rcv_nxt = t.ack;
      const uint32_t end = t.seq + static_cast<uint32_t>(t.payload) + ((t.flags & (kSyn | kFin)) ? 1 : 0);
      if (!sent_any || static_cast<int32_t>(end - snd_nxt) > 0) snd_nxt = end;
      sent_any = true;
      if (t.flags == kAck && t.payload == 0) {
        pure_acks++;
        last_pure_ack = t.ack;
      }
      return false;
    });
  }
  void TearDown() override {
    link.DropOut(nullptr);  // it reads this fixture, which goes first
    LinkedPair::TearDown();
  }

  // A segment from the far end's address and port to the connection.
  std::vector<uint8_t> Forge(uint8_t flags, uint32_t seq, uint32_t ack, size_t payload) {
    std::lock_guard lk(mu);
    return TcpPacket(false, {.flags = flags,
                             .seq = seq,
                             .ack = ack,
                             .payload = payload,
                             .from = static_cast<uint16_t>(port),
                             .port = local_port});
  }
  uint64_t Dropped(Drop why) {
    return link.stack->StateForTesting()->drops[static_cast<size_t>(why)].load();
  }
  // Data both ways, byte for byte.
  void ExpectAlive() {
    auto down = RandomBytes(100000);
    ASSERT_EQ(write(c, down.data(), down.size()), static_cast<ssize_t>(down.size()));
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(65536);
    while (got.size() < down.size()) {
      auto n = conn->Read(buf);
      ASSERT_TRUE(n.has_value() && *n > 0);
      got.insert(got.end(), buf.begin(), buf.begin() + *n);
    }
    EXPECT_TRUE(Sha(got) == Sha(down));
    auto up = RandomBytes(100000);
    ASSERT_TRUE(conn->Write(up).has_value());
    EXPECT_TRUE(Sha(ReadBytes(c, up.size())) == Sha(up));
  }
  void Settle() {
    // Whatever the stack holds back or answers leaves within a few ms.
    std::this_thread::sleep_for(50ms);
  }
  // From now on the kernel's own segments (a late resend, say) are lost on
  // the way, so that what the stack drops is only what a test forged.
  void QuietFar() {
    link.DropIn([](const TcpSummary&) { return true; });
    Settle();
  }

  std::mutex mu;
  uint16_t local_port = 0;
  uint32_t rcv_nxt = 0;
  uint32_t snd_nxt = 0;
  bool sent_any = false;
  int pure_acks = 0;
  uint32_t last_pure_ack = 0;
};

TEST_F(AcceptPair, ForgedSegmentsAreDroppedAndAnsweredWithinTheLimit) {
  ExpectAlive();
  QuietFar();
  const uint64_t window_drops = Dropped(Drop::kWindow);
  uint32_t nxt, una;
  {
    std::lock_guard lk(mu);
    nxt = rcv_nxt;
    una = snd_nxt;
  }
  // A resend of data taken already (its acknowledgement lost) gets one.
  int before = pure_acks;
  link.stack->Input(Forge(kAck, nxt - 1000, una, 1000));
  Settle();
  EXPECT_EQ(Dropped(Drop::kWindow), window_drops + 1);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(pure_acks, before + 1);
    EXPECT_EQ(last_pure_ack, nxt);
    before = pure_acks;
  }
  // A flood of acknowledgements of data never sent, and of data with a
  // wrong checksum or beyond the window: none taken, few answered.
  const auto t0 = std::chrono::steady_clock::now();
  auto bad = Forge(kAck, nxt + 100, una, 100);
  bad[50] ^= 0xff;
  for (int i = 0; i < 300; i++) {
    link.stack->Input(Forge(kAck, nxt, una + 1 + i, 0));
    link.stack->Input(Forge(kAck, nxt, una + 1 + i, 100));
    link.stack->Input(Forge(kAck, nxt + 0x40000000, una, 100));
    link.stack->Input(bad);
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  Settle();
  EXPECT_EQ(Dropped(Drop::kAckRange), 600u);
  EXPECT_EQ(Dropped(Drop::kWindow), window_drops + 301);
  EXPECT_EQ(Dropped(Drop::kChecksum), 300u);
  {
    std::lock_guard lk(mu);
    EXPECT_LE(pure_acks - before, 2 + took / AnswerLimit::kInterval) << "answers in " << took / 1ms << " ms";
    EXPECT_GE(pure_acks - before, 1);
  }
  link.DropIn(nullptr);
  ExpectAlive();
}

// Once both ends closed, the stack's end waits in TIME-WAIT: a flood into it
// is not answered in kind either, and nothing of it is taken.
TEST_F(AcceptPair, FloodAfterBothClosedIsAnsweredWithinTheLimit) {
  ExpectAlive();
  conn->Close();
  char byte;
  ASSERT_EQ(read(c, &byte, 1), 0);  // the stack's FIN
  close(c);
  c = -1;
  Settle();  // the kernel's FIN arrives
  QuietFar();
  const uint64_t window_drops = Dropped(Drop::kWindow);
  uint32_t nxt, una;
  int before;
  {
    std::lock_guard lk(mu);
    nxt = rcv_nxt;  // past the kernel's FIN
    una = snd_nxt;
    before = pure_acks;
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; i++) link.stack->Input(Forge(kAck | kPsh, nxt, una, 100));
  const auto took = std::chrono::steady_clock::now() - t0;
  Settle();
  EXPECT_EQ(Dropped(Drop::kWindow), window_drops + 300);
  std::lock_guard lk(mu);
  EXPECT_LE(pure_acks - before, 2 + took / AnswerLimit::kInterval) << "answers in " << took / 1ms << " ms";
  EXPECT_GE(pure_acks - before, 1);
  EXPECT_EQ(last_pure_ack, nxt);
}

// The kernel's keepalive probes (a byte below what was acknowledged) are
// answered: without an answer the kernel gives the connection up after its
// two probes.
TEST_F(AcceptPair, KeepaliveProbesAreAnswered) {
  const int one = 1, idle = 1, count = 2;
  ASSERT_EQ(setsockopt(c, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one), 0);
  ASSERT_EQ(setsockopt(c, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle), 0);
  ASSERT_EQ(setsockopt(c, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle), 0);
  ASSERT_EQ(setsockopt(c, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count), 0);
  std::this_thread::sleep_for(4s);
  EXPECT_GE(Dropped(Drop::kWindow), 2u);
  int err = 0;
  socklen_t len = sizeof err;
  ASSERT_EQ(getsockopt(c, SOL_SOCKET, SO_ERROR, &err, &len), 0);
  EXPECT_EQ(err, 0) << strerror(err);
  ExpectAlive();
}

}  // namespace
}  // namespace zorvan::tunnel::netstack
