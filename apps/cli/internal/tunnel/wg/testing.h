// Helpers for the engine's tests: IP packets, a collecting Deliver, keys as
// configuration text, and a UDP relay on loopback that can record, drop and
// replay what two devices send each other.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/wg/config.h"
#include "tunnel/wg/crypto.h"
#include "tunnel/wg/device.h"

namespace zorvan::tunnel::wg::testing {

inline uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  if (n % 2) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 packet (protocol 253, for experiments) carrying `payload`.
inline std::vector<uint8_t> Ipv4Packet(const char* src, const char* dst,
                                       const std::vector<uint8_t>& payload, uint8_t proto = 253) {
  std::vector<uint8_t> p(20 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = proto;
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  uint16_t c = Checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  if (!payload.empty()) std::memcpy(p.data() + 20, payload.data(), payload.size());
  return p;
}

// An IPv6 packet (next header 253) carrying `payload`.
inline std::vector<uint8_t> Ipv6Packet(const char* src, const char* dst,
                                       const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> p(40 + payload.size());
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(payload.size() >> 8);
  p[5] = static_cast<uint8_t>(payload.size());
  p[6] = 253;
  p[7] = 64;
  inet_pton(AF_INET6, src, &p[8]);
  inet_pton(AF_INET6, dst, &p[24]);
  if (!payload.empty()) std::memcpy(p.data() + 40, payload.data(), payload.size());
  return p;
}

inline std::vector<uint8_t> Payload(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// Collects delivered packets.
class Inbox {
 public:
  Device::Deliver Deliver() {
    return [this](std::span<const uint8_t> p) {
      std::lock_guard<std::mutex> g(mu_);
      packets_.emplace_back(p.begin(), p.end());
      cv_.notify_all();
    };
  }
  // Waits for the next packet; empty when none came in time.
  std::optional<std::vector<uint8_t>> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return !packets_.empty(); })) return std::nullopt;
    auto p = std::move(packets_.front());
    packets_.pop_front();
    return p;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu_);
    return packets_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> packets_;
};

// Collects log lines.
class LogLines {
 public:
  Device::Logger Logger() {
    return [this](std::string_view m) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.emplace_back(m);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

#ifdef ZORVAN_TEST_HOOKS
// Shortened timings (or a forced load) for the life of one test; declare it
// before the devices so that it outlives them. Only builds with the test
// hooks have them, and only tests built with the hooks use them.
struct ScopedTimings {
  explicit ScopedTimings(const Timings& t) { SetTimingsForTesting(t); }
  ~ScopedTimings() { ResetTimingsForTesting(); }
};
struct ScopedUnderLoad {
  ScopedUnderLoad() { SetUnderLoadForTesting(true); }
  ~ScopedUnderLoad() { SetUnderLoadForTesting(false); }
};
#endif

struct KeyPairForTest {
  Key priv = GeneratePrivateKey();
  Key pub = PublicKey(priv);
};

inline std::string ConfigText(const Key& priv, const Key& peer_pub, const std::string& endpoint,
                              int keepalive, const std::string& allowed) {
  std::string s = "private_key=" + HexKey(priv) + "\npublic_key=" + HexKey(peer_pub) + "\n";
  if (!endpoint.empty()) s += "endpoint=" + endpoint + "\n";
  s += "persistent_keepalive_interval=" + std::to_string(keepalive) + "\n";
  s += "allowed_ip=" + allowed + "\n";
  return s;
}

// Loopback at port (0: any port, to bind).
inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

inline int UdpSocket(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

inline void SendUdp(int fd, uint16_t port, const std::vector<uint8_t>& data) {
  sockaddr_in a = Loopback(port);
  sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// A relay between two devices on loopback: device A sends to port_a(),
// device B to port_b(); each datagram is recorded and, unless `drop` says
// otherwise, passed on to the other device.
class Relay {
 public:
  struct Datagram {
    bool from_a;
    std::vector<uint8_t> data;
  };
  using Filter = std::function<bool(const Datagram&)>;  // true: drop it

  Relay(uint16_t device_a_port, uint16_t device_b_port)
      : dev_a_(device_a_port), dev_b_(device_b_port) {
    fd_a_ = UdpSocket(&port_a_);
    fd_b_ = UdpSocket(&port_b_);
    pipe(wake_);
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    stop_ = true;
    (void)!write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : {fd_a_, fd_b_, wake_[0], wake_[1]}) close(fd);
  }
  uint16_t port_a() const { return port_a_; }
  uint16_t port_b() const { return port_b_; }
  void SetFilter(Filter f) {
    std::lock_guard<std::mutex> g(mu_);
    filter_ = std::move(f);
  }
  std::vector<Datagram> Recorded() {
    std::lock_guard<std::mutex> g(mu_);
    return log_;
  }
  // Sends raw bytes to device A (as if B sent them) or to device B.
  void Inject(bool to_a, const std::vector<uint8_t>& data) {
    if (to_a) {
      SendUdp(fd_a_, dev_a_, data);
    } else {
      SendUdp(fd_b_, dev_b_, data);
    }
  }

 private:
  void Run() {
    std::vector<uint8_t> buf(65536);
    pollfd fds[3] = {{fd_a_, POLLIN, 0}, {fd_b_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (!stop_) {
      if (poll(fds, 3, -1) <= 0) continue;
      if (fds[2].revents) break;
      for (int i = 0; i < 2; i++) {
        if (!(fds[i].revents & POLLIN)) continue;
        ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) continue;
        Datagram d{i == 0, std::vector<uint8_t>(buf.begin(), buf.begin() + n)};
        bool drop;
        {
          std::lock_guard<std::mutex> g(mu_);
          log_.push_back(d);
          drop = filter_ && filter_(d);
        }
        if (!drop) Inject(i != 0, d.data);
      }
    }
  }

  uint16_t dev_a_, dev_b_;
  uint16_t port_a_ = 0, port_b_ = 0;
  int fd_a_ = -1, fd_b_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Filter filter_;
  std::vector<Datagram> log_;
  std::thread thread_;
};

}  // namespace zorvan::tunnel::wg::testing
