// The receiving path: one thread reads both UDP sockets and hands each
// datagram to the handler of its message type. Anything malformed, forged,
// replayed or not meant for us is dropped without a word. Each read also
// tells the standing-queue meter how long its datagrams waited.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>

#include "tunnel/wg/engine.h"

namespace zorvan::tunnel::wg {
namespace {

constexpr int kBatch = 16;
// Larger than any datagram a peer with a sane MTU sends; bigger ones arrive
// truncated and are dropped.
constexpr size_t kReceiveBufferSize = 9216;
// Room for a datagram's arrival stamp (and any other control message).
constexpr size_t kControlSize = CMSG_SPACE(sizeof(timespec)) + 64;

// The kernel's arrival stamp of a datagram, if it has one.
std::optional<std::chrono::nanoseconds> ArrivalStamp(msghdr& h) {
  if (h.msg_flags & MSG_CTRUNC) return std::nullopt;
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec ts;
    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
  return std::nullopt;
}

}  // namespace

void Engine::ReceiveLoop() {
  std::vector<uint8_t> storage(kBatch * kReceiveBufferSize);
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  sockaddr_storage addrs[kBatch];
  alignas(cmsghdr) char controls[kBatch][kControlSize];
  std::chrono::nanoseconds arrivals[kBatch];
  pollfd fds[3] = {{sock4_, POLLIN, 0}, {sock6_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (running_.load()) {
    int r = poll(fds, 3, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    for (int s = 0; s < 2; s++) {
      if (fds[s].fd < 0 || (fds[s].revents & POLLIN) == 0) continue;
      for (;;) {
        for (int i = 0; i < kBatch; i++) {
          iovs[i] = {storage.data() + i * kReceiveBufferSize, kReceiveBufferSize};
          msgs[i] = {};
          msgs[i].msg_hdr.msg_iov = &iovs[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
          msgs[i].msg_hdr.msg_name = &addrs[i];
          msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
          msgs[i].msg_hdr.msg_control = controls[i];
          msgs[i].msg_hdr.msg_controllen = sizeof controls[i];
        }
        int n = recvmmsg(fds[s].fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;
        size_t stamped = 0;
        for (int i = 0; i < n; i++) {
          if (auto t = ArrivalStamp(msgs[i].msg_hdr)) arrivals[stamped++] = *t;
        }
        standing_queue_.Read(std::span(arrivals, stamped));
        // What the packets of this batch make the stack answer (mostly
        // acknowledgements) leaves in one go after the batch.
        HoldSends();
        if (deliver_batch_) deliver_batch_(true);
        for (int i = 0; i < n; i++) {
          if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
          Endpoint from = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&addrs[i]),
                                                 msgs[i].msg_hdr.msg_namelen);
          HandleDatagram(static_cast<uint8_t*>(iovs[i].iov_base), msgs[i].msg_len, from);
        }
        if (deliver_batch_) deliver_batch_(false);
        ReleaseSends();
        if (n < kBatch) break;
      }
    }
  }
}

void Engine::HandleDatagram(uint8_t* data, size_t n, const Endpoint& from) {
  // The type is one byte followed by three zero bytes.
  if (n < 4 || data[1] != 0 || data[2] != 0 || data[3] != 0) return;
  switch (data[0]) {
    case kMessageInitiation:
      if (n == kInitiationSize) HandleInitiation(data, from);
      break;
    case kMessageResponse:
      if (n == kResponseSize) HandleResponse(data, from);
      break;
    case kMessageCookieReply:
      if (n == kCookieReplySize) HandleCookieReply(data);
      break;
    case kMessageTransport:
      if (n >= kTransportMinSize) HandleTransport(data, n, from);
      break;
    default:
      break;
  }
}

bool Engine::UnderLoad(Clock::time_point now) {
  if (now - load_window_start_ >= 1s) {
    load_window_start_ = now;
    load_count_ = 0;
  }
  if (++load_count_ > kUnderLoadHandshakesPerSecond) under_load_until_ = now + kUnderLoadAfter;
  return UnderLoadForced() || now < under_load_until_;
}

bool Engine::CheckHandshakeMacs(Bytes msg, uint32_t sender, const Endpoint& from) {
  if (!checker_.CheckMac1(msg)) return false;
  const auto now = Clock::now();
  if (!UnderLoad(now)) return true;
  uint8_t source[18];
  Bytes src(source, from.CookieSource(source));
  if (checker_.CheckMac2(msg, src, now)) return true;
  // Under load, only a sender that proves it owns its address gets an
  // answer: it receives a cookie to put in mac2 next time.
  uint8_t reply[kCookieReplySize];
  checker_.CreateReply(reply, msg, sender, src, now);
  if (SendDatagram(reply, sizeof reply, from)) cookie_replies_sent_++;
  return false;
}

void Engine::HandleInitiation(const uint8_t* msg, const Endpoint& from) {
  Lock lk(mu_);
  if (closed_ || !have_private_ || !have_peer_) return;
  if (!CheckHandshakeMacs(Bytes(msg, kInitiationSize), LoadLe32(msg + 4), from)) return;
  auto in = ConsumeInitiation(keys_, msg);
  if (!in) return;
  const auto now = Clock::now();
  // Replayed initiations carry an old timestamp; floods come too fast.
  if (std::memcmp(in->timestamp.data(), handshake_.last_timestamp.data(), kTimestampSize) <= 0) {
    return;
  }
  if (now - handshake_.last_initiation_consumed < kHandshakeInitiationRate) return;
  handshake_.last_timestamp = in->timestamp;
  handshake_.last_initiation_consumed = now;

  uint8_t resp[kResponseSize];
  if (!CreateResponse(keys_, handshake_, *in, NewIndex(), resp)) return;
  generator_.AddMacs(resp, now);
  keypairs_.next = DeriveKeypair(handshake_, false, now);
  endpoint_ = from;
  OnSessionDerived();
  OnAnyAuthenticatedPacketReceived();
  OnAnyAuthenticatedPacketTraversal();
  if (!SendDatagram(resp, sizeof resp, from)) {
    Log("failed to send handshake response to " + from.ToString() + ": " + std::strerror(errno));
    return;
  }
  OnAnyAuthenticatedPacketSent();
}

void Engine::HandleResponse(const uint8_t* msg, const Endpoint& from) {
  Lock lk(mu_);
  if (closed_ || !have_private_ || !have_peer_) return;
  if (!CheckHandshakeMacs(Bytes(msg, kResponseSize), LoadLe32(msg + 4), from)) return;
  if (!ConsumeResponse(keys_, handshake_, msg)) return;
  const auto now = Clock::now();
  auto kp = DeriveKeypair(handshake_, true, now);
  keypairs_.previous = std::move(keypairs_.current);
  keypairs_.current = std::move(kp);
  keypairs_.next.reset();
  endpoint_ = from;
  timers_.sent_last_minute_handshake = false;
  OnSessionDerived();
  OnHandshakeComplete();
  OnAnyAuthenticatedPacketReceived();
  OnAnyAuthenticatedPacketTraversal();
  // The responder may use the session only after our first packet: send the
  // waiting packets, or a keepalive when none wait.
  SendKeepalive(lk);
}

void Engine::HandleCookieReply(const uint8_t* msg) {
  Lock lk(mu_);
  if (closed_ || !have_peer_) return;
  uint32_t receiver = LoadLe32(msg + 4);
  if (receiver == 0 ||
      (receiver != handshake_.local_index && !keypairs_.Uses(receiver))) {
    return;
  }
  if (generator_.ConsumeReply(msg, Clock::now())) cookie_replies_received_++;
}

void Engine::ConfirmSession(Lock& lk, const std::shared_ptr<Keypair>& kp) {
  if (keypairs_.next != kp) return;
  keypairs_.previous = std::move(keypairs_.current);
  keypairs_.current = std::move(keypairs_.next);
  keypairs_.next.reset();
  timers_.sent_last_minute_handshake = false;
  OnHandshakeComplete();
  if (!staged_.empty()) SendStaged(lk);
}

void Engine::HandleTransport(uint8_t* data, size_t n, const Endpoint& from) {
  const uint32_t index = LoadLe32(data + 4);
  const uint64_t counter = LoadLe64(data + 8);
  const auto& t = CurrentTimings();
  std::shared_ptr<Keypair> kp;
  {
    Lock lk(mu_);
    if (closed_) return;
    kp = keypairs_.Find(index);
    if (!kp || Clock::now() - kp->created >= t.reject_after_time) return;
  }
  if (counter >= t.reject_after_messages) return;
  uint8_t* body = data + kTransportHeaderSize;
  const size_t sealed = n - kTransportHeaderSize;
  if (!wg::Open(body, kp->receive_key.data(), counter, Bytes(body, sealed), Bytes())) return;
  if (!kp->replay.Accept(counter, t.reject_after_messages)) return;
  rx_bytes_.fetch_add(n, std::memory_order_relaxed);
  const std::span<const uint8_t> plain(body, sealed - kAeadTagSize);

  size_t length = 0;
  {
    Lock lk(mu_);
    if (closed_) return;
    const auto now = Clock::now();
    ConfirmSession(lk, kp);
    endpoint_ = from;
    OnAnyAuthenticatedPacketReceived();
    OnAnyAuthenticatedPacketTraversal();
    // The initiator renews a session that is about to expire while packets
    // still arrive on it.
    if (kp == keypairs_.current && kp->initiator && !timers_.sent_last_minute_handshake &&
        now - kp->created >= t.reject_after_time - t.keepalive_timeout - t.rekey_timeout) {
      timers_.sent_last_minute_handshake = true;
      SendHandshakeInitiation(lk, false);
    }
    if (plain.empty()) return;  // a keepalive
    OnDataReceived();
    length = PacketLength(plain);
    if (length == 0) return;
    auto src = PacketSource(plain);
    bool allowed = false;
    for (const auto& p : allowed_ips_) allowed = allowed || p.Contains(src->family, src->ip);
    if (!allowed) return;
  }
  if (deliver_) deliver_(plain.first(length));
}

}  // namespace zorvan::tunnel::wg
