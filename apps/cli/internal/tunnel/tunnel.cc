#include "tunnel/tunnel.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/duration.h"
#include "base/quote.h"
#include "tunnel/netstack/netstack.h"
#include "tunnel/wg/config.h"
#include "tunnel/wg/device.h"
#include "wgkey/wgkey.h"

namespace zorvan::tunnel {

namespace {

// The tunnel's threads (the device's, the stack's, each forward's) take
// packet buffers on one thread and free them on another. glibc gives every
// thread that allocates an arena of its own and does not hand memory freed in
// one to the others, so a program's peak grows with its threads (18-22 MiB
// for a tunnel under load where 14 do). Two arenas are enough for a program
// that carries a tunnel; set as it starts, before its threads take arenas.
const bool kFewArenas = mallopt(M_ARENA_MAX, 2) == 1;

}  // namespace

using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using netstack::Conn;
using netstack::Netstack;
using namespace std::chrono_literals;

namespace {

constexpr auto kDialTry = 3s;
constexpr auto kRetryPause = 500ms;
constexpr size_t kCopyBuffer = 64 << 10;

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

Error Errno(std::string_view what, int err) { return Error(std::string(what) + ": " + std::strerror(err)); }

bool IsIP(const std::string& s) {
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

// Writes all of data to a socket; false when the socket fails.
bool SendAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// The relays of one tunnel that are still running.
struct RelayCount {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;

  void Add() {
    std::lock_guard lk(mu);
    running++;
  }
  void Done() {
    std::lock_guard lk(mu);
    if (--running == 0) cv.notify_all();
  }
  void WaitForNone(std::chrono::steady_clock::duration limit) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, limit, [&] { return running == 0; });
  }
};

namespace {

// One relayed connection: local socket <-> a connection through the tunnel.
// The end of either direction ends both; there is no half-close.
void RelayConn(Netstack& net, const base::Context& ctx, const std::string& target, int local) {
  auto remote = net.DialTCP(ctx, target);
  if (!remote) {
    close(local);
    return;
  }
  int one = 1;
  setsockopt(local, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::shared_ptr<Conn> conn(std::move(*remote));
  std::once_flag ended;
  auto end_both = [&] {
    std::call_once(ended, [&] {
      conn->Close();
      shutdown(local, SHUT_RDWR);
    });
  };
  std::thread up([&] {
    std::vector<uint8_t> buf(kCopyBuffer);
    for (;;) {
      ssize_t n = read(local, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!conn->Write({buf.data(), static_cast<size_t>(n)})) break;
    }
    end_both();
  });
  {
    std::vector<uint8_t> buf(kCopyBuffer);
    for (;;) {
      auto n = conn->Read(buf);
      if (!n || *n == 0) break;
      if (!SendAll(local, buf.data(), *n)) break;
    }
    end_both();
  }
  up.join();
  close(local);
}

void Relay(std::shared_ptr<Netstack> net, base::Context ctx, std::string target, int local,
           std::shared_ptr<RelayCount> count) {
  RelayConn(*net, ctx, target, local);
  count->Done();
}

}  // namespace

struct ListenerState {
  int fd = -1;
  std::thread accept;
  bool closed = false;
};

// ---- keys and texts

Result<std::string> wgKey(std::string_view key) {
  auto raw = wgkey::DecodeBase64(TrimSpace(key));
  if (!raw) return Fail(Error::Wrapf("key is not valid base64", raw.error()));
  if (raw->size() != 32) {
    size_t n = raw->size();
    std::fill(raw->begin(), raw->end(), '\0');
    return Fail("key is " + std::to_string(n) + " bytes, want 32");
  }
  std::string hex = wg::HexKey({reinterpret_cast<const uint8_t*>(raw->data()), raw->size()});
  std::fill(raw->begin(), raw->end(), '\0');
  return hex;
}

std::string ConfigText(std::string_view private_hex, std::string_view public_hex,
                       std::string_view endpoint, int64_t keepalive, std::string_view allowed_ips) {
  if (keepalive <= 0) keepalive = kDefaultKeepalive;
  std::string s;
  s += "private_key=";
  s += private_hex;
  s += "\npublic_key=";
  s += public_hex;
  s += "\nendpoint=";
  s += endpoint;
  s += "\npersistent_keepalive_interval=";
  s += std::to_string(keepalive);
  s += "\nallowed_ip=";
  s += allowed_ips;
  s += "\n";
  return s;
}

std::string LogLine(std::chrono::system_clock::time_point t, std::string_view message) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[80];  // wide enough for any value of each field
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = "ERROR: zorvan: ";
  line += stamp;
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

// ---- Up

Result<std::unique_ptr<Tunnel>> Up(std::string_view private_key, std::string_view tunnel_address,
                                   std::string_view hub_public_key, std::string_view endpoint,
                                   std::string_view allowed_ips, int64_t keepalive, std::FILE* log) {
  std::string addr(tunnel_address);
  if (addr.size() >= 3 && addr.ends_with("/32")) addr.resize(addr.size() - 3);
  if (!IsIP(addr)) {
    Error parse("ParseAddr(" + base::Quote(addr) + "): unable to parse IP");
    return Fail(Error::Wrap("bad tunnel address " + base::Quote(tunnel_address) + ": " + parse.message(), parse));
  }
  auto stack = Netstack::Create(addr, {kNameServer}, kMTU);
  if (!stack) return Fail(Error::Wrapf("cannot create the userspace interface", stack.error()));
  std::shared_ptr<Netstack> net(std::move(*stack));

  auto priv = wgKey(private_key);
  if (!priv) return Fail(Error::Wrapf("private key", priv.error()));
  auto pub = wgKey(hub_public_key);
  if (!pub) return Fail(Error::Wrapf("hub public key", pub.error()));
  if (allowed_ips.empty()) {
    return Fail("refusing to build a tunnel with no AllowedIPs: it would carry more than the rented session");
  }

  auto log_mu = std::make_shared<std::mutex>();
  auto dev = wg::Device::Create(
      [net](std::span<const uint8_t> packet) { net->Input(packet); },
      [log, log_mu](std::string_view message) {
        std::string line = LogLine(std::chrono::system_clock::now(), message);
        std::lock_guard lk(*log_mu);
        std::fwrite(line.data(), 1, line.size(), log);
        std::fflush(log);
      });
  if (!dev) return Fail(Error::Wrapf("cannot create the tunnel device", dev.error()));
  (*dev)->SetDeliverBatch([net](bool begin) { net->BatchInput(begin); });

  std::string config = ConfigText(*priv, *pub, endpoint, keepalive, allowed_ips);
  auto configured = (*dev)->IpcSet(config);
  std::fill(config.begin(), config.end(), '\0');
  std::fill(priv->begin(), priv->end(), '\0');
  if (!configured) {
    (*dev)->Close();
    return Fail(Error::Wrapf("cannot configure the tunnel", configured.error()));
  }
  if (auto up = (*dev)->Up(); !up) {
    (*dev)->Close();
    return Fail(Error::Wrapf("cannot bring the tunnel up", up.error()));
  }
  wg::Device* raw = dev->get();
  net->SetOutput([raw](std::span<const uint8_t> packet) { raw->Send(packet); });
  net->SetBurst([raw](bool begin) { begin ? raw->HoldSends() : raw->ReleaseSends(); });
  // How long datagrams stand in the device's socket before it reads them:
  // the stack's brake on bulk connections' windows.
  net->SetQueueProbe([raw] { return raw->StandingQueue(); });
  return std::unique_ptr<Tunnel>(new Tunnel(std::move(*dev), std::move(net), std::string(endpoint)));
}

// ---- Tunnel

Tunnel::Tunnel(std::unique_ptr<wg::Device> dev, std::shared_ptr<Netstack> net, std::string hub)
    : dev_(std::move(dev)), net_(std::move(net)), relays_(std::make_shared<RelayCount>()), hub_(std::move(hub)) {}

Tunnel::~Tunnel() { Close(); }

void Tunnel::Close() {
  if (done_) return;
  done_ = true;
  // The stack first: its connections end with a reset that still reaches the hub.
  net_->Close();
  dev_->Close();
  // Every relay has lost its connection through the tunnel; let them finish
  // closing their local ends, so none outlives the tunnel.
  relays_->WaitForNone(std::chrono::seconds(2));
}

Status Tunnel::WaitReady(const base::Context& ctx, std::string_view target,
                         std::chrono::steady_clock::duration wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::optional<Error> last;
  while (std::chrono::steady_clock::now() < deadline) {
    auto try_ctx = ctx.WithTimeout(kDialTry);
    auto conn = net_->DialTCP(try_ctx, target);
    try_ctx.Cancel();
    if (conn) {
      (*conn)->Close();
      return base::Ok();
    }
    last = conn.error();
    if (!ctx.Sleep(kRetryPause)) return Fail(*ctx.Err());
  }
  std::string head = "no answer from " + std::string(target) + " within " +
                     base::FormatDuration(std::chrono::duration_cast<base::Duration>(wait));
  if (!last) return Fail(head + ": no connection was tried");
  // A dial that timed out while no handshake with the hub ever completed
  // never left for the rental: its own text would put the blame there.
  if (last->Is<base::DeadlineExceeded>() && dev_->GetStats().handshakes == 0) {
    last = Error("no WireGuard handshake with the hub at " + hub_ + " completed (is UDP to it blocked?)");
  }
  return Fail(Error::Wrapf(head, *last));
}

Result<std::unique_ptr<Listener>> Tunnel::Forward(const base::Context& ctx, std::string_view target) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::Wrapf("cannot open a local port", Errno("listen tcp 127.0.0.1:0: socket", errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int e = errno;
    close(fd);
    return Fail(Error::Wrapf("cannot open a local port", Errno("listen tcp 127.0.0.1:0", e)));
  }
  int port = ntohs(a.sin_port);
  auto st = std::make_shared<ListenerState>();
  st->fd = fd;
  st->accept = std::thread([fd, net = net_, ctx, t = std::string(target), relays = relays_] {
    for (;;) {
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was closed
      }
      relays->Add();
      std::thread(Relay, net, ctx, t, c, relays).detach();
    }
  });
  return std::unique_ptr<Listener>(new Listener(std::move(st), port));
}

// ---- Listener

Listener::~Listener() { (void)Close(); }

Status Listener::Close() {
  if (s_->closed) return Fail("close tcp 127.0.0.1:" + std::to_string(port_) + ": use of closed network connection");
  s_->closed = true;
  shutdown(s_->fd, SHUT_RDWR);  // wakes the accept task
  if (s_->accept.joinable()) s_->accept.join();
  if (close(s_->fd) != 0) return Fail(Errno("close tcp 127.0.0.1:" + std::to_string(port_), errno));
  return base::Ok();
}

}  // namespace zorvan::tunnel
