// The stack against the kernel's own TCP (see testing.h): data both ways over
// IPv4 and IPv6, dialling and its failures, and closing the interface.
#include <gtest/gtest.h>

#include <future>

#include "tunnel/netstack/testing.h"

namespace zorvan::tunnel::netstack {
namespace {

using namespace std::chrono_literals;

// 8 MiB each way through a kernel echo server, written and read on threads of
// their own.
void EchoKeepsEveryByte(const Family& f, bool input_runs) {
  TunLink link(f.kernel_cidr, f.stack_addr);
  link.input_runs = input_runs;
  int port;
  int lfd = Listen(f.family, f.kernel_addr, &port);
  std::thread echo([&] {
    int c = accept(lfd, nullptr, nullptr);
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      ssize_t n = read(c, buf.data(), buf.size());
      if (n <= 0) break;
      if (write(c, buf.data(), n) != n) break;
    }
    close(c);
  });
  auto conn = link.stack->DialTCP(base::Context::Background(),
                                  std::string(f.target_host) + ":" + std::to_string(port));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto data = RandomBytes(8 << 20);
  std::vector<uint8_t> got;
  std::thread reader([&] {
    std::vector<uint8_t> buf(100000);
    while (got.size() < data.size()) {
      auto n = (*conn)->Read(buf);
      if (!n || *n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + *n);
    }
  });
  // Odd write sizes cross segment and buffer boundaries.
  for (size_t off = 0; off < data.size();) {
    size_t n = std::min<size_t>(data.size() - off, 70001);
    ASSERT_TRUE((*conn)->Write({data.data() + off, n}).has_value());
    off += n;
  }
  reader.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(Sha(got) == Sha(data));
  (*conn)->Close();
  echo.join();
  close(lfd);
}

// Over IPv4 and IPv6.
TEST_P(NetstackFamily, EchoRoundTripKeepsEveryByte) { EchoKeepsEveryByte(GetParam(), false); }

// The same while the input comes in runs that hold the stack's lock, which
// the reader and the writer take turns with.
TEST_P(NetstackFamily, EchoRoundTripInRunsOfInputKeepsEveryByte) { EchoKeepsEveryByte(GetParam(), true); }

INSTANTIATE_TEST_SUITE_P(
    Families, NetstackFamily,
    ::testing::Values(Family{"v4", AF_INET, "10.99.0.1/24", "10.99.0.1", "10.99.0.2", "10.99.0.1"},
                      Family{"v6", AF_INET6, "fd99::1/64", "fd99::1", "fd99::2", "[fd99::1]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Netstack, ARunOfInputHoldsTheStackUntilItEnds) {
  auto ns = Netstack::Create("10.98.0.2", {}, 1420);
  ASSERT_TRUE(ns.has_value());
  Netstack& stack = **ns;
  stack.BatchInput(true);
  // On the run's own thread the stack stays usable (its lock is the run's)...
  (void)stack.Memory();
  // ...while another thread waits for the run to end.
  std::atomic<bool> done{false};
  std::thread other([&] {
    (void)stack.Memory();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);
  stack.BatchInput(false);
  other.join();
  EXPECT_TRUE(done);
  // A run that was not begun ends as nothing.
  stack.BatchInput(false);
  (void)stack.Memory();
  stack.Close();
}

TEST(Netstack, RefusedPortFailsAtOnce) {
  TunLink link("10.99.0.1/24", "10.99.0.2");
  int port;
  int lfd = Listen(AF_INET, "10.99.0.1", &port);
  close(lfd);  // nothing listens there now
  auto t0 = std::chrono::steady_clock::now();
  auto conn = link.stack->DialTCP(base::Context::Background(), "10.99.0.1:" + std::to_string(port));
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(), "dial tcp 10.99.0.1:" + std::to_string(port) + ": connection refused");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(Netstack, DialEndsWhenTheContextEnds) {
  TunLink link("10.99.0.1/24", "10.99.0.2");
  // Nobody has 10.99.0.9: the SYN goes unanswered.
  auto ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto conn = link.stack->DialTCP(ctx, "10.99.0.9:22");
  auto took = std::chrono::steady_clock::now() - t0;
  canceller.join();
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(), "dial tcp 10.99.0.9:22: context canceled");
  EXPECT_TRUE(conn.error().Is<base::Canceled>());
  EXPECT_LT(took, 1500ms);
  EXPECT_GE(took, 150ms);

  auto expired = link.stack->DialTCP(base::Context::Background().WithTimeout(300ms), "10.99.0.9:22");
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().message(), "dial tcp 10.99.0.9:22: context deadline exceeded");
}

TEST(Netstack, BadTargets) {
  TunLink link("10.99.0.1/24", "10.99.0.2");
  struct Case {
    const char* target;
    const char* want;
  } cases[] = {
      {"10.99.0.1", "address 10.99.0.1: missing port in address"},
      {"10.99.0.1:99999", "address 10.99.0.1:99999: invalid port"},
      {"10.99.0.1:x", "address 10.99.0.1:x: invalid port"},
      {"fd99::1:22", "address fd99::1:22: too many colons in address"},
      {"host.example:22", "dial tcp host.example:22: host names are not resolved through the tunnel"},
  };
  for (const auto& c : cases) {
    auto conn = link.stack->DialTCP(base::Context::Background(), c.target);
    ASSERT_FALSE(conn.has_value()) << c.target;
    EXPECT_EQ(conn.error().message(), c.want);
  }
}

// A reader that does not read holds the sender back: no more than about a

// Closing the interface ends a blocked reader and a blocked writer, and the
// far end sees the connection go.
TEST(Netstack, CloseEndsConnections) {
  TunLink link("10.99.0.1/24", "10.99.0.2");
  int port;
  int lfd = Listen(AF_INET, "10.99.0.1", &port);
  std::atomic<bool> far_end_saw_close{false};
  std::thread sink([&] {
    int c = accept(lfd, nullptr, nullptr);
    // Never reads: the writer below fills the window and blocks.
    pollfd pfd{c, POLLRDHUP, 0};
    std::this_thread::sleep_for(300ms);
    // After the close, reading what is left ends in EOF or a reset.
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      if (poll(&pfd, 1, 5000) <= 0) break;
      ssize_t n = read(c, buf.data(), buf.size());
      if (n <= 0) {
        far_end_saw_close = true;
        break;
      }
    }
    close(c);
  });
  auto a = link.stack->DialTCP(base::Context::Background(), "10.99.0.1:" + std::to_string(port));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  std::atomic<bool> read_ended{false}, write_ended{false};
  std::thread reader([&] {
    std::vector<uint8_t> buf(100);
    auto n = (*a)->Read(buf);
    EXPECT_FALSE(n.has_value());
    read_ended = true;
  });
  std::thread writer([&] {
    auto big = RandomBytes(8 << 20);
    auto st = (*a)->Write(big);
    EXPECT_FALSE(st.has_value());
    write_ended = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(read_ended);
  EXPECT_FALSE(write_ended);
  link.stack->Close();
  reader.join();
  writer.join();
  sink.join();
  EXPECT_TRUE(far_end_saw_close);
  auto again = link.stack->DialTCP(base::Context::Background(), "10.99.0.1:" + std::to_string(port));
  EXPECT_FALSE(again.has_value());
  close(lfd);
}

// The standing-queue probe reads the tunnel's device, which may go away once
// the interface is closed: a look at the queue under way when Close is
// called ends before Close returns.
TEST(Netstack, CloseWaitsForALookAtTheQueueUnderWay) {
  TunLink link("10.99.0.1/24", "10.99.0.2");
  int port;
  int lfd = Listen(AF_INET, "10.99.0.1", &port);
  std::promise<void> entered;
  std::atomic<bool> release{false}, looking{false};
  std::atomic<int> looks{0};
  link.stack->SetQueueProbe([&] {
    if (looks++ == 0) {
      looking = true;
      entered.set_value();
      while (!release) std::this_thread::sleep_for(1ms);
      looking = false;
    }
    return std::chrono::nanoseconds(0);
  });
  auto conn = link.stack->DialTCP(base::Context::Background(), "10.99.0.1:" + std::to_string(port));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  int c = accept(lfd, nullptr, nullptr);
  ASSERT_GE(c, 0);
  ASSERT_EQ(write(c, "x", 1), 1);
  // A read that takes data looks at the queue: this one is held there.
  std::thread reader([&] {
    std::vector<uint8_t> buf(16);
    (void)(*conn)->Read(buf);
  });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  std::atomic<bool> closed{false};
  bool looking_after_close = false;
  std::thread closer([&] {
    link.stack->Close();
    looking_after_close = looking;
    closed = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(closed) << "Close returned while the probe was still running";
  release = true;
  closer.join();
  reader.join();
  EXPECT_FALSE(looking_after_close);
  close(c);
  close(lfd);
}

TEST(Netstack, RejectsAddressesThatAreNotIPs) {
  for (const char* a : {"", "10.0.0", "10.0.0.1/32", "host", "fd00::1/128"}) {
    auto s = Netstack::Create(a, {}, 1420);
    EXPECT_FALSE(s.has_value()) << a;
  }
}

}  // namespace
}  // namespace zorvan::tunnel::netstack
