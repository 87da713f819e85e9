// A small program on the base library for the signal tests: it takes the
// signal context, reports its own signal state, waits on the context, says
// why the wait ended, then starts a child that reports its signal state.
//
// Output lines: "self SigBlk: <hex>", "self SigIgn: <hex>", "ready", then
// "woke: <error text>", "child SigBlk: <hex>", "child SigIgn: <hex>", "done".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/context.h"
#include "base/process.h"

using namespace zorvan::base;

namespace {

void Report(const std::string& who, const std::string& status) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) {
      std::printf("%s %s\n", who.c_str(), line.c_str());
    }
  }
  std::fflush(stdout);
}

}  // namespace

int main() {
  Context ctx = SignalContext();
  {
    std::ifstream f("/proc/self/status");
    std::stringstream ss;
    ss << f.rdbuf();
    Report("self", ss.str());
  }
  std::printf("ready\n");
  std::fflush(stdout);

  const bool slept = ctx.Sleep(std::chrono::seconds(60));
  auto err = ctx.Err();
  std::printf("woke: %s\n", slept ? "slept to the end" : (err ? err->message().c_str() : "no error"));
  std::fflush(stdout);

  int fds[2];
  if (::pipe(fds) != 0) return 2;
  SpawnOptions opts;
  opts.stdout_fd = fds[1];
  auto pid = Spawn({"cat", "/proc/self/status"}, opts);
  ::close(fds[1]);
  if (!pid) {
    std::printf("spawn: %s\n", pid.error().message().c_str());
    return 3;
  }
  std::string status;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) status.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  auto st = WaitChild(*pid);
  if (!st || !st->success()) return 4;
  Report("child", status);
  std::printf("done\n");
  std::fflush(stdout);
  ReleaseSignalContext();
  return 0;
}
