// wan_emulator: a UDP relay that puts a wide-area path between WireGuard
// clients and a hub, for the tunnel's end-to-end test and benchmark (the
// kernel here has no netem).
//
//   wan_emulator --listen HOST:PORT --upstream HOST:PORT [--rtt-ms MS]
//                [--loss-pct PCT] [--jitter-ms MS] [--rate-mbit MBIT]
//                [--queue-bytes N] [--seed N] [--buffer-mib N] [--realtime 0|1]
//
// Clients send to --listen; each client address gets a socket of its own
// toward --upstream (the hub), so the hub sees every client at an address of
// its own and answers reach the right one. Each direction is a path of its
// own (see link.h): loss drawn per datagram, a bottleneck of --rate-mbit with
// a drop-tail queue of one rate x round trip (or --queue-bytes), half the
// round trip's delay, jitter that never reorders.
//
// Each direction has a receiving thread (recvmmsg in batches) that decides
// every datagram's fate and appends the survivors with their due time to the
// direction's FIFO (the delay is the same for all, so the FIFO stays in time
// order), and a sending thread that sleeps until the head is due and sends
// what is due in batches (sendmmsg). Socket buffers are large, sends block
// rather than drop, and the kernel's own drops at our sockets are counted
// (SO_RXQ_OVFL), so the figures show whether the relay itself lost anything.
// The threads run at a real-time priority (SCHED_FIFO) unless --realtime 0, so
// that a loaded machine does not stretch the path.
//
// Standard output: "listening HOST:PORT" once ready. Standard input, one
// command per line:
//   stats            -> "stats up_in=... down_in=..." (counters since start)
//   stats reset      -> the same, then the peaks (max_*) start again from 0
//   set OPTIONS...   -> "ok": new --rtt-ms, --loss-pct, ... for both directions
// End of input, SIGINT or SIGTERM prints the stats line and ends the program.
//
// Counters per direction (up: clients to hub, down: hub to clients): in, fwd
// (datagrams received, sent), bytes (sent), lost (random loss), queue_drops
// (drop-tail), sock_drops (dropped by the kernel at our receiving sockets:
// the relay fell behind), send_errors, max_late_us (how far behind its due
// time the latest datagram left), late_1ms (datagrams that left more than
// 1 ms late), max_backlog (bytes, the bottleneck queue's peak).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link.h"

using zorvan::wan::Link;
using zorvan::wan::PathConfig;

namespace {

constexpr int kBatch = 64;
constexpr size_t kMaxDatagram = 65536;
constexpr int kWireOverhead = 28;  // IPv4 and UDP headers

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "wan_emulator: %s\n", what.c_str());
  std::exit(2);
}

[[noreturn]] void DieErrno(const std::string& what) { Die(what + ": " + std::strerror(errno)); }

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  std::string Key() const { return std::string(reinterpret_cast<const char*>(&ss), len); }
};

Addr ParseAddr(const std::string& s) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos) Die("not HOST:PORT: " + s);
  std::string host = s.substr(0, colon), port = s.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{}, *res = nullptr;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_DGRAM;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) Die("not HOST:PORT: " + s);
  Addr a;
  std::memcpy(&a.ss, res->ai_addr, res->ai_addrlen);
  a.len = res->ai_addrlen;
  freeaddrinfo(res);
  return a;
}

std::string Show(const Addr& a) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (a.ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&a.ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

// A UDP socket with big buffers (forced past the system's limits: we run as
// root) that reports the kernel's drops on it.
int UdpSocket(int family, int buffer_bytes) {
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) DieErrno("socket");
  for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    if (setsockopt(fd, SOL_SOCKET, opt, &buffer_bytes, sizeof buffer_bytes) != 0) {
      int plain = opt == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF;
      setsockopt(fd, SOL_SOCKET, plain, &buffer_bytes, sizeof buffer_bytes);
    }
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
  return fd;
}

// A client as the relay knows it: its address and its own socket toward the hub.
struct Client {
  Addr addr;
  int fd = -1;
  uint32_t drops_seen = 0;  // the kernel's drop count on fd, as last reported
};

struct Packet {
  int64_t due_ns;
  Client* client;
  uint32_t len;
  std::unique_ptr<char[]> data;
};

struct Stats {
  std::atomic<uint64_t> in{0}, fwd{0}, bytes{0}, lost{0}, queue_drops{0}, sock_drops{0}, send_errors{0};
  std::atomic<uint64_t> late_1ms{0};
  std::atomic<int64_t> max_late_ns{0}, max_backlog{0};
};

void RaiseTo(std::atomic<int64_t>& v, int64_t x) {
  int64_t cur = v.load(std::memory_order_relaxed);
  while (x > cur && !v.compare_exchange_weak(cur, x, std::memory_order_relaxed)) {
  }
}

// One direction: the path's model and the FIFO of datagrams on their way.
struct Direction {
  Direction(const PathConfig& c, uint64_t seed) : link(c, seed) {}
  std::mutex mu;
  std::condition_variable cv;
  Link link;
  std::deque<Packet> fifo;
  Stats stats;
};

// The receive side's buffers for one recvmmsg batch.
struct RecvBatch {
  RecvBatch() : data(new char[kBatch * kMaxDatagram]) {
    for (int i = 0; i < kBatch; i++) {
      iov[i] = {data.get() + i * kMaxDatagram, kMaxDatagram};
      std::memset(&msgs[i], 0, sizeof msgs[i]);
    }
  }
  // Readies message i for another call.
  void Reset() {
    for (int i = 0; i < kBatch; i++) {
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_control = control[i];
      msgs[i].msg_hdr.msg_controllen = sizeof control[i];
      msgs[i].msg_hdr.msg_flags = 0;
    }
  }
  // The kernel's drop count carried by message i, if any.
  bool Drops(int i, uint32_t* count) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
        std::memcpy(count, CMSG_DATA(c), sizeof *count);
        return true;
      }
    }
    return false;
  }
  std::unique_ptr<char[]> data;
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  sockaddr_storage from[kBatch];
  alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(uint32_t))];
};

class Relay {
 public:
  Relay(const Addr& listen, const Addr& upstream, const PathConfig& c, uint64_t seed, int buffer_bytes)
      : upstream_(upstream), buffer_bytes_(buffer_bytes), up_(c, seed * 2 + 1), down_(c, seed * 2 + 2) {
    listen_fd_ = UdpSocket(listen.ss.ss_family, buffer_bytes);
    if (bind(listen_fd_, reinterpret_cast<const sockaddr*>(&listen.ss), listen.len) != 0)
      DieErrno("bind " + Show(listen));
    Addr bound;
    bound.len = sizeof bound.ss;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound.ss), &bound.len);
    bound_ = Show(bound);
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) DieErrno("epoll_create1");
  }

  const std::string& bound() const { return bound_; }

  void Start(bool realtime) {
    Spawn(realtime, [this] { ReceiveFromClients(); });
    Spawn(realtime, [this] { ReceiveFromHub(); });
    Spawn(realtime, [this] { Send(up_, true); });
    Spawn(realtime, [this] { Send(down_, false); });
  }

  void Configure(const PathConfig& c) {
    for (Direction* d : {&up_, &down_}) {
      std::lock_guard lock(d->mu);
      d->link.Configure(c);
    }
  }

  void ResetPeaks() {
    for (Direction* d : {&up_, &down_}) {
      d->stats.max_late_ns = 0;
      d->stats.max_backlog = 0;
    }
  }

  std::string StatsLine() {
    std::ostringstream out;
    out << "stats";
    for (auto [name, d] : {std::pair{"up", &up_}, std::pair{"down", &down_}}) {
      Stats& s = d->stats;
      out << ' ' << name << "_in=" << s.in << ' ' << name << "_fwd=" << s.fwd << ' ' << name
          << "_bytes=" << s.bytes << ' ' << name << "_lost=" << s.lost << ' ' << name
          << "_queue_drops=" << s.queue_drops << ' ' << name << "_sock_drops=" << s.sock_drops << ' '
          << name << "_send_errors=" << s.send_errors << ' ' << name
          << "_max_late_us=" << s.max_late_ns / 1000 << ' ' << name << "_late_1ms=" << s.late_1ms << ' ' << name << "_max_backlog=" << s.max_backlog;
    }
    {
      std::lock_guard lock(clients_mu_);
      out << " clients=" << clients_.size();
    }
    return out.str();
  }

 private:
  // The relay's threads only wait in system calls, so on a loaded machine a
  // real-time priority keeps the path's timing without taking a CPU from
  // anyone for long. Where it is not allowed they run as normal threads.
  template <typename F>
  static void Spawn(bool realtime, F f) {
    std::thread t(f);
    if (realtime) {
      sched_param p{};
      p.sched_priority = 10;
      pthread_setschedparam(t.native_handle(), SCHED_FIFO, &p);
    }
    t.detach();
  }

  Client* ClientFor(const sockaddr_storage& from, socklen_t len) {
    Addr a;
    std::memcpy(&a.ss, &from, len);
    a.len = len;
    std::string key = a.Key();
    std::lock_guard lock(clients_mu_);
    auto it = clients_.find(key);
    if (it != clients_.end()) return it->second.get();
    auto c = std::make_unique<Client>();
    c->addr = a;
    c->fd = UdpSocket(upstream_.ss.ss_family, buffer_bytes_);
    if (connect(c->fd, reinterpret_cast<const sockaddr*>(&upstream_.ss), upstream_.len) != 0)
      DieErrno("connect " + Show(upstream_));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c.get();
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c->fd, &ev) != 0) DieErrno("epoll_ctl");
    Client* raw = c.get();
    clients_.emplace(key, std::move(c));
    return raw;
  }

  // Decides each received datagram's fate and queues the survivors.
  void Admit(Direction& d, RecvBatch& b, int n, Client* const* clients) {
    int64_t now = NowNs();
    std::vector<Packet> kept;
    kept.reserve(n);
    bool was_empty;
    {
      std::lock_guard lock(d.mu);
      for (int i = 0; i < n; i++) {
        uint32_t len = b.msgs[i].msg_len;
        auto v = d.link.Admit(now, len + kWireOverhead);
        if (v.fate == Link::Fate::kLost) {
          d.stats.lost++;
          continue;
        }
        if (v.fate == Link::Fate::kQueueFull) {
          d.stats.queue_drops++;
          continue;
        }
        Packet p{v.due_ns, clients[i], len, std::unique_ptr<char[]>(new char[len])};
        std::memcpy(p.data.get(), b.iov[i].iov_base, len);
        kept.push_back(std::move(p));
      }
      RaiseTo(d.stats.max_backlog, d.link.Backlog(now));
      was_empty = d.fifo.empty();
      for (auto& p : kept) d.fifo.push_back(std::move(p));
    }
    d.stats.in += n;
    if (was_empty && !kept.empty()) d.cv.notify_one();
  }

  void CountDrops(Direction& d, uint32_t* seen, uint32_t now) {
    if (now != *seen) {
      d.stats.sock_drops += now - *seen;
      *seen = now;
    }
  }

  void ReceiveFromClients() {
    RecvBatch b;
    Client* clients[kBatch];
    uint32_t drops_seen = 0;
    for (;;) {
      b.Reset();
      int n = recvmmsg(listen_fd_, b.msgs, kBatch, MSG_WAITFORONE, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        DieErrno("recvmmsg");
      }
      for (int i = 0; i < n; i++) {
        clients[i] = ClientFor(b.from[i], b.msgs[i].msg_hdr.msg_namelen);
        uint32_t drops;
        if (b.Drops(i, &drops)) CountDrops(up_, &drops_seen, drops);
      }
      Admit(up_, b, n, clients);
    }
  }

  void ReceiveFromHub() {
    RecvBatch b;
    Client* clients[kBatch];
    epoll_event evs[16];
    for (;;) {
      int ne = epoll_wait(epoll_fd_, evs, 16, -1);
      if (ne < 0) {
        if (errno == EINTR) continue;
        DieErrno("epoll_wait");
      }
      for (int e = 0; e < ne; e++) {
        Client* c = static_cast<Client*>(evs[e].data.ptr);
        for (;;) {
          b.Reset();
          int n = recvmmsg(c->fd, b.msgs, kBatch, MSG_DONTWAIT, nullptr);
          if (n <= 0) break;  // EAGAIN: drained; an ICMP error (ECONNREFUSED) reads as nothing
          for (int i = 0; i < n; i++) {
            clients[i] = c;
            uint32_t drops;
            if (b.Drops(i, &drops)) CountDrops(down_, &c->drops_seen, drops);
          }
          Admit(down_, b, n, clients);
          if (n < kBatch) break;
        }
      }
    }
  }

  // Sends each datagram of d's FIFO when it is due: toward the hub through
  // its client's own socket (up), or to the client from the listening socket.
  void Send(Direction& d, bool up) {
    std::vector<Packet> batch;
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    for (;;) {
      batch.clear();
      {
        std::unique_lock lock(d.mu);
        for (;;) {
          if (d.fifo.empty()) {
            d.cv.wait(lock);
            continue;
          }
          int64_t due = d.fifo.front().due_ns;
          int64_t now = NowNs();
          if (due <= now) break;
          d.cv.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due)));
        }
        int64_t now = NowNs();
        while (!d.fifo.empty() && batch.size() < kBatch && d.fifo.front().due_ns <= now) {
          batch.push_back(std::move(d.fifo.front()));
          d.fifo.pop_front();
        }
      }
      int64_t late = NowNs() - batch.front().due_ns;
      RaiseTo(d.stats.max_late_ns, late);
      if (late > 1000000) d.stats.late_1ms += batch.size();
      // Consecutive datagrams through the same socket go in one call.
      size_t i = 0;
      while (i < batch.size()) {
        int fd = up ? batch[i].client->fd : listen_fd_;
        size_t n = 0;
        while (i + n < batch.size() && (!up || batch[i + n].client->fd == fd)) {
          Packet& p = batch[i + n];
          iov[n] = {p.data.get(), p.len};
          std::memset(&msgs[n], 0, sizeof msgs[n]);
          msgs[n].msg_hdr.msg_iov = &iov[n];
          msgs[n].msg_hdr.msg_iovlen = 1;
          if (!up) {
            msgs[n].msg_hdr.msg_name = &p.client->addr.ss;
            msgs[n].msg_hdr.msg_namelen = p.client->addr.len;
          }
          n++;
        }
        size_t done = 0;
        while (done < n) {
          int r = sendmmsg(fd, msgs + done, n - done, 0);
          if (r < 0) {
            if (errno == EINTR) continue;
            // One datagram the kernel refused (the hub's port closed, for
            // instance): count it and go on with the rest.
            d.stats.send_errors++;
            done++;
            continue;
          }
          for (int k = 0; k < r; k++) d.stats.bytes += msgs[done + k].msg_len;
          d.stats.fwd += r;
          done += r;
        }
        i += n;
      }
    }
  }

  Addr upstream_;
  int buffer_bytes_;
  int listen_fd_ = -1, epoll_fd_ = -1;
  std::string bound_;
  Direction up_, down_;
  std::mutex clients_mu_;
  std::map<std::string, std::unique_ptr<Client>> clients_;
};

bool Number(const std::string& name, const std::string& v, double max, double* out, std::string* bad) {
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  if (v.empty() || *end != '\0' || !(d >= 0 && d <= max)) {
    *bad = name + " needs a number from 0 to " + std::to_string(max) + ", not \"" + v + "\"";
    return false;
  }
  *out = d;
  return true;
}

// Applies the path options among args (from index first on) to c; other
// options go to other (name -> value). Returns false on an unknown option.
bool ParseOptions(const std::vector<std::string>& args, size_t first, PathConfig& c,
                  std::map<std::string, std::string>* other, std::string* bad) {
  for (size_t i = first; i < args.size(); i++) {
    const std::string& name = args[i];
    if (i + 1 >= args.size()) {
      *bad = name + " needs a value";
      return false;
    }
    const std::string& v = args[++i];
    double d = 0;
    bool ok = true;
    if (name == "--rtt-ms") {
      ok = Number(name, v, 60000, &c.rtt_ms, bad);
    } else if (name == "--loss-pct") {
      ok = Number(name, v, 100, &c.loss_pct, bad);
    } else if (name == "--jitter-ms") {
      ok = Number(name, v, 60000, &c.jitter_ms, bad);
    } else if (name == "--rate-mbit") {
      ok = Number(name, v, 1e6, &c.rate_mbit, bad);
    } else if (name == "--queue-bytes") {
      ok = Number(name, v, 1e12, &d, bad);
      c.queue_bytes = static_cast<int64_t>(d);
    } else if (other != nullptr && (name == "--listen" || name == "--upstream" || name == "--seed" ||
                                    name == "--buffer-mib" || name == "--realtime")) {
      (*other)[name] = v;
    } else {
      *bad = "unknown option " + name;
      return false;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  PathConfig config;
  std::map<std::string, std::string> other;
  std::string bad;
  if (!ParseOptions(args, 1, config, &other, &bad)) Die(bad);
  if (!other.count("--listen") || !other.count("--upstream")) Die("--listen and --upstream are needed");
  uint64_t seed = other.count("--seed") ? std::strtoull(other["--seed"].c_str(), nullptr, 10) : 1;
  int buffer_mib = other.count("--buffer-mib") ? std::atoi(other["--buffer-mib"].c_str()) : 32;

  // Signals are taken by the main thread only, through a signalfd.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int sfd = signalfd(-1, &sigs, SFD_CLOEXEC);
  // Sleeps end close to the datagrams' due times.
  prctl(PR_SET_TIMERSLACK, 1UL);

  Relay relay(ParseAddr(other["--listen"]), ParseAddr(other["--upstream"]), config, seed, buffer_mib << 20);
  relay.Start(!other.count("--realtime") || other["--realtime"] != "0");
  std::printf("listening %s\n", relay.bound().c_str());
  std::fflush(stdout);

  std::string pending;
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {sfd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      DieErrno("poll");
    }
    if (fds[1].revents) break;
    if (!fds[0].revents) continue;
    char buf[4096];
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, n);
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      std::istringstream in(line);
      std::vector<std::string> words;
      for (std::string w; in >> w;) words.push_back(w);
      if (words.empty()) continue;
      std::string answer;
      if (words[0] == "stats") {
        answer = relay.StatsLine();
        if (words.size() > 1 && words[1] == "reset") relay.ResetPeaks();
      } else if (words[0] == "set") {
        PathConfig c = config;
        if (ParseOptions(words, 1, c, nullptr, &bad)) {
          config = c;
          relay.Configure(config);
          answer = "ok";
        } else {
          answer = "error: " + bad;
        }
      } else {
        answer = "error: unknown command " + words[0];
      }
      std::printf("%s\n", answer.c_str());
      std::fflush(stdout);
    }
  }
  std::printf("%s\n", relay.StatsLine().c_str());
  std::fflush(stdout);
  // The relay's threads never end on their own; leave without waiting for them.
  _exit(0);
}
