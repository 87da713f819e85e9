// Selective-acknowledgement recovery both ways against the kernel.
#include <gtest/gtest.h>

#include "tunnel/netstack/testing.h"

namespace zorvan::tunnel::netstack {
namespace {

using namespace std::chrono_literals;

// Scattered losses, each way, are repaired from selective acknowledgements:
// what was lost is sent again, and next to nothing that arrived.
TEST_P(NetstackFamily, BurstLossIsRepairedFromSelectiveAcks) {
  const Family& f = GetParam();
  TunLink link(f.kernel_cidr, f.stack_addr);
  int port;
  int lfd = Listen(f.family, f.kernel_addr, &port);
  auto conn = link.stack->DialTCP(base::Context::Background(),
                                  std::string(f.target_host) + ":" + std::to_string(port));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  int c = accept(lfd, nullptr, nullptr);
  ASSERT_GE(c, 0);
  EXPECT_TRUE(InfoOf(c).tcpi_options & TCPI_OPT_SACK) << "the kernel did not agree to selective acknowledgements";
  constexpr int kFirst = 600, kLost = 20;

  // Upload: every other segment from the 601st is lost once, 20 in all,
  // when the window has grown. Each gap is followed by a segment that
  // arrived, so without selective acknowledgements a sender learns of one gap
  // per round trip, or sends everything again.
  const auto every_other = [](int n) { return n > kFirst && n <= kFirst + 2 * kLost && (n - kFirst) % 2 == 1; };
  std::mutex mu;
  int sent = 0, resent = 0;
  ResendSpotter spot;
  link.DropOut([&](const TcpSummary& t) {
    if (t.payload == 0) return false;
    std::lock_guard lk(mu);
    if (spot.SentAgain(t)) {
      resent++;
      return false;
    }
    return every_other(++sent);
  });
  auto up = RandomBytes(2 << 20);
  std::thread writer([&] { EXPECT_TRUE((*conn)->Write(up).has_value()); });
  EXPECT_TRUE(Sha(ReadBytes(c, up.size())) == Sha(up));
  writer.join();
  link.DropOut(nullptr);
  {
    std::lock_guard lk(mu);
    EXPECT_GE(resent, kLost);
    // Each lost segment once; a busy machine may add a few, and a sender
    // without selective acknowledgements sends about twice as many.
    EXPECT_LT(resent, 2 * kLost) << "sent again much more than was lost";
  }

  // Download: the same, and the kernel learns from our acknowledgements what
  // to resend.
  std::atomic<int> arrived{0};
  link.DropIn([&](const TcpSummary& t) { return t.payload > 0 && every_other(++arrived); });
  const auto before = InfoOf(c);
  auto down = RandomBytes(2 << 20);
  std::thread source([&] { EXPECT_EQ(write(c, down.data(), down.size()), static_cast<ssize_t>(down.size())); });
  std::vector<uint8_t> got, buf(1 << 16);
  while (got.size() < down.size()) {
    auto n = (*conn)->Read(buf);
    ASSERT_TRUE(n.has_value() && *n > 0);
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  source.join();
  EXPECT_TRUE(Sha(got) == Sha(down));
  EXPECT_GT(link.out_sack_acks.load(), 0);
  const auto retrans = InfoOf(c).tcpi_total_retrans - before.tcpi_total_retrans;
  EXPECT_GE(retrans, static_cast<unsigned>(kLost));
  EXPECT_LT(retrans, static_cast<unsigned>(2 * kLost)) << "the kernel resent much more than was lost";
  (*conn)->Close();
  close(c);
  close(lfd);
}

// A connection whose acknowledgements take 100 ms to come back.
class SlowPair : public LinkedPair {
 protected:
  void BeforeDial() override { link.DelayIn(100ms); }
};

// An acknowledgement from 10.99.0.<from>, port sport, to the stack's
// address and port dport, with the given options (a multiple of 4 bytes) and
// its lengths and checksums set.
std::vector<uint8_t> ForgedAck(uint8_t from, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack,
                               uint16_t window, std::span<const uint8_t> options) {
  const auto b = [](uint32_t v, int shift) { return static_cast<uint8_t>(v >> shift); };
  std::vector<uint8_t> p = {0x45, 0, 0, 40, 0, 0, 0, 0, 64, IPPROTO_TCP, 0, 0, 10, 99, 0, from, 10, 99, 0, 2,
                            b(sport, 8), b(sport, 0), b(dport, 8), b(dport, 0), b(seq, 24), b(seq, 16), b(seq, 8),
                            b(seq, 0), b(ack, 24), b(ack, 16), b(ack, 8), b(ack, 0), 0x50, 0x10, b(window, 8),
                            b(window, 0), 0, 0, 0, 0};
  EXPECT_TRUE(AppendTcpOptions(p, 20, options));
  return p;
}

// What the stack sends on a link: where its new data began and reaches, from
// which port, and how many segments went again.
struct FlightWatch {
  std::mutex mu;
  std::optional<uint32_t> first;
  uint32_t high = 0;
  uint16_t local_port = 0;
  int resent = 0;
  ResendSpotter spot;

  TunLink& link;

  explicit FlightWatch(TunLink& l) : link(l) {
    link.DropOut([this](const TcpSummary& t) {
      if (t.payload == 0) return false;
      std::lock_guard lk(mu);
      if (spot.SentAgain(t)) {
        resent++;
      } else {
        if (!first) {
          first = t.seq;
          local_port = t.src_port;
        }
        high = t.seq + static_cast<uint32_t>(t.payload);
      }
      return false;
    });
  }
  ~FlightWatch() { link.DropOut(nullptr); }
};

// A segment from another address of the tunnel that happens to carry a
// connection's ports is not from its far end: lwIP does not take it for the
// connection, and neither does recovery. Here it reports most of a fresh
// flight beyond its first segment, which from the far end would start a
// recovery that sends that segment again at once.
TEST_F(SlowPair, ReportsFromAnotherAddressWithTheSamePortsAreNotTaken) {
  constexpr uint32_t kSeg = 1380;
  Warm();
  FlightWatch out(link);
  const auto data = RandomBytes(64 * kSeg);
  ASSERT_TRUE(conn->Write(data).has_value());
  std::vector<uint8_t> forged;
  for (auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;) {
    {
      std::lock_guard lk(out.mu);
      if (out.first && out.high - *out.first >= 12 * kSeg) {
        // From 10.99.0.3, the far end's port, to the connection's.
        const SeqRange beyond[] = {{*out.first + kSeg, *out.first + 12 * kSeg}};
        forged = ForgedAck(3, port, out.local_port, 1, *out.first, 0xffff, SackOption(beyond));
        break;
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(forged.empty()) << "the upload never had 12 segments in flight";
  link.stack->Input(forged);
  // Well within the round trip, and the retransmission timer's wait: only
  // the report could have anything sent again.
  std::this_thread::sleep_for(30ms);
  {
    std::lock_guard lk(out.mu);
    EXPECT_EQ(out.resent, 0) << "a report from another address started a recovery";
  }
  link.DropOut(nullptr);
  EXPECT_TRUE(ReadFull(c, data.size()));
}

// After the finer timer's wait ran out and the first unacknowledged segment
// alone was sent again, the acknowledgements that follow decide whether the
// flight was lost. One that only updates the window (the far end's reader
// took data) tells nothing of the flight and does not make the whole flight
// go again; a duplicate does.
TEST_F(SlowPair, AWindowUpdateAfterATimeOutDoesNotSendTheFlightAgain) {
  constexpr uint32_t kSeg = 1380;
  Warm();
  // The acknowledgements of the warm-up take 100 ms to arrive.
  std::this_thread::sleep_for(300ms);
  FlightWatch out(link);
  std::optional<uint32_t> far_seq;
  // Nothing the far end sends arrives: the flight is never acknowledged, and
  // the finer timer's wait runs out.
  link.DropIn([&](const TcpSummary& t) {
    std::lock_guard lk(out.mu);
    far_seq = t.seq;
    return true;
  });
  const auto data = RandomBytes(32 * kSeg);
  ASSERT_TRUE(conn->Write(data).has_value());
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lk(out.mu);
      if (out.resent > 0) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::vector<uint8_t> update;
  {
    std::lock_guard lk(out.mu);
    ASSERT_EQ(out.resent, 1) << "the first segment alone was not sent again";
    ASSERT_TRUE(out.first && far_seq);
    // From the far end: what it sends next, the acknowledgement of what
    // came before the flight, and a window it did not announce before.
    const uint8_t nops[] = {1, 1, 1, 1};
    update = ForgedAck(1, port, out.local_port, *far_seq, *out.first, 0x1234, nops);
  }
  link.stack->Input(update);
  // Well within the retransmission timer's wait: only the update could
  // have the flight sent again.
  std::this_thread::sleep_for(30ms);
  {
    std::lock_guard lk(out.mu);
    EXPECT_EQ(out.resent, 1) << "a window update sent the flight again";
  }
  // The same again is a duplicate: the flight was lost, and goes again.
  link.stack->Input(update);
  std::this_thread::sleep_for(30ms);
  {
    std::lock_guard lk(out.mu);
    EXPECT_GE(out.resent, 2) << "a duplicate acknowledgement did not send the flight again";
  }
  link.DropIn(nullptr);
  link.DropOut(nullptr);
  EXPECT_TRUE(ReadFull(c, data.size()));
}

}  // namespace
}  // namespace zorvan::tunnel::netstack
