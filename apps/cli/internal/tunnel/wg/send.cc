// The sending path: transport data, keepalives, waiting packets and
// handshake initiations.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <atomic>

#include <cerrno>
#include <cstring>

#include "tunnel/wg/engine.h"

namespace zorvan::tunnel::wg {

uint32_t Engine::NewIndex() const {
  for (;;) {
    uint32_t i = RandomU32();
    if (i != 0 && i != handshake_.local_index && !keypairs_.Uses(i)) return i;
  }
}

bool Engine::SendDatagram(const uint8_t* data, size_t n, const Endpoint& to) {
  int fd = to.family() == AF_INET ? sock4_ : sock6_;
  if (fd < 0) {
    errno = EAFNOSUPPORT;
    return false;
  }
  ssize_t r;
  do {
    r = sendto(fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to.addr),
               to.len);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return false;
  tx_bytes_.fetch_add(n, std::memory_order_relaxed);
  return true;
}

namespace {

// Datagrams sealed by one thread while it holds its sends back (see
// Engine::HoldSends); they leave together, in one system call, when it lets go.
constexpr int kBatchMax = 32;
constexpr size_t kBatchSlot = 1536;  // a full-sized packet of the usual MTUs, sealed

struct SendBatch {
  const Engine* owner = nullptr;
  int depth = 0;
  int count = 0;
  Endpoint to;
  std::vector<uint8_t> storage;
  size_t lens[kBatchMax];
};

thread_local SendBatch t_batch;

// Segmentation offload: a run of equal-sized datagrams (and one shorter at
// its end) leaves as one message that the kernel cuts up, which costs far
// less per datagram than separate messages. Off for good after a socket
// refuses it.
std::atomic<bool> g_udp_gso{true};
constexpr int kGsoMaxSegments = 64;  // the kernel's limit per message

}  // namespace

void Engine::HoldSends() {
  SendBatch& b = t_batch;
  if (b.depth++ == 0) b.owner = this;
}

void Engine::ReleaseSends() {
  SendBatch& b = t_batch;
  if (b.depth == 0 || --b.depth > 0 || b.owner != this) return;
  if (b.count > 0) {
    Lock lk(mu_);
    FlushSends();
  }
  b.owner = nullptr;
}

void Engine::FlushSends() {
  SendBatch& b = t_batch;
  if (b.count == 0) return;
  const int n = b.count;
  b.count = 0;
  int fd = b.to.family() == AF_INET ? sock4_ : sock6_;
  if (fd < 0 || closed_) return;
  mmsghdr msgs[kBatchMax];
  iovec iovs[kBatchMax];
  int first[kBatchMax + 1];  // the first datagram of each message, then n
  alignas(cmsghdr) uint8_t control[kBatchMax][CMSG_SPACE(sizeof(uint16_t))];
  for (int i = 0; i < n; i++) iovs[i] = {b.storage.data() + i * kBatchSlot, b.lens[i]};
  int from = 0;
  while (from < n) {
    const bool gso = g_udp_gso.load(std::memory_order_relaxed);
    int m = 0;
    for (int i = from; i < n;) {
      int j = i + 1;
      if (gso) {
        while (j < n && j - i < kGsoMaxSegments && b.lens[j] == b.lens[i]) j++;
        if (j < n && j - i < kGsoMaxSegments && b.lens[j] < b.lens[i]) j++;
      }
      msgs[m] = {};
      msgs[m].msg_hdr.msg_name = &b.to.addr;
      msgs[m].msg_hdr.msg_namelen = b.to.len;
      msgs[m].msg_hdr.msg_iov = &iovs[i];
      msgs[m].msg_hdr.msg_iovlen = static_cast<size_t>(j - i);
      if (j - i > 1) {
        msgs[m].msg_hdr.msg_control = control[m];
        msgs[m].msg_hdr.msg_controllen = sizeof control[m];
        cmsghdr* c = CMSG_FIRSTHDR(&msgs[m].msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t seg = static_cast<uint16_t>(b.lens[i]);
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      }
      first[m++] = i;
      i = j;
    }
    first[m] = n;
    int sent = 0;
    bool retry = false;
    while (sent < m) {
      int r = sendmmsg(fd, msgs + sent, static_cast<unsigned>(m - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && gso && msgs[sent].msg_hdr.msg_iovlen > 1 && errno != EAGAIN &&
          errno != EWOULDBLOCK && errno != ENOBUFS) {
        // This socket or its route cannot segment: send datagram by datagram.
        g_udp_gso.store(false, std::memory_order_relaxed);
        from = first[sent];
        retry = true;
        break;
      }
      if (r <= 0) return;  // a full socket buffer drops the rest, as a lost packet would
      for (int k = first[sent]; k < first[sent + r]; k++)
        tx_bytes_.fetch_add(b.lens[k], std::memory_order_relaxed);
      sent += r;
    }
    if (!retry) return;
  }
}

void Engine::SealAndSend(const Keypair& kp, uint64_t nonce, std::span<const uint8_t> packet,
                         const Endpoint& to) {
  // One buffer per sending thread, as large as the largest packet it sealed
  // outside a batch (a tunnel has a few threads per connection, and most
  // never send a packet larger than the path's MTU).
  thread_local std::vector<uint8_t> buf;
  size_t padded = (packet.size() + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  if (padded > kMaxPacketSize) padded = packet.size();
  const size_t total = kTransportHeaderSize + padded + kAeadTagSize;
  SendBatch& b = t_batch;
  const bool batched = b.depth > 0 && b.owner == this && total <= kBatchSlot;
  uint8_t* msg;
  if (batched) {
    if (b.count == kBatchMax || (b.count > 0 && !(b.to == to))) FlushSends();
    if (b.storage.empty()) b.storage.resize(kBatchMax * kBatchSlot);
    msg = b.storage.data() + b.count * kBatchSlot;
  } else {
    if (buf.size() < total) buf.resize(total);
    msg = buf.data();
  }
  std::memset(msg, 0, kTransportHeaderSize);
  msg[0] = kMessageTransport;
  StoreLe32(msg + 4, kp.remote_index);
  StoreLe64(msg + 8, nonce);
  // Padding is sealed in place after the packet.
  uint8_t* body = msg + kTransportHeaderSize;
  if (!packet.empty()) std::memcpy(body, packet.data(), packet.size());
  std::memset(body + packet.size(), 0, padded - packet.size());
  Seal(body, kp.send_key.data(), nonce, Bytes(body, padded), Bytes());
  if (batched) {
    b.to = to;
    b.lens[b.count++] = total;
  } else {
    SendDatagram(msg, total, to);
  }
}

void Engine::Send(std::span<const uint8_t> packet) {
  if (packet.empty() || packet.size() > kMaxPacketSize) return;
  auto dst = PacketDestination(packet);
  if (!dst) return;
  std::shared_ptr<Keypair> kp;
  uint64_t nonce = 0;
  Endpoint to;
  {
    Lock lk(mu_);
    if (!up_ || !have_peer_) return;
    bool allowed = false;
    for (const auto& p : allowed_ips_) allowed = allowed || p.Contains(dst->family, dst->ip);
    if (!allowed) return;
    const auto now = Clock::now();
    const auto& t = CurrentTimings();
    kp = keypairs_.current;
    if (!kp || !endpoint_ || !kp->Usable(now, t) || !staged_.empty()) {
      Stage(packet);
      SendStaged(lk);
      return;
    }
    nonce = kp->send_counter.fetch_add(1, std::memory_order_relaxed);
    if (nonce >= t.reject_after_messages) {
      Stage(packet);
      SendStaged(lk);
      return;
    }
    to = *endpoint_;
    OnDataSent();
    OnAnyAuthenticatedPacketSent();
    OnAnyAuthenticatedPacketTraversal();
    // Keep the session fresh: the initiator of a session starts the next
    // handshake once it is old or has carried many packets.
    if ((kp->initiator && now - kp->created >= t.rekey_after_time) ||
        nonce >= t.rekey_after_messages) {
      SendHandshakeInitiation(lk, false);
    }
    // Sealing under the lock keeps Close from closing the socket under us;
    // it costs about a microsecond per packet.
    SealAndSend(*kp, nonce, packet, to);
  }
}

void Engine::Stage(std::span<const uint8_t> packet) {
  if (staged_.size() >= kMaxStagedPackets) {
    auto& old = staged_.front();
    Wipe(old.data(), old.size());
    staged_.pop_front();
  }
  staged_.emplace_back(packet.begin(), packet.end());
}

void Engine::SendStaged(Lock& lk) {
  if (!up_ || !have_peer_) return;
  const auto now = Clock::now();
  const auto& t = CurrentTimings();
  auto kp = keypairs_.current;
  if (!kp || !endpoint_ || !kp->Usable(now, t)) {
    SendHandshakeInitiation(lk, false);
    return;
  }
  bool data = false;
  while (!staged_.empty()) {
    uint64_t nonce = kp->send_counter.fetch_add(1, std::memory_order_relaxed);
    if (nonce >= t.reject_after_messages) {
      SendHandshakeInitiation(lk, false);
      return;
    }
    auto packet = std::move(staged_.front());
    staged_.pop_front();
    SealAndSend(*kp, nonce, packet, *endpoint_);
    data = data || !packet.empty();
    Wipe(packet.data(), packet.size());
  }
  if (data) OnDataSent();
  OnAnyAuthenticatedPacketSent();
  OnAnyAuthenticatedPacketTraversal();
}

void Engine::SendKeepalive(Lock& lk) {
  // An empty packet; it waits for a session like any other.
  if (staged_.empty()) staged_.emplace_back();
  SendStaged(lk);
}

void Engine::SendHandshakeInitiation(Lock& lk, bool retry) {
  if (!up_ || !have_private_ || !have_peer_ || !endpoint_) return;
  const auto now = Clock::now();
  const auto& t = CurrentTimings();
  if (!retry) {
    if (handshake_.sent_any && now - handshake_.last_sent < t.rekey_timeout) return;
    timers_.handshake_attempts = 0;
  }
  handshake_.last_sent = now;
  handshake_.sent_any = true;
  uint8_t msg[kInitiationSize];
  if (!CreateInitiation(keys_, handshake_, NewIndex(), msg)) {
    Log("cannot create a handshake initiation: the peer's public key is unusable");
    return;
  }
  generator_.AddMacs(msg, now);
  OnAnyAuthenticatedPacketTraversal();
  OnAnyAuthenticatedPacketSent();
  if (!SendDatagram(msg, sizeof msg, *endpoint_)) {
    Log("failed to send handshake initiation to " + endpoint_->ToString() + ": " +
        std::strerror(errno));
  }
  OnHandshakeInitiated();
}

}  // namespace zorvan::tunnel::wg
