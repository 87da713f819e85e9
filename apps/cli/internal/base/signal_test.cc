// The signal context end to end, in a process of its own: SIGINT twice ends
// its wait with "context canceled" and the process exits normally, and a
// child it starts has no blocked or ignored signals.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "base/process.h"

namespace zorvan::base {
namespace {

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line, or "" after `timeout` or at the end of the output.
  std::string Next(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[512];
      ssize_t n = ::read(fd_, tmp, sizeof tmp);
      if (n <= 0) return "";
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

uint64_t Mask(const std::string& line) {
  // "who SigXxx:\t0000000000004002"
  return std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
}

uint64_t Bit(int sig) { return uint64_t{1} << (sig - 1); }

// Starts the signal probe with its standard output on a pipe whose read end
// goes to *out_fd.
Result<pid_t> StartProbe(int* out_fd) {
  int fds[2];
  if (::pipe(fds) != 0) return Fail("pipe failed");
  SpawnOptions opts;
  opts.stdout_fd = fds[1];
  opts.search_path = false;
  auto pid = Spawn({ZORVAN_SIGNAL_PROBE}, opts);
  ::close(fds[1]);
  *out_fd = fds[0];
  return pid;
}

TEST(SignalContext, TwoInterruptsEndTheWaitAndChildrenStartClean) {
  int out_fd = -1;
  auto pid = StartProbe(&out_fd);
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  LineReader out(out_fd);
  using std::chrono::seconds;

  // The probe blocks SIGINT and SIGTERM and ignores SIGPIPE itself, so the
  // child's clean state below is the spawner's doing.
  const std::string self_blk = out.Next(seconds(10));
  const std::string self_ign = out.Next(seconds(10));
  ASSERT_EQ(self_blk.rfind("self SigBlk:", 0), 0u) << self_blk;
  ASSERT_EQ(self_ign.rfind("self SigIgn:", 0), 0u) << self_ign;
  EXPECT_EQ(Mask(self_blk) & (Bit(SIGINT) | Bit(SIGTERM)), Bit(SIGINT) | Bit(SIGTERM));
  EXPECT_NE(Mask(self_ign) & Bit(SIGPIPE), 0u);
  ASSERT_EQ(out.Next(seconds(10)), "ready");

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(*pid, SIGINT), 0);
  ASSERT_EQ(::kill(*pid, SIGINT), 0);
  const std::string woke = out.Next(seconds(5));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(woke, "woke: context canceled");
  EXPECT_LT(took, seconds(1));

  const std::string child_blk = out.Next(seconds(10));
  const std::string child_ign = out.Next(seconds(10));
  ASSERT_EQ(child_blk.rfind("child SigBlk:", 0), 0u) << child_blk;
  ASSERT_EQ(child_ign.rfind("child SigIgn:", 0), 0u) << child_ign;
  EXPECT_EQ(Mask(child_blk), 0u) << child_blk;
  EXPECT_EQ(Mask(child_ign), 0u) << child_ign;
  EXPECT_EQ(out.Next(seconds(10)), "done");
  ::close(out_fd);

  auto st = WaitChild(*pid);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited) << "ended by " << st->Text();
  EXPECT_EQ(st->code, 0);
}

TEST(SignalContext, TerminationSignalCancelsToo) {
  int out_fd = -1;
  auto pid = StartProbe(&out_fd);
  ASSERT_TRUE(pid.has_value());
  LineReader out(out_fd);
  std::string line;
  while (!(line = out.Next(std::chrono::seconds(10))).empty() && line != "ready") {
  }
  ASSERT_EQ(line, "ready");
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  EXPECT_EQ(out.Next(std::chrono::seconds(5)), "woke: context canceled");
  while (!out.Next(std::chrono::seconds(10)).empty()) {
  }
  ::close(out_fd);
  auto st = WaitChild(*pid);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->success()) << st->Text();
}

}  // namespace
}  // namespace zorvan::base
