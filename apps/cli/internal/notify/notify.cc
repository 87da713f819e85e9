#include "notify/notify.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/duration.h"

namespace zorvan::notify {

namespace {

using Clock = std::chrono::steady_clock;

// The most of the first line of the notifier's standard error that is kept:
// enough for any message a notifier means a person to read.
constexpr size_t kReasonMax = 1024;

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The first line of what the child writes to its standard error; the rest is
// read and dropped.
class FirstLine {
 public:
  void Add(const char* data, size_t n) {
    if (done_) return;
    std::string_view in(data, n);
    size_t nl = in.find('\n');
    if (nl != std::string_view::npos) {
      in = in.substr(0, nl);
      done_ = true;
    }
    size_t room = kReasonMax - line_.size();
    if (in.size() > room) {
      in = in.substr(0, room);
      done_ = true;
      cut_ = true;
    }
    line_.append(in);
  }

  std::string Line() const {
    std::string s = line_;
    if (cut_) {
      // Leave out a character that the cut split: step back over its
      // continuation bytes to its first byte, and drop it when the bytes
      // its first byte announces are not all there.
      size_t start = s.size();
      while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80)
        --start;
      if (start > 0) {
        unsigned char lead = static_cast<unsigned char>(s[start - 1]);
        size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (s.size() - (start - 1) < want) s.resize(start - 1);
      }
    }
    // A line ended by CR LF ends at the CR.
    if (!s.empty() && s.back() == '\r') s.pop_back();
    return s;
  }

 private:
  std::string line_;
  bool done_ = false;
  bool cut_ = false;
};

// Reads what the pipe holds now, without waiting, and at most about 1 MiB at
// a time: a writer that never pauses must not keep us from looking at the
// clock and the context. False once the pipe is at its end (or broken).
bool drain(int fd, FirstLine& reason) {
  char buf[65536];
  for (int reads = 0; reads < 16;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      reason.Add(buf, static_cast<size_t>(n));
      ++reads;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
  return true;
}

std::optional<base::ExitStatus> collected(pid_t pid, bool block) {
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &st, block ? 0 : WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    // Not ended yet (0), or no longer ours to wait for (ECHILD): nothing
    // here can make the second case better, so treat it as ended.
    if (r == 0) return std::nullopt;
    return base::ExitStatus{.exited = true, .code = 0};
  }
  return base::ExitStatus::FromWait(st);
}

// Kills the child and whatever it started in its session, and collects it.
// Until it is collected its pid (and group id) cannot name another process.
void end(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  collected(pid, true);
}

}  // namespace

Prepared Command(std::string_view title, std::string_view body) {
  std::string escaped;
  escaped.reserve(body.size());
  for (char c : body) {
    escaped += c;
    if (c == '\\') escaped += c;
  }
  Prepared p;
  p.argv = {kProgram, "--", std::string(title), std::move(escaped)};
  p.options.env = {{"ZORVAN_TITLE", std::string(title)}, {"ZORVAN_BODY", std::string(body)}};
  p.options.unset_env = {"ZORVAN_API_KEY"};
  return p;
}

base::Status Send(const base::Context& ctx, std::string_view title, std::string_view body,
                  std::chrono::nanoseconds wait) {
  // Once the caller is being stopped, no new notifier starts.
  if (auto err = ctx.Err()) return std::unexpected(*err);

  Prepared p = Command(title, body);
  Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null.fd < 0) return base::Fail("cannot open /dev/null");
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) != 0) return base::Fail("pipe: " + std::string(strerror(errno)));
  Fd errRead(pipefd[0]), errWrite(pipefd[1]);
  // The child's end blocks as a pipe normally does; only ours must not.
  ::fcntl(errWrite.fd, F_SETFL, 0);

  p.options.stdin_fd = p.options.stdout_fd = null.fd;
  p.options.stderr_fd = errWrite.fd;
  // A session of its own makes the notifier the leader of a process group,
  // so that ending it also ends anything it started (a script's own
  // children), and a Ctrl-C at the terminal reaches only us: we decide what
  // happens to it.
  p.options.new_session = true;
  auto spawned = base::Spawn(p.argv, p.options);
  if (!spawned) return std::unexpected(std::move(spawned).error());
  const pid_t pid = *spawned;
  null.reset();
  errWrite.reset();

  // The process descriptor wakes the wait below when the child ends; without
  // one (an old kernel) the wait looks again every 50 ms.
  Fd pidfd;
  if (auto fd = base::OpenPidfd(pid)) pidfd.fd = *fd;

  // A wait too long for the clock is no bound at all.
  const bool bounded = wait < Clock::time_point::max() - Clock::now();
  const Clock::time_point deadline = bounded ? Clock::now() + wait : Clock::time_point::max();
  FirstLine reason;
  std::optional<base::ExitStatus> status;
  for (;;) {
    if (errRead.fd >= 0 && !drain(errRead.fd, reason)) errRead.reset();
    if ((status = collected(pid, false))) break;
    if (ctx.Done()) {
      end(pid);
      return std::unexpected(*ctx.Err());
    }
    auto now = Clock::now();
    if (now >= deadline) {
      end(pid);
      return base::Fail(std::string(kProgram) + " did not finish within " + base::FormatDuration(wait));
    }

    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {ctx.Fd(), POLLIN, 0};
    if (pidfd.fd >= 0) fds[n++] = {pidfd.fd, POLLIN, 0};
    if (errRead.fd >= 0) fds[n++] = {errRead.fd, POLLIN, 0};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (pidfd.fd < 0) left = std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(50));
    int timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
    ::poll(fds, n, timeout);
  }

  // What it wrote just before it ended. Something it started may still hold
  // the pipe; that is not waited for.
  if (errRead.fd >= 0) drain(errRead.fd, reason);
  if (status->success()) return {};
  std::string why = status->Text();
  if (std::string line = reason.Line(); !line.empty()) why += ": " + line;
  return base::Fail(std::move(why));
}

}  // namespace zorvan::notify
