// The state behind a Device, shared by the files of the engine: device.cc
// (life cycle and configuration), send.cc, receive.cc and
// timers.cc. One mutex guards the peer's state; encryption and
// decryption of transport data run outside it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tunnel/wg/config.h"
#include "tunnel/wg/cookie.h"
#include "tunnel/wg/device.h"
#include "tunnel/wg/keypair.h"
#include "tunnel/wg/noise.h"
#include "tunnel/wg/standing_queue.h"

namespace zorvan::tunnel::wg {

bool UnderLoadForced();

struct TimerState {
  std::optional<Clock::time_point> retransmit_handshake;
  std::optional<Clock::time_point> send_keepalive;
  std::optional<Clock::time_point> new_handshake;
  std::optional<Clock::time_point> zero_key_material;
  std::optional<Clock::time_point> persistent_keepalive;
  bool need_another_keepalive = false;
  int handshake_attempts = 0;
  bool sent_last_minute_handshake = false;
};

class Engine {
 public:
  Engine(Device::Deliver deliver, Device::Logger log);
  ~Engine();

  base::Status Open();
  base::Status IpcSet(std::string_view text);
  base::Status Up();
  void Send(std::span<const uint8_t> packet);
  // From HoldSends until the matching ReleaseSends (they nest), the
  // transport packets this thread seals leave together, in one system call,
  // at the release.
  void HoldSends();
  void ReleaseSends();
  // Before Up: the receiving thread reads it without a lock.
  void SetDeliverBatch(Device::DeliverBatch batch) { deliver_batch_ = std::move(batch); }
  void Close();
  uint16_t Port() const { return port_; }
  Device::Stats GetStats() const;
  bool HoldsSecrets() const;

  // receiving (receive.cc)
  void ReceiveLoop();
  void HandleDatagram(uint8_t* data, size_t n, const Endpoint& from);

 private:
  friend class Device;
  using Lock = std::unique_lock<std::mutex>;

  // receive.cc
  bool CheckHandshakeMacs(Bytes msg, uint32_t sender, const Endpoint& from);
  void HandleInitiation(const uint8_t* msg, const Endpoint& from);
  void HandleResponse(const uint8_t* msg, const Endpoint& from);
  void HandleCookieReply(const uint8_t* msg);
  void HandleTransport(uint8_t* data, size_t n, const Endpoint& from);
  // Promotes the responder's next session once the initiator used it.
  void ConfirmSession(Lock& lk, const std::shared_ptr<Keypair>& kp);

  // send.cc; all with mu_ held
  void SendHandshakeInitiation(Lock& lk, bool retry);
  void SendKeepalive(Lock& lk);
  // Sends the waiting packets when a usable session exists, else starts a
  // handshake.
  void SendStaged(Lock& lk);
  void Stage(std::span<const uint8_t> packet);
  bool SendDatagram(const uint8_t* data, size_t n, const Endpoint& to);
  // Sends what this thread holds back; mu_ held.
  void FlushSends();
  // Seals `packet` into a transport message for `kp` with counter `nonce`
  // and sends it to `to`.
  void SealAndSend(const Keypair& kp, uint64_t nonce, std::span<const uint8_t> packet,
                   const Endpoint& to);
  uint32_t NewIndex() const;

  // timers.cc; all with mu_ held
  void TimerLoop();
  void SetTimer(std::optional<Clock::time_point>& t, Clock::time_point when);
  Clock::duration Jitter() const;
  void OnDataSent();
  void OnDataReceived();
  void OnAnyAuthenticatedPacketSent();
  void OnAnyAuthenticatedPacketReceived();
  void OnAnyAuthenticatedPacketTraversal();
  void OnHandshakeInitiated();
  void OnHandshakeComplete();
  void OnSessionDerived();
  void ExpiredRetransmitHandshake(Lock& lk);
  void ExpiredSendKeepalive(Lock& lk);
  void ExpiredNewHandshake(Lock& lk);
  void ExpiredZeroKeyMaterial();
  void ExpiredPersistentKeepalive(Lock& lk);
  bool UnderLoad(Clock::time_point now);

  void Log(std::string_view message) const;
  void WipeAll();

  const Device::Deliver deliver_;
  Device::DeliverBatch deliver_batch_;
  const Device::Logger log_;

  int sock4_ = -1;
  int sock6_ = -1;
  int wake_fd_ = -1;
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool up_ = false;
  bool closed_ = false;
  std::atomic<bool> running_{false};
  std::thread receiver_;
  std::thread timer_;
  Clock::time_point wake_at_ = Clock::time_point::max();
  mutable uint64_t jitter_state_ = 0;  // guarded by mu_

  // device keys and the one peer
  bool have_private_ = false;
  bool have_peer_ = false;
  StaticKeys keys_;
  CookieChecker checker_;
  CookieGenerator generator_;
  std::optional<Endpoint> endpoint_;
  uint16_t keepalive_interval_ = 0;
  std::vector<Prefix> allowed_ips_;

  Handshake handshake_;
  Keypairs keypairs_;
  TimerState timers_;
  std::deque<std::vector<uint8_t>> staged_;

  // handshake load accounting
  Clock::time_point load_window_start_{};
  int load_count_ = 0;
  Clock::time_point under_load_until_{};

  // statistics
  StandingQueueMeter standing_queue_;  // written by the receiving thread
  std::atomic<uint64_t> tx_bytes_{0};
  std::atomic<uint64_t> rx_bytes_{0};
  uint64_t handshakes_ = 0;
  uint64_t cookie_replies_sent_ = 0;
  uint64_t cookie_replies_received_ = 0;
  std::optional<std::chrono::system_clock::time_point> last_handshake_;
};

}  // namespace zorvan::tunnel::wg
