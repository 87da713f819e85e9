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

}  // namespace
}  // namespace zorvan::tunnel::netstack
