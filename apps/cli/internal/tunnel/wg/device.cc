// The device's life cycle and configuration: creating it, binding its UDP
// sockets, applying configuration text, bringing it up and closing it.
#include "tunnel/wg/device.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tunnel/wg/engine.h"

namespace zorvan::tunnel::wg {
namespace {

Timings g_timings;
std::atomic<bool> g_under_load{false};

base::Error Errno(const char* what) {
  return base::Error(std::string(what) + ": " + std::strerror(errno));
}

int OpenUdp(int family, uint16_t port) {
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (family == AF_INET6) {
    int v6only = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  // The receive buffer is where datagrams wait while the receiving thread is
  // held up (a busy machine takes it off its CPU for tens of milliseconds),
  // and the far end keeps sending a whole window meanwhile: what overflows
  // is dropped before we see it, an interactive reply as readily as bulk
  // data, and then waits for the far end's retransmission time-out (200 ms
  // or more). Ask for room for tens of milliseconds of a fast download; the
  // kernel grants up to its net.core.rmem_max (and counts twice that).
  int rcv = 4 << 20;
  int snd = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
  // Arrival stamps, for the standing queue.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    len = sizeof *in6;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

const Timings& CurrentTimings() { return g_timings; }
bool UnderLoadForced() { return g_under_load.load(std::memory_order_relaxed); }

#ifdef ZORVAN_TEST_HOOKS
void SetTimingsForTesting(const Timings& t) { g_timings = t; }
void ResetTimingsForTesting() { g_timings = Timings{}; }
void SetUnderLoadForTesting(bool on) { g_under_load = on; }
#endif

Engine::Engine(Device::Deliver deliver, Device::Logger log)
    : deliver_(std::move(deliver)), log_(std::move(log)) {}

Engine::~Engine() { Close(); }

void Engine::Log(std::string_view message) const {
  if (log_) log_(message);
}

base::Status Engine::Open() {
  if (!CryptoInit()) return base::Fail("the cryptography libraries cannot be used");
  // One port for both families, as a peer would expect; IPv6 is used where
  // the host has it, and a host without it still works over IPv4.
  for (int attempt = 0; attempt < 20; attempt++) {
    sock4_ = OpenUdp(AF_INET, 0);
    if (sock4_ < 0) return base::Fail(Errno("cannot open a UDP socket"));
    sockaddr_in in{};
    socklen_t len = sizeof in;
    if (getsockname(sock4_, reinterpret_cast<sockaddr*>(&in), &len) != 0) {
      return base::Fail(Errno("cannot read the UDP port"));
    }
    port_ = ntohs(in.sin_port);
    sock6_ = OpenUdp(AF_INET6, port_);
    if (sock6_ >= 0 || errno != EADDRINUSE) break;
    close(sock4_);
    sock4_ = -1;
  }
  if (sock4_ < 0) return base::Fail("cannot find a UDP port free for IPv4 and IPv6");
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return base::Fail(Errno("cannot make an event descriptor"));
  return base::Ok();
}

base::Status Engine::IpcSet(std::string_view text) {
  auto parsed = ParseConfig(text);
  if (!parsed) {
    Log(parsed.error().message());
    return base::Fail(parsed.error());
  }
  Config& c = *parsed;
  Lock lk(mu_);
  if (closed_) return base::Fail("the device is closed");
  bool reset = false;
  if (c.private_key) {
    Key old = keys_.local_private;
    if (!have_private_ || !Equal(B(old), B(*c.private_key))) reset = true;
    keys_.local_private = *c.private_key;
    keys_.local_public = PublicKey(*c.private_key);
    have_private_ = true;
    checker_.Init(keys_.local_public);
    Wipe(old);
  }
  if (c.peer) {
    if (!have_peer_ || !Equal(B(keys_.remote_public), B(c.peer->public_key))) {
      reset = true;
      allowed_ips_.clear();
      endpoint_.reset();
      keepalive_interval_ = 0;
      Wipe(handshake_.last_timestamp);
    }
    keys_.remote_public = c.peer->public_key;
    have_peer_ = true;
    generator_.Init(keys_.remote_public);
    if (c.peer->endpoint) endpoint_ = c.peer->endpoint;
    for (const auto& p : c.peer->allowed_ips) {
      bool seen = false;
      for (const auto& q : allowed_ips_) seen = seen || q == p;
      if (!seen) allowed_ips_.push_back(p);
    }
  }
  if (have_private_ && have_peer_) {
    keys_.shared_ok = Dh(keys_.shared, keys_.local_private, keys_.remote_public);
  }
  if (reset) {
    handshake_.Clear();
    keypairs_.Clear();
    timers_ = TimerState{};
  }
  if (c.peer && c.peer->persistent_keepalive) {
    uint16_t before = keepalive_interval_;
    keepalive_interval_ = *c.peer->persistent_keepalive;
    // Turning the keepalive on while up sends one at once, as bringing the
    // device up does.
    if (up_ && keepalive_interval_ > 0 && before == 0) SendKeepalive(lk);
  }
  return base::Ok();
}

base::Status Engine::Up() {
  Lock lk(mu_);
  if (closed_) return base::Fail("the device is closed");
  if (up_) return base::Ok();
  up_ = true;
  running_ = true;
  receiver_ = std::thread([this] { ReceiveLoop(); });
  timer_ = std::thread([this] { TimerLoop(); });
  if (have_peer_ && keepalive_interval_ > 0) SendKeepalive(lk);
  return base::Ok();
}

void Engine::Close() {
  {
    Lock lk(mu_);
    if (closed_) return;
    closed_ = true;
    up_ = false;
    running_ = false;
  }
  cv_.notify_all();
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }
  for (std::thread* t : {&receiver_, &timer_}) {
    if (!t->joinable()) continue;
    // Closing from the device's own thread (inside Deliver): it ends on its own.
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
  Lock lk(mu_);
  for (int* fd : {&sock4_, &sock6_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  WipeAll();
}

void Engine::WipeAll() {
  keys_.Wipe();
  Wipe(keys_.local_public);
  have_private_ = false;
  handshake_.Clear();
  keypairs_.Clear();
  checker_.Wipe();
  generator_.Wipe();
  for (auto& p : staged_) Wipe(p.data(), p.size());
  staged_.clear();
  timers_ = TimerState{};
}

bool Engine::HoldsSecrets() const {
  Lock lk(mu_);
  return !IsZero(B(keys_.local_private)) || !IsZero(B(keys_.shared)) ||
         !IsZero(B(handshake_.chaining_key)) || !IsZero(B(handshake_.hash)) ||
         !IsZero(B(handshake_.local_ephemeral)) || keypairs_.current || keypairs_.previous ||
         keypairs_.next || checker_.HoldsSecret() || generator_.HoldsCookie() || !staged_.empty();
}

Device::Stats Engine::GetStats() const {
  Lock lk(mu_);
  Device::Stats s;
  s.tx_bytes = tx_bytes_.load();
  s.rx_bytes = rx_bytes_.load();
  s.handshakes = handshakes_;
  s.cookie_replies_sent = cookie_replies_sent_;
  s.cookie_replies_received = cookie_replies_received_;
  s.last_handshake = last_handshake_;
  return s;
}

Device::Device(std::unique_ptr<Engine> e) : e_(std::move(e)) {}

base::Result<std::unique_ptr<Device>> Device::Create(Deliver deliver, Logger log) {
  auto e = std::make_unique<Engine>(std::move(deliver), std::move(log));
  if (auto s = e->Open(); !s) {
    e->Close();
    return std::unexpected(s.error());
  }
  return std::unique_ptr<Device>(new Device(std::move(e)));
}

base::Status Device::IpcSet(std::string_view config) { return e_->IpcSet(config); }
base::Status Device::Up() { return e_->Up(); }
void Device::Send(std::span<const uint8_t> ip_packet) { e_->Send(ip_packet); }
void Device::SetDeliverBatch(DeliverBatch batch) { e_->SetDeliverBatch(std::move(batch)); }
void Device::HoldSends() { e_->HoldSends(); }
void Device::ReleaseSends() { e_->ReleaseSends(); }
void Device::Close() { e_->Close(); }
Device::~Device() { e_->Close(); }
uint16_t Device::Port() const { return e_->Port(); }
Device::Stats Device::GetStats() const { return e_->GetStats(); }
std::chrono::nanoseconds Device::StandingQueue() const { return e_->standing_queue_.Current(); }

#ifdef ZORVAN_TEST_HOOKS
void Device::InjectForTesting(std::span<const uint8_t> datagram, std::string_view from) {
  auto ep = ParseEndpoint(from);
  if (!ep) return;
  std::vector<uint8_t> copy(datagram.begin(), datagram.end());
  e_->HandleDatagram(copy.data(), copy.size(), *ep);
}

void Device::SetWallClockForTesting(std::function<std::chrono::nanoseconds()> now) {
  e_->standing_queue_.SetClock(std::move(now));
}
#endif

bool Device::HoldsSecretsForTesting() const { return e_->HoldsSecrets(); }

}  // namespace zorvan::tunnel::wg
