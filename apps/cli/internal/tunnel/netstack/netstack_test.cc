// The stack against the kernel's own TCP: the test process moves into a
// network namespace of its own, makes a TUN device there, and pumps packets
// between it and the stack. The namespace ends with the process.
#include "tunnel/netstack/netstack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sched.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "tunnel/netstack/tcp_sack.h"

namespace zorvan::tunnel {
namespace {

using namespace std::chrono_literals;

class NamespaceEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "these tests need root (a network namespace and a TUN device)";
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    ASSERT_EQ(std::system("ip link set lo up"), 0);
  }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new NamespaceEnv);

// The flags and payload length of a TCP segment in an IPv4 or IPv6 packet.
struct TcpSummary {
  uint8_t flags;
  size_t payload;
  uint32_t window;  // as announced, before scaling
  int wscale;       // the window scale option, or -1
  uint32_t seq;
  int sack_blocks;  // blocks in a SACK option
};
std::optional<TcpSummary> TcpOf(std::span<const uint8_t> ip) {
  size_t hdr, total;
  if (ip.size() >= 20 && (ip[0] >> 4) == 4 && ip[9] == IPPROTO_TCP) {
    hdr = (ip[0] & 0x0f) * 4u;
    total = (size_t{ip[2]} << 8) | ip[3];
  } else if (ip.size() >= 60 && (ip[0] >> 4) == 6 && ip[6] == IPPROTO_TCP) {
    hdr = 40;
    total = 40 + ((size_t{ip[4]} << 8) | ip[5]);
  } else {
    return std::nullopt;
  }
  if (total > ip.size() || total < hdr + 20) return std::nullopt;
  const size_t tcp = (ip[hdr + 12] >> 4) * 4u;
  if (tcp < 20 || hdr + tcp > total) return std::nullopt;
  const auto options = ReadTcpOptions(ip.subspan(hdr + 20, tcp - 20));
  return TcpSummary{
      static_cast<uint8_t>(ip[hdr + 13] & 0x3f),
      total - hdr - tcp,
      (uint32_t{ip[hdr + 14]} << 8) | ip[hdr + 15],
      options.scale_at != 0 ? ip[hdr + 20 + options.scale_at] : -1,
      (uint32_t{ip[hdr + 4]} << 24) | (uint32_t{ip[hdr + 5]} << 16) | (uint32_t{ip[hdr + 6]} << 8) | ip[hdr + 7],
      static_cast<int>(options.blocks.size()),
  };
}

// A TUN device "zt0" with the kernel's side of the link, pumped to and from
// a Netstack that holds the other address.
class TunLink {
 public:
  TunLink(const char* kernel_cidr, const char* stack_addr) {
    fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "zt%d", counter_++);
    EXPECT_EQ(ioctl(fd_, TUNSETIFF, &ifr), 0) << strerror(errno);
    std::string name = ifr.ifr_name;
    std::string cmd = "ip link set " + name + " mtu 1420 up && ip addr add " + kernel_cidr +
                      " dev " + name + (std::strchr(kernel_cidr, ':') ? " nodad" : "");
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto ns = Netstack::Create(stack_addr, {"127.0.0.1"}, 1420);
    EXPECT_TRUE(ns.has_value()) << ns.error().message();
    stack = std::move(*ns);
    stack->SetOutput([this](std::span<const uint8_t> p) {
      out_packets++;
      auto t = TcpOf(p);
      {
        std::lock_guard lk(drop_mu_);
        if (t && drop_out_ && drop_out_(*t)) return;
      }
      if (t && t->flags == 0x10 && t->payload == 0) out_pure_acks++;
      if (t && t->sack_blocks > 0) out_sack_acks++;
      if (t && (t->flags & 0x02)) syn_wscale = t->wscale;
      if (t && !(t->flags & 0x02)) {
        uint32_t w = t->window << std::max(0, syn_wscale.load());
        if (w > out_max_window) out_max_window = w;
        if (t->window > out_max_raw_window) out_max_raw_window = t->window;
      }
      (void)!write(fd_, p.data(), p.size());
    });
    pump_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      while (!stop_) {
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) continue;
        ssize_t n = read(fd_, buf.data(), buf.size());
        if (n <= 0) continue;
        std::span<const uint8_t> p(buf.data(), static_cast<size_t>(n));
        auto t = TcpOf(p);
        if (t && t->payload > 0) in_data_segments++;
        {
          std::lock_guard lk(drop_mu_);
          if (t && drop_in_ && drop_in_(*t)) continue;
        }
        stack->Input(p);
      }
    });
  }
  ~TunLink() {
    stack->Close();
    stop_ = true;
    pump_.join();
    close(fd_);
  }

  std::unique_ptr<Netstack> stack;
  std::atomic<int> out_packets{0};
  std::atomic<int> out_pure_acks{0};     // segments with only the ACK flag and no data
  std::atomic<int> in_data_segments{0};  // segments that carry data to the stack
  std::atomic<int> out_sack_acks{0};     // segments that name what arrived beyond a gap
  std::atomic<int> syn_wscale{-1};
  std::atomic<uint32_t> out_max_window{0};  // the largest window the stack announced
  std::atomic<uint32_t> out_max_raw_window{0};  // the same, as the 16-bit field held it

  // Outbound segments for which drop returns true are lost on the way.
  void DropOut(std::function<bool(const TcpSummary&)> drop) {
    std::lock_guard lk(drop_mu_);
    drop_out_ = std::move(drop);
  }
  // Inbound segments for which drop returns true are lost on the way.
  void DropIn(std::function<bool(const TcpSummary&)> drop) {
    std::lock_guard lk(drop_mu_);
    drop_in_ = std::move(drop);
  }

 private:
  static inline int counter_ = 0;
  std::mutex drop_mu_;
  std::function<bool(const TcpSummary&)> drop_out_;
  std::function<bool(const TcpSummary&)> drop_in_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

// A kernel TCP listener; returns its port.
int Listen(int family, const char* addr, int* port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, addr, &a->sin6_addr);
    len = sizeof *a;
  }
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << strerror(errno);
  EXPECT_EQ(listen(fd, 16), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return fd;
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> v(n);
  randombytes_buf(v.data(), v.size());
  return v;
}

std::string Sha(std::span<const uint8_t> d) {
  uint8_t h[32];
  SHA256(d.data(), d.size(), h);
  return std::string(reinterpret_cast<char*>(h), 32);
}

struct Family {
  const char* name;
  int family;
  const char* kernel_cidr;
  const char* kernel_addr;
  const char* stack_addr;
  const char* target_host;
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

class NetstackFamily : public ::testing::TestWithParam<Family> {};

// 8 MiB each way through a kernel echo server, over IPv4 and IPv6.
TEST_P(NetstackFamily, EchoRoundTripKeepsEveryByte) {
  const Family& f = GetParam();
  TunLink link(f.kernel_cidr, f.stack_addr);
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

INSTANTIATE_TEST_SUITE_P(
    Families, NetstackFamily,
    ::testing::Values(Family{"v4", AF_INET, "10.99.0.1/24", "10.99.0.1", "10.99.0.2", "10.99.0.1"},
                      Family{"v6", AF_INET6, "fd99::1/64", "fd99::1", "fd99::2", "[fd99::1]"}),
    [](const auto& info) { return std::string(info.param.name); });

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
  EXPECT_GT(link.out_max_window.load(), 256u << 10) << "the window never grew past 256 KiB";
  (*conn)->Close();
  close(lfd);
}

// Reads exactly n bytes from a kernel socket (fewer on its end).
std::vector<uint8_t> ReadBytes(int fd, size_t n) {
  std::vector<uint8_t> buf(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf.data() + got, n - got);
    if (r <= 0) break;
    got += r;
  }
  buf.resize(got);
  return buf;
}

// Tells the data segments the stack sends again from those it sends for the
// first time.
struct ResendSpotter {
  bool seen = false;
  uint32_t high = 0;  // just past the highest byte sent

  bool SentAgain(const TcpSummary& t) {
    const uint32_t end = t.seq + static_cast<uint32_t>(t.payload);
    if (seen && static_cast<int32_t>(end - high) <= 0) return true;
    seen = true;
    high = end;
    return false;
  }
};

tcp_info InfoOf(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0) << strerror(errno);
  return info;
}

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

// Reads exactly n bytes from a kernel socket; false on its end.
bool ReadFull(int fd, size_t n) { return ReadBytes(fd, n).size() == n; }

// A connection from the stack to a kernel socket over a fresh link: `conn`
// is the stack's end, `c` the kernel's.
class LinkedPair : public ::testing::Test {
 protected:
  void SetUp() override {
    int port;
    lfd = Listen(AF_INET, "10.99.0.1", &port);
    BeforeDial();
    if (HasFatalFailure()) return;
    auto dialed = link.stack->DialTCP(base::Context::Background(), "10.99.0.1:" + std::to_string(port));
    ASSERT_TRUE(dialed.has_value()) << dialed.error().message();
    conn = std::move(*dialed);
    c = accept(lfd, nullptr, nullptr);
    ASSERT_GE(c, 0);
  }
  void TearDown() override {
    if (conn) conn->Close();
    if (c >= 0) close(c);
    close(lfd);
  }
  // Sets up the far end (its listener is `lfd`) before the stack dials it.
  virtual void BeforeDial() {}
  // Moves some data first, so the stack has round trips to learn from.
  void Warm() {
    auto warm = RandomBytes(256 << 10);
    ASSERT_TRUE(conn->Write(warm).has_value());
    ASSERT_TRUE(ReadFull(c, warm.size()));
  }

  TunLink link{"10.99.0.1/24", "10.99.0.2"};
  int lfd = -1;
  int c = -1;
  std::unique_ptr<Conn> conn;
};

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

// A lost tail (nothing follows it, so no duplicate acknowledgement tells of
// the loss) is sent again within a few round trips, not at the stack's next
// 500 ms tick.
TEST_F(LinkedPair, LostTailIsResentSoon) {
  Warm();
  for (int round = 0; round < 5; round++) {
    std::atomic<int> dropped{0};
    link.DropOut([&](const TcpSummary& t) { return t.payload > 0 && dropped++ < 3; });
    auto tail = RandomBytes(3 * 1380);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(conn->Write(tail).has_value());
    ASSERT_TRUE(ReadFull(c, tail.size()));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(dropped.load(), 6) << "round " << round;  // three lost, three sent again
    EXPECT_LT(took, 150ms) << "round " << round;
    link.DropOut(nullptr);
  }
}

// A steady upload that loses nothing is not sent again at every tick of the
// stack's own retransmission timer (500 ms) while acknowledgements keep
// coming. A machine too busy to handle acknowledgements for a while may still
// make the finer timer resend: such resends follow a pause in the
// acknowledgements reaching the stack, and are not counted.
TEST_F(LinkedPair, SteadyUploadIsNotResentAtEveryTick) {
  Warm();
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  int sent = 0, resent = 0, unprovoked = 0;
  ResendSpotter spot;
  Clock::time_point last_resend;
  std::deque<Clock::time_point> acks;  // when acknowledgements reached the stack, lately
  link.DropIn([&](const TcpSummary&) {
    std::lock_guard lk(mu);
    acks.push_back(Clock::now());
    while (acks.size() > 1 && acks.back() - acks.front() > 20ms) acks.pop_front();
    return false;
  });
  link.DropOut([&](const TcpSummary& t) {
    if (t.payload == 0) return false;
    std::lock_guard lk(mu);
    sent++;
    if (!spot.SentAgain(t)) return false;
    const auto now = Clock::now();
    if (resent++ == 0 || now - last_resend > 50ms) {
      // A new burst of resends: did acknowledgements keep coming before it?
      auto longest = acks.empty() ? 1s : now - acks.back();
      for (size_t k = 1; k < acks.size(); k++) {
        if (now - acks[k] < 15ms) longest = std::max(longest, acks[k] - acks[k - 1]);
      }
      if (longest < 5ms) unprovoked++;
    }
    last_resend = now;
    return false;
  });
  // Long enough to span two ticks, with data outstanding at each.
  const auto block = RandomBytes(1 << 20);
  std::atomic<size_t> written{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < 1200ms) {
      if (!conn->Write(block).has_value()) break;
      written += block.size();
    }
    done = true;
  });
  std::vector<uint8_t> buf(1 << 16);
  size_t got = 0;
  pollfd pfd{c, POLLIN, 0};
  const auto give_up = Clock::now() + 15s;
  while (!(done && got == written) && Clock::now() < give_up) {
    if (poll(&pfd, 1, 50) <= 0) continue;
    ssize_t n = read(c, buf.data(), buf.size());
    if (n <= 0) break;
    got += n;
  }
  writer.join();
  link.DropOut(nullptr);
  link.DropIn(nullptr);
  EXPECT_EQ(got, written.load());
  std::lock_guard lk(mu);
  EXPECT_EQ(unprovoked, 0) << resent << " of " << sent << " segments sent again";
}

// When nothing comes back at all, the resends back off and stop after a few;
// the stack's own timer carries on from there.
TEST_F(LinkedPair, ResendsBackOffWhenNothingAnswers) {
  Warm();
  std::mutex mu;
  std::optional<uint32_t> first;
  int copies = 0;  // how often the first lost segment left
  link.DropOut([&](const TcpSummary& t) {
    if (t.payload == 0) return false;
    std::lock_guard lk(mu);
    if (!first) first = t.seq;
    if (t.seq == *first) copies++;
    return true;
  });
  auto data = RandomBytes(8 * 1380);
  ASSERT_TRUE(conn->Write(data).has_value());
  std::this_thread::sleep_for(1200ms);
  int seen;
  {
    std::lock_guard lk(mu);
    seen = copies;
  }
  // The first send, at most three resends of ours and two ticks of the
  // stack's own timer; a resend every few milliseconds would be hundreds.
  EXPECT_GE(seen, 2) << seen;
  EXPECT_LE(seen, 7) << seen;
  link.DropOut(nullptr);
  ASSERT_TRUE(ReadFull(c, data.size()));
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

TEST(Netstack, RejectsAddressesThatAreNotIPs) {
  for (const char* a : {"", "10.0.0", "10.0.0.1/32", "host", "fd00::1/128"}) {
    auto s = Netstack::Create(a, {}, 1420);
    EXPECT_FALSE(s.has_value()) << a;
  }
}

}  // namespace
}  // namespace zorvan::tunnel
