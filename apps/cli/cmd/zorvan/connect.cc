// `zorvan connect` (what a user needs to build a tunnel of their own) and
// `zorvan ssh` (a shell through the in-process tunnel and a loopback forward).
#include "connect.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "api/client.h"
#include "base/output.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/tabwriter.h"
#include "commands.h"
#include "config/config.h"
#include "common.h"
#include "sshkey/sshkey.h"
#include "tunnel/tunnel.h"

namespace zorvan::cmd {

namespace {

// The connect description of the rental that `ref` names.
base::Result<api::Connect> describe(const Context& ctx, const std::string& ref, std::string* id) {
  api::Client c = TRY(client());
  *id = TRY(resolve(ctx, c, ref));
  return c.Connect(ctx, *id);
}

// Runs `argv` on this program's own standard streams until it ends; an end
// of `ctx` kills it. Success only for exit status 0.
base::Status runChild(const Context& ctx, const std::vector<std::string>& argv) {
  // Standard output that already failed is the error; ssh is not started.
  TRY(base::FlushStdout());
  std::fflush(stderr);
  // The API key stays with us: nothing the child runs needs it.
  base::SpawnOptions opts;
  opts.unset_env = {config::kEnvKey};
  const pid_t pid = TRY(base::Spawn(argv, opts));

  // The kill on cancellation must never reach a reaped (and so reusable)
  // pid: the child is waited for without reaping it first, and the kill is
  // switched off under the lock before the child is reaped.
  struct Guard {
    std::mutex mu;
    bool ended = false;
  };
  auto guard = std::make_shared<Guard>();
  const auto id = ctx.OnDone([guard, pid] {
    std::lock_guard<std::mutex> lock(guard->mu);
    if (!guard->ended) ::kill(pid, SIGKILL);
  });
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lock(guard->mu);
    guard->ended = true;
  }
  ctx.RemoveOnDone(id);
  const base::ExitStatus st = TRY(base::WaitChild(pid));
  if (st.success()) return {};
  return base::Fail(st.Text());
}

// The not-ready text carries the control plane's detail and state; on a
// person's terminal it stays one line with its control characters shown as
// U+FFFD (the machine-facing tunnel mode passes it on as it came).
base::Error guarded(const base::Error& e) { return base::Error(base::SafeCell(e.message())); }

}  // namespace

Status cmdConnect(const Context& ctx, const Words& words) {
  if (words.empty()) return base::Fail("usage: zorvan connect <instance>");
  std::string id;
  const api::Connect c = TRY(describe(ctx, words[0], &id));
  if (!c.Ready) return base::Fail(guarded(notReady(c)));
  if (!c.Tunnel) return base::Fail(kNoTunnel);
  if (c.SSH) TRY(checkSSHPart(*c.SSH));

  const api::Tunnel& t = *c.Tunnel;
  std::string address = base::SafeCell(t.RenterAddress);
  if (!address.ends_with("/32")) address += "/32";
  std::string text = "Instance " + shortID(c.InstanceID) + " is ready.\n\n";
  text += "WireGuard peer:\n";
  text += "  Address     " + address + "\n";
  text += "  PublicKey   " + base::SafeCell(t.ServerPublicKey) + "\n";
  text += "  Endpoint    " + base::SafeCell(t.Endpoint) + "\n";
  text += "  AllowedIPs  " + base::SafeCell(t.AllowedIPs) + "\n";
  text += "  Keepalive   " + std::to_string(t.KeepaliveSeconds) + "s\n";
  if (c.SSH) {
    text += "\nOnce the tunnel is up:\n  ssh -p " + std::to_string(c.SSH->Port) + " " + base::SafeCell(c.SSH->User) + "@" +
            base::SafeCell(c.SSH->Host) + "\n";
  }
  text += "\nNote: your own private key is never sent to Zorvan, so it is not shown\n";
  text += "here \u2014 use the one you generated when you launched this rental.\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return base::FlushStdout();
}

Status cmdSSH(const Context& ctx, const Words& words) {
  if (words.empty()) return base::Fail("usage: zorvan ssh <instance> [-- ssh args]");
  const Words extra(words.begin() + 1, words.end());
  std::string id;
  const api::Connect c = TRY(describe(ctx, words[0], &id));
  if (!c.Ready) return base::Fail(guarded(notReady(c)));
  if (!c.Tunnel) return base::Fail(kNoTunnel);
  if (!c.SSH) return base::Fail(kNoSSHEndpoint);
  TRY(checkTunnelValues(c));

  const std::string key = TRY(sshkey::loadPrivateKey());
  const api::Tunnel& t = *c.Tunnel;
  // What the clean-ups close outlives them.
  std::unique_ptr<tunnel::Tunnel> tun;
  std::unique_ptr<tunnel::Listener> ln;
  Cleanups cleanups;
  tun = TRY(tunnel::Up(key, t.RenterAddress, t.ServerPublicKey, t.Endpoint, t.AllowedIPs, t.KeepaliveSeconds));
  cleanups.Add([&tun] { tun->Close(); });

  const std::string target = sshTarget(*c.SSH);
  std::fflush(stdout);
  std::fprintf(stderr, "Connecting to %s...\n", shortID(id).c_str());
  std::fflush(stderr);

  if (auto st = tun->WaitReady(ctx, target, readyWait()); !st) {
    return base::Fail(base::Error::Wrapf(kNoAnswer, std::move(st).error()));
  }
  ln = TRY(tun->Forward(ctx, target));
  cleanups.Add([&ln] { (void)ln->Close(); });

  const sshkey::Identity identity = TRY(sshkey::sshIdentity());
  std::vector<std::string> argv = {"ssh"};
  for (auto& a : buildSSHArgs(ln->Port(), c.SSH->User, identity.path, identity.identities_only, extra)) {
    argv.push_back(std::move(a));
  }
  return runChild(ctx, argv);
}

}  // namespace zorvan::cmd
