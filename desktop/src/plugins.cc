#include "plugins.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/process.h"

namespace zorvan::desktop {

HttpPlugin::~HttpPlugin() {
  if (fd_ >= 0) close(fd_);
}

base::Status HttpPlugin::SetUp(App&) {
  auto dir = AppCacheDir();
  if (!dir) return base::Fail("no cache folder: " + dir.error().message());
  TRY(MakePrivateDirs(*dir));
  std::string file = *dir + "/.cookies";
  fd_ = open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return base::Fail("cannot open " + file + ": " + OsErrorText(errno));
  struct stat st;
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
    return base::Fail("cannot open " + file + ": not a regular file");
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  // Content that is not a cookie list gives an empty store.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  store_ = parsed.is_array() ? parsed : nlohmann::json::array();
  return base::Ok();
}

void HttpPlugin::OnExit(App&) {
  if (fd_ < 0) return;
  std::string text = store_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (ftruncate(fd_, 0) == 0) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      ssize_t n = write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    fsync(fd_);
  }
  close(fd_);
  fd_ = -1;
}

struct ChildEvents::Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ChildEvent> slot;
  bool closed = false;  // the last event has been put
  bool gone = false;    // nobody takes events any more

  // Waits until the slot is free; drops the event when nobody listens.
  void Put(ChildEvent e) {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return !slot || gone; });
    if (gone) return;
    slot = std::move(e);
    cv.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
};

ChildEvents& ChildEvents::operator=(ChildEvents&& o) noexcept {
  if (this != &o) {
    Leave();
    q_ = std::move(o.q_);
  }
  return *this;
}

ChildEvents::~ChildEvents() { Leave(); }

void ChildEvents::Leave() {
  if (!q_) return;
  std::lock_guard lock(q_->mu);
  q_->gone = true;
  q_->slot.reset();
  q_->cv.notify_all();
}

std::optional<ChildEvent> ChildEvents::Next() {
  if (!q_) return std::nullopt;
  std::unique_lock lock(q_->mu);
  q_->cv.wait(lock, [this] { return q_->slot || q_->closed; });
  if (!q_->slot) return std::nullopt;
  ChildEvent e = std::move(*q_->slot);
  q_->slot.reset();
  q_->cv.notify_all();
  return e;
}

namespace {

// How many bytes at the end of `s` start a UTF-8 character that they do not
// finish (0 to 3); invalid bytes count as whole characters.
size_t UnfinishedCharacter(std::string_view s) {
  for (size_t i = 1; i <= 3 && i <= s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[s.size() - i]);
    if (b >= 0x80 && b <= 0xBF) continue;  // a continuation byte: look further back
    size_t len = b >= 0xC2 && b <= 0xDF   ? 2
                 : b >= 0xE0 && b <= 0xEF ? 3
                 : b >= 0xF0 && b <= 0xF4 ? 4
                                          : 1;
    return len > i ? i : 0;
  }
  return 0;
}

}  // namespace

void LineSplitter::Feed(std::string_view in, const Emit& emit) {
  while (!in.empty()) {
    const void* nl = std::memchr(in.data(), '\n', in.size());
    size_t body = nl ? static_cast<size_t>(static_cast<const char*>(nl) - in.data()) : in.size();
    while (body > 0) {
      // As many bytes as are kept, and the line goes on: hand them on. (A
      // line whose terminator comes right after them stays whole.)
      if (pending_.size() == kMaxUnfinished) Cut(emit);
      size_t take = std::min(body, kMaxUnfinished - pending_.size());
      pending_.append(in.data(), take);
      in.remove_prefix(take);
      body -= take;
    }
    if (nl == nullptr) return;
    pending_.push_back('\n');
    in.remove_prefix(1);
    emit(std::exchange(pending_, std::string()));
  }
}

void LineSplitter::Cut(const Emit& emit) {
  size_t keep = UnfinishedCharacter(pending_);
  std::string rest = pending_.substr(pending_.size() - keep);
  pending_.resize(pending_.size() - keep);
  emit(std::exchange(pending_, std::move(rest)));
}

void LineSplitter::Finish(const Emit& emit) {
  if (!pending_.empty()) emit(std::exchange(pending_, std::string()));
}

namespace {

using Kind = ChildEvent::Kind;

struct Output {
  int fd;
  Kind kind;
  LineSplitter lines;
};

// Ends one output: its last piece without a terminator is a line too.
void EndOutput(ChildEvents::Queue& q, Output& o) {
  o.lines.Finish([&](std::string line) { q.Put(ChildEvent{o.kind, std::move(line), {}, {}}); });
  close(o.fd);
  o.fd = -1;
}

// Reads both outputs of a child into lines and collects the child when it
// ends (through its process descriptor, so a child whose outputs a
// grandchild keeps open is still collected at once); the termination is
// delivered once both outputs have ended.
void Pump(std::shared_ptr<ChildEvents::Queue> q, pid_t pid, int pidfd, int out, int err) {
  Output outputs[2] = {{out, Kind::kStdout, {}}, {err, Kind::kStderr, {}}};
  bool reaped = false;     // nothing left to wait for
  bool collected = false;  // `status` holds how the child ended
  int status = 0;
  auto reap = [&](int flags) {
    for (;;) {
      pid_t r = waitpid(pid, &status, flags);
      if (r == pid) {
        reaped = collected = true;
        return;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) reaped = true;  // not ours to wait for any more: nothing to report
      return;
    }
  };
  std::vector<char> buf(64 * 1024);
  while (outputs[0].fd >= 0 || outputs[1].fd >= 0 || !reaped) {
    pollfd pfds[3];
    Output* owner[3] = {};
    nfds_t n = 0;
    for (auto& o : outputs)
      if (o.fd >= 0) {
        owner[n] = &o;
        pfds[n++] = {o.fd, POLLIN, 0};
      }
    if (!reaped && pidfd >= 0) pfds[n++] = {pidfd, POLLIN, 0};
    if (n == 0) {  // both outputs ended and no process descriptor: wait
      reap(0);
      break;
    }
    if (poll(pfds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (pfds[i].revents == 0) continue;
      Output* o = owner[i];
      if (o == nullptr) {
        reap(WNOHANG);
        continue;
      }
      ssize_t r = read(o->fd, buf.data(), buf.size());
      if (r > 0) {
        o->lines.Feed(std::string_view(buf.data(), static_cast<size_t>(r)),
                      [&](std::string line) { q->Put(ChildEvent{o->kind, std::move(line), {}, {}}); });
      } else if (r == 0) {
        EndOutput(*q, *o);
      } else if (errno != EINTR && errno != EAGAIN) {
        q->Put(ChildEvent{Kind::kReadError, OsErrorText(errno), {}, {}});
        EndOutput(*q, *o);
      }
    }
  }
  for (auto& o : outputs)
    if (o.fd >= 0) EndOutput(*q, o);
  if (pidfd >= 0) close(pidfd);
  ChildEvent end{Kind::kTerminated, {}, {}, {}};
  if (collected && WIFEXITED(status)) end.code = WEXITSTATUS(status);
  if (collected && WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  q->Put(std::move(end));
  q->Close();
}

std::atomic<uint64_t> next_serial{1};
std::atomic<const ShellPlugin*> current_shell{nullptr};

void CloseAll(std::initializer_list<int> fds) {
  for (int fd : fds)
    if (fd >= 0) close(fd);
}

}  // namespace

base::Result<StartedChild> StartChild(const std::string& path,
                                      const std::vector<std::string>& args) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return base::Fail(OsErrorText(errno));
  if (pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    CloseAll({in[0], in[1]});
    return base::Fail(OsErrorText(e));
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    CloseAll({in[0], in[1], out[0], out[1]});
    return base::Fail(OsErrorText(e));
  }
  // The reading thread exists before the child does, so a child is never
  // left without anyone to collect it.
  auto q = std::make_shared<ChildEvents::Queue>();
  std::promise<std::pair<pid_t, int>> started;
  try {
    std::thread([q, out = out[0], err = err[0], f = started.get_future()]() mutable {
      auto [pid, pidfd] = f.get();
      if (pid < 0) return CloseAll({out, err});
      Pump(q, pid, pidfd, out, err);
    }).detach();
  } catch (const std::system_error& e) {
    CloseAll({in[0], in[1], out[0], out[1], err[0], err[1]});
    return base::Fail(OsErrorText(e.code().value()));
  }
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  base::SpawnOptions opts;
  opts.stdin_fd = in[0];
  opts.stdout_fd = out[1];
  opts.stderr_fd = err[1];
  opts.search_path = false;
  auto pid = base::Spawn(argv, opts);
  CloseAll({in[0], out[1], err[1]});
  if (!pid) {
    started.set_value({-1, -1});
    close(in[1]);
    return base::Fail(pid.error());
  }
  // Taken before anyone can collect the child; without one (an old kernel)
  // the reader collects it once both outputs have ended.
  auto pidfd = base::OpenPidfd(*pid);
  started.set_value({*pid, pidfd ? *pidfd : -1});
  return StartedChild{ChildHandle(*pid, in[1], next_serial++), ChildEvents(q)};
}

ShellPlugin::~ShellPlugin() {
  const ShellPlugin* self = this;
  current_shell.compare_exchange_strong(self, nullptr);
}

base::Status ShellPlugin::SetUp(App&) {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    exe_dir_ = base::Fail(OsErrorText(errno));
  } else {
    std::string exe(buf, static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    if (slash == std::string::npos)
      exe_dir_ = base::Fail("the executable " + exe + " has no parent folder");
    else
      exe_dir_ = exe.substr(0, slash);
  }
  current_shell = this;
  return base::Ok();
}

base::Result<std::string> ShellPlugin::Beside(const std::string& program) const {
  if (!exe_dir_) return base::Fail(exe_dir_.error());
  return *exe_dir_ + "/" + program;
}

const ShellPlugin* ShellPlugin::Current() { return current_shell; }

}  // namespace zorvan::desktop
