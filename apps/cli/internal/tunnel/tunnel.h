// One WireGuard tunnel to a rental's hub that lives entirely inside this
// process: a user-space TCP/IP stack is the WireGuard device's network
// interface, connections to the rental are dialled through that stack, and a
// loopback listener relays local connections to one target inside the tunnel.
//
// Callers use it in one order: Up, WaitReady, Forward; at the end Close of
// the Listener, then Close of the Tunnel, on every way out once each exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace zorvan::tunnel {

namespace wg {
class Device;
}
namespace netstack {
class Netstack;
}
struct ListenerState;
struct RelayCount;

// The interface settings of the stack.
inline constexpr int kMTU = 1420;
inline constexpr char kNameServer[] = "127.0.0.1";
inline constexpr int kDefaultKeepalive = 25;

// One loopback forward, made only by Tunnel::Forward.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The TCP port on 127.0.0.1 that the system chose.
  int Port() const { return port_; }
  // Stops accepting; connections already relayed go on until one of their
  // ends closes or the tunnel is closed. The listener's own close error.
  base::Status Close();

 private:
  friend class Tunnel;
  Listener(std::shared_ptr<ListenerState> s, int port) : s_(std::move(s)), port_(port) {}
  std::shared_ptr<ListenerState> s_;
  int port_;
};

// One running tunnel, made only by Up and owned by the command flow that made it.
class Tunnel {
 public:
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Proves that the rental answers on target ("host:port") before anything
  // is forwarded: dials through the tunnel (3 s per try, 500 ms between
  // tries) until a connection is made or `wait` has passed. When the last
  // try timed out and no WireGuard handshake with the hub ever completed,
  // the error names the missing handshake as the cause.
  base::Status WaitReady(const base::Context& ctx, std::string_view target,
                         std::chrono::steady_clock::duration wait);

  // Listens on 127.0.0.1 (a port the system picks) and relays every accepted
  // connection to target through the tunnel, each with its own connection.
  base::Result<std::unique_ptr<Listener>> Forward(const base::Context& ctx, std::string_view target);

  // Stops the engine and the stack, which ends every relayed connection. A
  // second Close does nothing.
  void Close();

 private:
  friend base::Result<std::unique_ptr<Tunnel>> Up(std::string_view, std::string_view, std::string_view,
                                                  std::string_view, std::string_view, int64_t,
                                                  std::FILE*);
  Tunnel(std::unique_ptr<wg::Device> dev, std::shared_ptr<netstack::Netstack> net, std::string hub);
  std::unique_ptr<wg::Device> dev_;
  std::shared_ptr<netstack::Netstack> net_;
  std::shared_ptr<RelayCount> relays_;
  std::string hub_;  // the hub's endpoint, as configured
  bool done_ = false;
};

// Brings a tunnel up. Keys are standard base64 of 32 bytes; endpoint is a
// numeric "ip:port" ("[v6]:port"); allowed_ips one prefix; keepalive in
// seconds (0 or below: 25). The engine's error lines go to `log` (standard
// output unless the caller chooses otherwise).
base::Result<std::unique_ptr<Tunnel>> Up(std::string_view private_key, std::string_view tunnel_address,
                                         std::string_view hub_public_key, std::string_view endpoint,
                                         std::string_view allowed_ips, int64_t keepalive,
                                         std::FILE* log = stdout);

// A base64 key as 64 lower-case hexadecimal digits.
base::Result<std::string> wgKey(std::string_view key);

// The engine's configuration text: five lines (keys already in hex).
std::string ConfigText(std::string_view private_hex, std::string_view public_hex,
                       std::string_view endpoint, int64_t keepalive, std::string_view allowed_ips);

// One line of the engine's error log: "ERROR: zorvan: 2006/01/02 15:04:05 message\n", local time.
std::string LogLine(std::chrono::system_clock::time_point t, std::string_view message);

}  // namespace zorvan::tunnel
