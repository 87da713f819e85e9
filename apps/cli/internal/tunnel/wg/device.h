// The WireGuard device: one peer, a UDP binding on the host network (IPv4
// and, where the host has it, IPv6; ports chosen by the system), and threads
// of its own (one reads UDP, one runs the timers). IP packets go in through
// Send and come out, decrypted and checked against the peer's allowed IPs,
// through the Deliver callback. The receiving thread also measures how long
// datagrams wait in the UDP sockets before it reads them (StandingQueue).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "tunnel/wg/constants.h"

namespace zorvan::tunnel::wg {

class Engine;

class Device {
 public:
  // A decrypted inbound IP packet. Called on the device's receiving thread;
  // the span is valid only during the call.
  using Deliver = std::function<void(std::span<const uint8_t> ip_packet)>;
  // Called on the receiving thread with true before it delivers the packets
  // of one batch read from the socket and with false after them, so that the
  // receiver may hold what it locks for a packet across the whole batch.
  using DeliverBatch = std::function<void(bool begin)>;
  // One error-level message (a refused configuration, a failed send). It
  // may be called with the device's lock held: it must not call the device.
  using Logger = std::function<void(std::string_view message)>;

  static base::Result<std::unique_ptr<Device>> Create(Deliver deliver, Logger log);

  // Applies configuration text (see config.h). A refused text changes
  // nothing; its error is logged and returned.
  base::Status IpcSet(std::string_view config);
  // Brackets each batch of deliveries (see DeliverBatch); set before Up.
  void SetDeliverBatch(DeliverBatch batch);
  // Starts the threads; from now on packets flow.
  base::Status Up();
  // An outbound IP packet. Never blocks for long: while no session exists,
  // the packet waits (a bounded number of them) and a handshake starts.
  void Send(std::span<const uint8_t> ip_packet);
  // Between these (on one thread), sends leave together at the end.
  void HoldSends();
  void ReleaseSends();
  // Stops the threads, closes UDP and wipes every key. Idempotent.
  void Close();
  ~Device();

  // The UDP port the system chose (the same for IPv4 and IPv6).
  uint16_t Port() const;

  struct Stats {
    uint64_t tx_bytes = 0;  // UDP payload bytes sent
    uint64_t rx_bytes = 0;  // UDP payload bytes received and authenticated
    uint64_t handshakes = 0;
    uint64_t cookie_replies_sent = 0;
    uint64_t cookie_replies_received = 0;
    std::optional<std::chrono::system_clock::time_point> last_handshake;
  };
  Stats GetStats() const;

  // The standing queue in front of the receiving thread: the shortest time
  // that a datagram read in the last 10 ms waited in a UDP socket, from the
  // kernel's arrival stamp to the read; 0 when none was read then. Any
  // thread; lock-free.
  std::chrono::nanoseconds StandingQueue() const;

  // Whether the device holds any secret: its private key, the shared static
  // secret, a session or handshake key, a cookie secret, or waiting packets.
  bool HoldsSecretsForTesting() const;

#ifdef ZORVAN_TEST_HOOKS
  // Hands one datagram to the receiving path as if it came from `from`
  // ("a.b.c.d:port").
  void InjectForTesting(std::span<const uint8_t> datagram, std::string_view from);
  // Replaces the wall clock that the standing queue is measured on (the
  // kernel's stamps are wall-clock times); before Up.
  void SetWallClockForTesting(std::function<std::chrono::nanoseconds()> now);
#endif

 private:
  explicit Device(std::unique_ptr<Engine> e);
  std::unique_ptr<Engine> e_;
};

#ifdef ZORVAN_TEST_HOOKS
// Replaces the protocol's timing rules for every device (tests shorten the
// rekey and retransmission times). Call before the devices start.
void SetTimingsForTesting(const Timings& t);
void ResetTimingsForTesting();
// Makes every device behave as a responder under load (answers handshakes
// that lack a valid mac2 with a cookie reply).
void SetUnderLoadForTesting(bool on);
#endif

}  // namespace zorvan::tunnel::wg
