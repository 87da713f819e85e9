// What `connect`, `ssh` and the machine-facing `tunnel` mode share: the checks
// of a rental's connect description, the system `ssh` argument list and the
// clean-ups of a command that owns a tunnel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/error.h"

namespace zorvan::cmd {

// How long `ssh` and the `tunnel` mode wait for the rental's SSH server to
// answer through a new tunnel.
inline constexpr std::chrono::seconds kReadyWait{30};
// kReadyWait, unless a test build is told to wait less
// (ZORVAN_TEST_TUNNEL_WAIT_MS).
std::chrono::milliseconds readyWait();

inline constexpr char kNoTunnel[] = "the /connect response has no tunnel";
inline constexpr char kNoSSHEndpoint[] = "this rental has no SSH endpoint";
inline constexpr char kNoAnswer[] = "the tunnel came up but the rental did not answer";

// "%s (state: %s)": the description's detail whenever it carries one (an
// empty one too), else "not ready", and its state.
base::Error notReady(const api::Connect& c);

// The SSH user from the control plane goes onto the `ssh` command line and to
// the desktop application; it must be 1 to 32 of letters, digits, ".", "_" and
// "-", not starting with "-". Otherwise: "the SSH user %q is not a safe user
// name".
base::Status checkSSHUser(std::string_view user);

// The SSH part of a connect description, in this order: the user
// (checkSSHUser); the port, 1 to 65535 ("the connect answer's SSH port %d is
// not a port (1–65535)"); the host, which holds no control character ("the
// connect answer's host holds a control character") and is an IPv4 or IPv6
// address or a well-formed host name ("the connect answer's SSH host %q is
// not a host name or address"). Whatever passes can be shown in a command
// line a person pastes: it carries no option, white space or shell text.
base::Status checkSSHPart(const api::SSH& ssh);

// What must hold before a tunnel is built, with both parts present, before
// any key is read: checkSSHPart; a host that is an address, since the tunnel
// resolves no names ("the connect answer's SSH host %q is not an address
// (host names are not resolved through the tunnel)"); and no value that goes
// into the engine's line-based configuration text (server_public_key,
// endpoint, allowed_ips) holds a control character ("the connect answer's %s
// holds a control character").
base::Status checkTunnelValues(const api::Connect& c);

// The system `ssh` program's arguments (without the program's name) for a
// session through the loopback forward on `port`.
std::vector<std::string> buildSSHArgs(int port, std::string_view user, std::string_view identity,
                                      bool identities_only, const std::vector<std::string>& extra);

// "host:port" ("[host]:port" for an IPv6 address), the target of the
// readiness wait and of the forward.
std::string sshTarget(const api::SSH& ssh);

// Clean-ups filed as their resources are acquired; they run last filed
// first, once, on Run() or when the stack goes out of scope.
class Cleanups {
 public:
  Cleanups() = default;
  Cleanups(const Cleanups&) = delete;
  Cleanups& operator=(const Cleanups&) = delete;
  ~Cleanups() { Run(); }

  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
  void Run() {
    while (!fns_.empty()) {
      auto fn = std::move(fns_.back());
      fns_.pop_back();
      fn();
    }
  }

 private:
  std::vector<std::function<void()>> fns_;
};

}  // namespace zorvan::cmd
