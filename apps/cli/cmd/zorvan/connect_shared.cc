// The checks, the readiness wait and the ssh argument list that `connect`,
// `ssh` and the `tunnel` mode share.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/quote.h"
#include "base/sshnames.h"
#include "base/utf8.h"
#include "connect.h"

namespace zorvan::cmd {

// Checks a rental's connect description before its values reach a command line or the tunnel, and
// builds the ssh arguments and the target address. checkTunnelValues starts with checkSSHPart,
// which starts with checkSSHUser, and the first check that fails gives the error. buildSSHArgs and
// sshTarget test nothing themselves, so a caller runs the checks beforehand. readyWait gives the
// fixed wait, unless a build with ZORVAN_TEST_HOOKS finds a whole, non-negative number of
// milliseconds in the environment.
std::chrono::milliseconds readyWait() {
#ifdef ZORVAN_TEST_HOOKS
  if (const char* v = std::getenv("ZORVAN_TEST_TUNNEL_WAIT_MS"); v != nullptr) {
    const std::string_view text(v);
    int64_t ms = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec == std::errc() && end == text.data() + text.size() && ms >= 0) return std::chrono::milliseconds(ms);
  }
#endif
  return kReadyWait;
}

base::Error notReady(const api::Connect& c) {
  const std::string why = c.Detail ? *c.Detail : std::string("not ready");
  return base::Error(why + " (state: " + c.State + ")");
}

base::Status checkSSHUser(std::string_view user) {
  if (base::IsSafeSSHUser(user)) return {};
  return base::Fail("the SSH user " + base::Quote(user) + " is not a safe user name");
}

namespace {

// "the connect answer's <name> holds a control character" when `value` holds
// one (C0 with line feed and tab, DEL, C1).
base::Status checkNoControl(const char* name, std::string_view value) {
  // Steps by decoded character, not by byte: the second byte of "É" (C3 89) would look like a C1
  // control on its own.
  for (size_t i = 0; i < value.size();) {
    const base::Rune r = base::DecodeRune(value, i);
    if (r.valid && base::IsControl(r.value)) {
      return base::Fail(std::string("the connect answer's ") + name + " holds a control character");
    }
    i += r.size;
  }
  return {};
}

}  // namespace

base::Status checkSSHPart(const api::SSH& ssh) {
  TRY(checkSSHUser(ssh.User));
  if (ssh.Port < 1 || ssh.Port > 65535) {
    return base::Fail("the connect answer's SSH port " + std::to_string(ssh.Port) + " is not a port (1\u201365535)");
  }
  // Comes before the form check, so that a host with a control character gets the message that
  // says so.
  TRY(checkNoControl("host", ssh.Host));
  if (base::SSHHostForm(ssh.Host) == base::HostForm::kInvalid) {
    return base::Fail("the connect answer's SSH host " + base::Quote(ssh.Host) + " is not a host name or address");
  }
  return {};
}

// Reads c.SSH and c.Tunnel without testing them; cmdSSH returns earlier when either is missing.
base::Status checkTunnelValues(const api::Connect& c) {
  TRY(checkSSHPart(*c.SSH));
  if (base::SSHHostForm(c.SSH->Host) == base::HostForm::kName) {
    return base::Fail("the connect answer's SSH host " + base::Quote(c.SSH->Host) +
                      " is not an address (host names are not resolved through the tunnel)");
  }
  const std::pair<const char*, const std::string*> values[] = {
      {"server_public_key", &c.Tunnel->ServerPublicKey},
      {"endpoint", &c.Tunnel->Endpoint},
      {"allowed_ips", &c.Tunnel->AllowedIPs},
  };
  for (const auto& [name, value] : values) TRY(checkNoControl(name, *value));
  return {};
}

std::vector<std::string> buildSSHArgs(int port, std::string_view user, std::string_view identity,
                                      bool identities_only, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-p", std::to_string(port)};
  if (!identity.empty()) {
    args.insert(args.end(), {"-i", std::string(identity)});
    // Keeps ssh from also offering other keys an agent holds; without a named key there is nothing
    // to limit it to.
    if (identities_only) args.insert(args.end(), {"-o", "IdentitiesOnly=yes"});
  }
  // Different rentals are reached through the same loopback address, so saved host keys could
  // clash; none are stored or asked about. -a and -x turn off agent and X11 forwarding, and the
  // last option drops port forwards set in ssh's configuration.
  args.insert(args.end(), {"-o", "UserKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
                           "LogLevel=ERROR", "-a", "-x", "-o", "ClearAllForwardings=yes"});
  args.push_back(std::string(user) + "@127.0.0.1");
  // ssh keeps the first value it meets for most options, so an -o given here does not replace one
  // set above.
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::string sshTarget(const api::SSH& ssh) {
  const std::string port = std::to_string(ssh.Port);
  // Without brackets, fd00::1 with port 2222 would read fd00::1:2222, where the port looks like
  // part of the address.
  if (base::SSHHostForm(ssh.Host) == base::HostForm::kIPv6) return "[" + ssh.Host + "]:" + port;
  return ssh.Host + ":" + port;
}

}  // namespace zorvan::cmd
