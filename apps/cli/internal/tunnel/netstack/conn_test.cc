// A connection's windows and send buffer: a slow reader holds the sender
// back, small segments still fill the buffer, and a far end without window
// scaling gets unscaled windows.
#include <gtest/gtest.h>

#include "tunnel/netstack/testing.h"

namespace zorvan::tunnel::netstack {
namespace {

using namespace std::chrono_literals;

// window waits in this process, however much the far end has to send.
TEST(Netstack, SlowReaderSlowsTheSender) {
  TunLink link("10.99.0.1/24", "10.99.0.2");
  int port;
  int lfd = Listen(AF_INET, "10.99.0.1", &port);
  const size_t total = 16 << 20;
  auto data = RandomBytes(total);
  std::atomic<size_t> accepted{0};
  std::thread source([&] {
    int c = accept(lfd, nullptr, nullptr);
    int small = 32 << 10;
    setsockopt(c, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    size_t off = 0;
    while (off < total) {
      ssize_t n = write(c, data.data() + off, std::min<size_t>(total - off, 16384));
      if (n <= 0) break;
      off += n;
      accepted = off;
    }
    close(c);
  });
  auto conn = link.stack->DialTCP(base::Context::Background(), "10.99.0.1:" + std::to_string(port));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  std::this_thread::sleep_for(700ms);
  size_t stalled = accepted.load();
  std::this_thread::sleep_for(300ms);
  // Our window (512 KiB) plus the kernel's send buffer, and nothing like the 16 MiB.
  EXPECT_LT(stalled, 1u << 20);
  EXPECT_EQ(accepted.load(), stalled) << "the sender kept going while nobody read";

  std::vector<uint8_t> got, buf(1 << 16);
  while (got.size() < total) {
    auto n = (*conn)->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  EXPECT_TRUE(Sha(got) == Sha(data));
  source.join();
  close(lfd);
}


// A far end that takes only small segments (here 200 bytes) still gets a
// whole upload: a writer waiting for room is woken however the room comes.
class SmallSegmentPair : public LinkedPair {
  void BeforeDial() override {
    int small = 200;
    ASSERT_EQ(setsockopt(lfd, IPPROTO_TCP, TCP_MAXSEG, &small, sizeof small), 0) << strerror(errno);
  }
};

TEST_F(SmallSegmentPair, StillCarryAnUpload) {
  auto data = RandomBytes(1 << 20);
  std::thread writer([&] { EXPECT_TRUE(conn->Write(data).has_value()); });
  std::vector<uint8_t> got(data.size());
  size_t n = 0;
  pollfd pfd{c, POLLIN, 0};
  while (n < got.size() && poll(&pfd, 1, 10000) > 0) {
    ssize_t r = read(c, got.data() + n, got.size() - n);
    if (r <= 0) break;
    n += r;
  }
  EXPECT_EQ(n, data.size());
  EXPECT_TRUE(Sha(got) == Sha(data));
  conn->Close();  // ends a writer that is still stuck
  writer.join();
}

// A far end that does not scale windows gets unscaled ones (not shifted by
// the scale our SYN offered), and the data still flows.
class UnscaledPair : public LinkedPair {
  void BeforeDial() override { ASSERT_EQ(std::system("sysctl -qw net.ipv4.tcp_window_scaling=0"), 0); }
  void TearDown() override {
    LinkedPair::TearDown();
    (void)!std::system("sysctl -qw net.ipv4.tcp_window_scaling=1");
  }
};

TEST_F(UnscaledPair, FarEndGetsUnscaledWindows) {
  auto data = RandomBytes(4 << 20);
  std::thread source([&] {
    for (size_t off = 0; off < data.size();) {
      ssize_t n = write(c, data.data() + off, data.size() - off);
      if (n <= 0) break;
      off += n;
    }
  });
  std::vector<uint8_t> got, buf(1 << 16);
  while (got.size() < data.size()) {
    auto n = conn->Read(buf);
    ASSERT_TRUE(n.has_value() && *n > 0);
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  source.join();
  EXPECT_TRUE(Sha(got) == Sha(data));
  EXPECT_GT(link.out_max_raw_window.load(), 32768u);
}

}  // namespace
}  // namespace zorvan::tunnel::netstack
