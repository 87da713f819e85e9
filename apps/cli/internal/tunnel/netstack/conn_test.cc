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

// A connection closed right after its last write ends as a kernel's close
// does when everything received was read: what was written still reaches the
// far end, then its end, not a reset that throws the rest away (a relay
// closes its end as soon as its client has sent everything).
TEST_F(LinkedPair, CloseAfterWriteDeliversEveryByteThenTheEnd) {
  auto data = RandomBytes(2 << 20);
  std::vector<uint8_t> got(data.size() + 1);
  size_t n = 0;
  ssize_t last = -1;
  int last_errno = 0;
  std::thread reader([&] {
    pollfd pfd{c, POLLIN, 0};
    while (poll(&pfd, 1, 20000) > 0) {
      last = read(c, got.data() + n, got.size() - n);
      last_errno = errno;
      if (last <= 0) break;
      n += last;
    }
  });
  ASSERT_TRUE(conn->Write(data).has_value());
  conn->Close();
  reader.join();
  got.resize(n);
  EXPECT_EQ(n, data.size());
  EXPECT_TRUE(Sha(got) == Sha(data));
  EXPECT_EQ(last, 0) << "the far end's read ended with: " << strerror(last_errno);
}

// A download closed while data is held beyond a lost segment, with all
// before the hole read: the close sends the end, and the hole's repair,
// arriving after it, ends the connection with a reset. The window announced
// stays as it was: data held beyond the hole may fill it.
TEST_F(LinkedPair, RepairArrivingAfterACloseEndsItWithAReset) {
  std::mutex mu;
  std::optional<uint32_t> start, lost;
  std::atomic<bool> closed = false;
  link.DropIn([&](const TcpSummary& t) {
    if (t.payload == 0) return false;
    std::lock_guard lk(mu);
    if (!start) start = t.seq;
    if (!lost && t.seq - *start >= (1u << 20)) {
      lost = t.seq;
      return true;
    }
    return lost && t.seq == *lost && !closed;  // its repair waits for the close
  });
  int source_errno = 0;
  std::thread source([&] {
    const auto data = RandomBytes(1 << 20);
    for (;;) {
      if (send(c, data.data(), data.size(), MSG_NOSIGNAL) < 0) {
        source_errno = errno;
        return;
      }
    }
  });
  // Everything before the hole is read; what came beyond it waits.
  std::vector<uint8_t> buf(64 << 10);
  size_t got = 0;
  for (;;) {
    std::optional<size_t> before;
    {
      std::lock_guard lk(mu);
      if (lost) before = *lost - *start;
    }
    // Until the hole is placed, only what must come before it is read: a
    // read that reached it would wait for its repair, which waits for the
    // close.
    const size_t until = before ? *before : size_t{1} << 20;
    if (got == until) {
      if (before) break;
      std::this_thread::sleep_for(1ms);
      continue;
    }
    auto n = conn->Read(std::span(buf).first(std::min(buf.size(), until - got)));
    ASSERT_TRUE(n.has_value()) << n.error().message();
    got += *n;
  }
  std::this_thread::sleep_for(200ms);
  conn->Close();
  closed = true;
  source.join();
  EXPECT_TRUE(source_errno == ECONNRESET || source_errno == EPIPE) << strerror(source_errno);
  // The stack goes on serving its other connections.
  Dial();
  Warm();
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


// A standing queue that comes and goes brakes a bulk download: the window it
// gives up is never taken back from what was announced, no byte that arrives
// is dropped for it (the far end never sends anything again), and an
// interactive connection beside it keeps at least 64 KiB of window.
TEST_F(LinkedPair, BrakeNeverTakesBackAWindow) {
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<int> looks{0};
  link.stack->SetQueueProbe([&] {
    looks++;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    return (ms.count() / 40) % 2 == 0 ? std::chrono::nanoseconds(3ms) : std::chrono::nanoseconds(0);
  });
  auto chat = link.stack->DialTCP(base::Context::Background(), "10.99.0.1:" + std::to_string(port));
  ASSERT_TRUE(chat.has_value()) << chat.error().message();
  int chat_far = accept(lfd, nullptr, nullptr);
  ASSERT_GE(chat_far, 0);

  auto data = RandomBytes(32 << 20);
  std::thread source([&] {
    for (size_t off = 0; off < data.size();) {
      ssize_t n = write(c, data.data() + off, std::min<size_t>(data.size() - off, 1 << 16));
      if (n <= 0) break;
      off += n;
    }
  });
  std::atomic<bool> done{false};
  std::thread talk([&] {
    std::vector<uint8_t> buf(100);
    while (!done) {
      if (write(chat_far, "ping", 4) != 4) break;
      size_t got = 0;
      while (got < 4) {
        auto n = (*chat)->Read(buf);
        if (!n || *n == 0) return;
        got += *n;
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<uint8_t> got, buf(1 << 16);
  got.reserve(data.size());
  while (got.size() < data.size()) {
    auto n = conn->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  done = true;
  source.join();
  talk.join();
  EXPECT_TRUE(Sha(got) == Sha(data));
  EXPECT_GT(looks.load(), 2) << "the brake never looked at the queue";
  EXPECT_EQ(link.edges_taken_back.load(), 0);
  // A window taken back would cost the far end the tail of a window, again
  // and again as the brake comes and goes: thousands of segments over this
  // download. A machine too busy to read the link for a while may still make
  // it time out now and then (13 times in 24,000 segments seen with six
  // copies of this test on each of two cores).
  const unsigned resent = InfoOf(c).tcpi_total_retrans;
  EXPECT_LE(resent * 500, static_cast<unsigned>(link.in_data_segments.load()))
      << "the far end sent " << resent << " segments again";
  const auto chat_windows = link.WindowsOf(PeerPort(chat_far));
  ASSERT_FALSE(chat_windows.empty());
  EXPECT_GE(*std::min_element(chat_windows.begin(), chat_windows.end()), 64u << 10);
  (*chat)->Close();
  close(chat_far);
}

}  // namespace
}  // namespace zorvan::tunnel::netstack
