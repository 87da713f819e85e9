// tunnel_driver: brings a tunnel up the way the commands do (Up, WaitReady,
// Forward) and reports each step on standard output, one line each:
//
//   started <CLOCK_MONOTONIC nanoseconds just before Up>
//   up | ready | port <n> | error: <text>
//
// Then it reads commands from standard input, one per line, answering each:
//   close-listener   -> "listener closed" (or "error: ...")
//   close-tunnel     -> "tunnel closed"
//   maxrss           -> "maxrss <KiB>"
//   forward HOST:PORT -> "port <n>": one more forward through the same tunnel
// End of input closes the listener and the tunnel and ends the program.
//
//   tunnel_driver --key-file F --address A --hub-key K --endpoint E
//                 --allowed-ips P [--keepalive N] [--log-stderr]
//                 [--wait-ready HOST:PORT] [--wait-seconds S] [--forward HOST:PORT]
//                 [--rekey-after-ms N] [--quick-recovery]   (builds with test hooks only)
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "tunnel/tunnel.h"
#include "tunnel/wg/device.h"

using namespace zorvan;

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The peak resident size of this process image. (getrusage's ru_maxrss
// would also count the program that exec'd this one, such as `ip netns exec`.)
long MaxRssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  base::Context ctx = base::SignalContext();
  std::map<std::string, std::string> opt;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--log-stderr" || a == "--quick-recovery") {
      opt[a] = "1";
    } else if (a.rfind("--", 0) == 0 && i + 1 < argc) {
      opt[a] = argv[++i];
    } else {
      std::fprintf(stderr, "tunnel_driver: unexpected argument %s\n", a.c_str());
      return 64;
    }
  }
  std::string key;
  {
    std::ifstream f(opt["--key-file"]);
    std::stringstream ss;
    ss << f.rdbuf();
    key = ss.str();
  }
#ifdef ZORVAN_TEST_HOOKS
  if (opt.count("--rekey-after-ms") || opt.count("--quick-recovery")) {
    tunnel::wg::Timings t;
    if (opt.count("--rekey-after-ms")) {
      // Sessions renew every N ms; a session lives half as long again.
      auto ms = std::chrono::milliseconds(std::stol(opt["--rekey-after-ms"]));
      t.rekey_after_time = ms;
      t.reject_after_time = ms * 3 / 2 + std::chrono::seconds(2);
      t.rekey_timeout = std::min<std::chrono::steady_clock::duration>(t.rekey_timeout, ms / 2);
    }
    if (opt.count("--quick-recovery")) {
      // A peer that stopped answering is noticed within a few seconds.
      t.rekey_timeout = std::chrono::seconds(1);
      t.keepalive_timeout = std::chrono::seconds(1);
    }
    tunnel::wg::SetTimingsForTesting(t);
  }
#endif

  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  Say("started " + std::to_string(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec));
  int64_t keepalive = opt.count("--keepalive") ? std::stoll(opt["--keepalive"]) : 0;
  auto t = tunnel::Up(key, opt["--address"], opt["--hub-key"], opt["--endpoint"], opt["--allowed-ips"],
                      keepalive, opt.count("--log-stderr") ? stderr : stdout);
  if (!t) {
    Say("error: " + t.error().message());
    return 1;
  }
  Say("up");
  if (opt.count("--wait-ready")) {
    auto wait = std::chrono::seconds(opt.count("--wait-seconds") ? std::stol(opt["--wait-seconds"]) : 30);
    auto r = (*t)->WaitReady(ctx, opt["--wait-ready"], wait);
    if (!r) {
      Say("error: " + r.error().message());
      (*t)->Close();
      return 2;
    }
    Say("ready");
  }
  std::unique_ptr<tunnel::Listener> ln;
  if (opt.count("--forward")) {
    auto l = (*t)->Forward(ctx, opt["--forward"]);
    if (!l) {
      Say("error: " + l.error().message());
      (*t)->Close();
      return 3;
    }
    ln = std::move(*l);
    Say("port " + std::to_string(ln->Port()));
  }
  std::vector<std::unique_ptr<tunnel::Listener>> more;
  std::string cmd;
  while (std::getline(std::cin, cmd)) {
    if (cmd.rfind("forward ", 0) == 0) {
      auto l = (*t)->Forward(ctx, cmd.substr(8));
      if (l) more.push_back(std::move(*l));
      Say(l ? "port " + std::to_string(more.back()->Port()) : "error: " + l.error().message());
    } else if (cmd == "close-listener") {
      auto r = ln ? ln->Close() : base::Status(base::Fail("no listener"));
      Say(r ? "listener closed" : "error: " + r.error().message());
    } else if (cmd == "close-tunnel") {
      (*t)->Close();
      Say("tunnel closed");
    } else if (cmd == "maxrss") {
      Say("maxrss " + std::to_string(MaxRssKiB()));
    } else {
      Say("error: unknown command " + cmd);
    }
  }
  if (ln) (void)ln->Close();
  for (auto& l : more) (void)l->Close();
  (*t)->Close();
  return 0;
}
