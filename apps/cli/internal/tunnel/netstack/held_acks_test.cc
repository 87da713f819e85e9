// Held acknowledgements: a download's are coalesced, and one that nothing
// follows still leaves promptly.
#include <gtest/gtest.h>

#include "tunnel/netstack/testing.h"

namespace zorvan::tunnel::netstack {
namespace {

using namespace std::chrono_literals;

// A download's acknowledgements leave at a fraction of the stack's usual one
// per two segments (each costs the far end a packet to decrypt), the window
// grows past 64 KiB, and every byte still arrives.
TEST_P(NetstackFamily, DownloadAcknowledgementsAreCoalesced) {
  const Family& f = GetParam();
  TunLink link(f.kernel_cidr, f.stack_addr);
  int port;
  int lfd = Listen(f.family, f.kernel_addr, &port);
  auto data = RandomBytes(16 << 20);
  std::thread source([&] {
    int c = accept(lfd, nullptr, nullptr);
    for (size_t off = 0; off < data.size();) {
      ssize_t n = write(c, data.data() + off, std::min<size_t>(data.size() - off, 1 << 16));
      if (n <= 0) break;
      off += n;
    }
    close(c);
  });
  auto conn = link.stack->DialTCP(base::Context::Background(),
                                  std::string(f.target_host) + ":" + std::to_string(port));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  const int acks_before = link.out_pure_acks;
  std::vector<uint8_t> got, buf(1 << 16);
  while (got.size() < data.size()) {
    auto n = (*conn)->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  source.join();
  EXPECT_TRUE(Sha(got) == Sha(data));
  const int acks = link.out_pure_acks - acks_before;
  const int segments = link.in_data_segments;
  EXPECT_GT(segments, 10000);
  EXPECT_LT(acks * 3, segments) << acks << " acknowledgements for " << segments << " segments";
  // On this short link the window needs no growth beyond its start, but it
  // is scaled: more than 16 bits carry.
  EXPECT_GE(link.out_max_window.load(), 256u << 10) << "the window never reached its start";
  (*conn)->Close();
  close(lfd);
}

// An acknowledgement held back for coalescing, or put off until a second
// segment, still leaves promptly when nothing follows it: the sender neither
// waits for the stack's 250 ms timer nor retransmits for want of it.
TEST_F(LinkedPair, HeldAcknowledgementLeavesPromptly) {
  std::vector<uint8_t> buf(1 << 16);
  for (int round = 0; round < 5; round++) {
    // An odd number of full segments leaves the last one unpaired.
    auto data = RandomBytes(3 * 1380);
    ASSERT_EQ(write(c, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    size_t got = 0;
    while (got < data.size()) {
      auto n = conn->Read(buf);
      ASSERT_TRUE(n.has_value() && *n > 0);
      got += *n;
    }
    auto t0 = std::chrono::steady_clock::now();
    int outq = -1;
    while (std::chrono::steady_clock::now() - t0 < 2s) {
      ioctl(c, TIOCOUTQ, &outq);
      if (outq == 0) break;
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(outq, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms) << "round " << round;
  }
}

}  // namespace
}  // namespace zorvan::tunnel::netstack
