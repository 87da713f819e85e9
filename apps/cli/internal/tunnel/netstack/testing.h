// The stack's test bench, shared by its tests: the test program moves into a
// network namespace of its own, makes TUN devices there, and pumps packets
// between each and a Netstack, so that the stack meets the kernel's own TCP.
// The namespace ends with the program. Also kernel sockets, random data, and
// a connected pair (LinkedPair) for the tests of one connection.
#pragma once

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
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tunnel/netstack/tcp_sack.h"

namespace zorvan::tunnel::netstack {

class NamespaceEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "these tests need root (a network namespace and a TUN device)";
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    ASSERT_EQ(std::system("ip link set lo up"), 0);
  }
};
// Registered once for the whole test program, whichever files include this.
inline const auto* const kNamespaceEnv = ::testing::AddGlobalTestEnvironment(new NamespaceEnv);

// The flags and payload length of a TCP segment in an IPv4 or IPv6 packet.
struct TcpSummary {
  uint8_t flags;
  size_t payload;
  uint32_t window;  // as announced, before scaling
  int wscale;       // the window scale option, or -1
  uint32_t seq;
  int sack_blocks;  // blocks in a SACK option
  uint32_t ack;
  uint16_t src_port;
  uint16_t dst_port;
};
inline std::optional<TcpSummary> TcpOf(std::span<const uint8_t> ip) {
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
      (uint32_t{ip[hdr + 8]} << 24) | (uint32_t{ip[hdr + 9]} << 16) | (uint32_t{ip[hdr + 10]} << 8) | ip[hdr + 11],
      static_cast<uint16_t>((ip[hdr] << 8) | ip[hdr + 1]),
      static_cast<uint16_t>((ip[hdr + 2] << 8) | ip[hdr + 3]),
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
        if (t->flags & 0x10) NoteEdge(t->src_port, t->ack + w, w);
      }
      (void)!write(fd_, p.data(), p.size());
    });
    pump_ = std::thread([this] {
      using Clock = std::chrono::steady_clock;
      std::vector<uint8_t> buf(65536);
      std::deque<std::pair<Clock::time_point, std::vector<uint8_t>>> delayed;
      auto deliver = [this](std::span<const uint8_t> p, Clock::time_point due) {
        auto t = TcpOf(p);
        if (t && t->payload > 0) in_data_segments++;
        {
          std::lock_guard lk(drop_mu_);
          if (t && drop_in_ && drop_in_(*t)) return;
        }
        const int64_t late = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - due).count();
        if (late > longest_late_us) longest_late_us = late;
        stack->Input(p);
      };
      while (!stop_) {
        auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(50));
        if (!delayed.empty()) wait = std::clamp<std::chrono::nanoseconds>(delayed.front().first - Clock::now(), {}, wait);
        pollfd pfd{fd_, POLLIN, 0};
        const timespec ts{0, static_cast<long>(wait.count())};
        if (ppoll(&pfd, 1, &ts, nullptr) > 0) {
          // In runs, what stands ready is handed over as one run of input
          // (as the tunnel's device hands over what one read brought).
          const bool run = input_runs;
          if (run) stack->BatchInput(true);
          for (int i = 0; i < (run ? kRun : 1); i++) {
            pollfd more{fd_, POLLIN, 0};
            if (i > 0 && poll(&more, 1, 0) <= 0) break;
            ssize_t n = read(fd_, buf.data(), buf.size());
            if (n <= 0) break;
            std::span<const uint8_t> p(buf.data(), static_cast<size_t>(n));
            const auto delay = delay_in_.load();
            if (delay.count() == 0 && delayed.empty()) {
              deliver(p, Clock::now());
            } else {
              delayed.emplace_back(Clock::now() + delay, std::vector<uint8_t>(p.begin(), p.end()));
            }
          }
          if (run) stack->BatchInput(false);
        }
        while (!delayed.empty() && delayed.front().first <= Clock::now()) {
          deliver(delayed.front().second, delayed.front().first);
          delayed.pop_front();
        }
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
  // Whether the pump hands inbound packets over in runs of up to kRun
  // (Netstack::BatchInput) instead of one by one.
  static constexpr int kRun = 16;
  std::atomic<bool> input_runs{false};
  std::atomic<int> out_packets{0};
  std::atomic<int> out_pure_acks{0};     // segments with only the ACK flag and no data
  std::atomic<int> in_data_segments{0};  // segments that carry data to the stack
  std::atomic<int> out_sack_acks{0};     // segments that name what arrived beyond a gap
  std::atomic<int> syn_wscale{-1};
  std::atomic<uint32_t> out_max_window{0};  // the largest window the stack announced
  std::atomic<uint32_t> out_max_raw_window{0};  // the same, as the 16-bit field held it
  // The longest an inbound packet reached the stack after its time (the
  // pump, or the program, was not running: a crowded machine), in
  // microseconds; the caller may reset it.
  std::atomic<int64_t> longest_late_us{0};
  // Announced right edges (acknowledgement + window) that lay before one the
  // same connection announced earlier: a window taken back. (A window is
  // announced in units of the scale, rounded down, so an edge kept in place
  // may show up to one unit short of where it showed before; that is not
  // counted.)
  std::atomic<int> edges_taken_back{0};

  // The windows one connection of the stack (by its local port) announced,
  // in order.
  std::vector<uint32_t> WindowsOf(uint16_t port) {
    std::lock_guard lk(edge_mu_);
    return windows_[port];
  }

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
  // Inbound packets reach the stack this much later, in order: a round trip
  // of that much for what the stack sends.
  void DelayIn(std::chrono::microseconds delay) { delay_in_ = delay; }

 private:
  void NoteEdge(uint16_t port, uint32_t edge, uint32_t window) {
    std::lock_guard lk(edge_mu_);
    auto [it, fresh] = edges_.try_emplace(port, edge);
    const int32_t unit = 1 << std::max(0, syn_wscale.load());
    if (!fresh && static_cast<int32_t>(edge - it->second) <= -unit) edges_taken_back++;
    if (fresh || static_cast<int32_t>(edge - it->second) > 0) it->second = edge;
    windows_[port].push_back(window);
  }

  static inline int counter_ = 0;
  std::mutex edge_mu_;
  std::map<uint16_t, uint32_t> edges_;  // the furthest edge each connection announced
  std::map<uint16_t, std::vector<uint32_t>> windows_;
  std::mutex drop_mu_;
  std::function<bool(const TcpSummary&)> drop_out_;
  std::function<bool(const TcpSummary&)> drop_in_;
  std::atomic<std::chrono::microseconds> delay_in_{};
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

// A kernel TCP listener; returns its port.
inline int Listen(int family, const char* addr, int* port) {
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

// The local port of the stack's end of an IPv4 kernel socket's connection.
inline uint16_t PeerPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  EXPECT_EQ(getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len), 0) << strerror(errno);
  return ntohs(a.sin_port);
}

inline std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> v(n);
  randombytes_buf(v.data(), v.size());
  return v;
}

inline std::string Sha(std::span<const uint8_t> d) {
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

inline void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

class NetstackFamily : public ::testing::TestWithParam<Family> {};

// Reads exactly n bytes from a kernel socket (fewer on its end).
inline std::vector<uint8_t> ReadBytes(int fd, size_t n) {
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

inline tcp_info InfoOf(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0) << strerror(errno);
  return info;
}

// Reads exactly n bytes from a kernel socket; false on its end.
inline bool ReadFull(int fd, size_t n) { return ReadBytes(fd, n).size() == n; }

// A connection from the stack to a kernel socket over a fresh link: `conn`
// is the stack's end, `c` the kernel's.
class LinkedPair : public ::testing::Test {
 protected:
  void SetUp() override {
    lfd = Listen(AF_INET, "10.99.0.1", &port);
    BeforeDial();
    if (HasFatalFailure()) return;
    Dial();
  }
  // Connects the stack to the far end, in place of any connection before.
  void Dial() {
    if (conn) conn->Close();
    if (c >= 0) close(c);
    c = -1;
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
  int port = 0;  // the far end's listening port
  int c = -1;
  std::unique_ptr<Conn> conn;
};

}  // namespace zorvan::tunnel::netstack
