/*
 * Runs ssh in a pseudo-terminal and carries its bytes to and from the page. The master side is
 * held through three descriptors: the session's for resizing, the reader thread's and the
 * writer's. The reader passes output on until the terminal ends, then collects ssh and marks the
 * shared ChildState, after which writes are rejected and HangUp does nothing. Sessions sit in a
 * map under its mutex, and dropping one hangs ssh up.
 */
#include "terminal.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/process.h"
#include "native_commands.h"

namespace zorvan::desktop {
namespace {

constexpr size_t kReadSize = 8192;

std::string Sys(int e) { return std::strerror(e); }

bool IsFolder(const char* path) {
  struct stat st;
  return path != nullptr && path[0] != '\0' && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Where ssh starts: HOME, else the account's home folder; empty (our own
// folder) when neither is a folder.
std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (IsFolder(home)) return home;
  passwd pw;
  passwd* found = nullptr;
  // getpwuid_r puts the strings that pw points to in here, so the buffer must live until pw_dir is
  // copied into the result.
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      IsFolder(found->pw_dir))
    return found->pw_dir;
  return "";
}

// Collects a child that will not be watched, off the calling thread.
void ReapLater(pid_t pid) {
  try {
    // A child nobody waits for stays a zombie, and waiting here could block the caller.
    std::thread([pid] { (void)base::WaitChild(pid); }).detach();
  } catch (const std::system_error&) {
  }
}

winsize WindowSize(uint16_t cols, uint16_t rows) {
  winsize ws{};
  ws.ws_row = TerminalCells(rows);
  ws.ws_col = TerminalCells(cols);
  return ws;
}

// The reader thread: output to the page until the terminal's far side
// closes or the page stops taking it, then the wait for ssh and the notice.
void ReadLoop(int fd, pid_t pid, std::shared_ptr<ChildState> child,
              std::weak_ptr<PtyWriter> writer, OutputFn on_output, ExitFn on_exit) {
  std::vector<uint8_t> buf(kReadSize);
  for (;;) {
    // The descriptor shares the master's non-blocking mode: wait, then read.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ssize_t n = read(fd, buf.data(), buf.size());
    // EAGAIN means there is nothing to read yet, so the loop goes back to poll.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // On Linux the master reads EIO once the slave side is closed, so an error is as normal an end
    // as 0.
    if (n <= 0) break;
    if (!on_output(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)))) break;
  }
  std::optional<int> code;
  // Blocks until ssh has ended. If the wait fails, code stays empty and the page gets null.
  if (auto ended = base::WaitChild(pid)) {
    // An end other than an exit, such as by a signal, is reported as 1.
    code = ended->exited ? ended->code : 1;
    child->collected = true;
    // Held weakly, so this thread does not keep the writer open after its session was dropped.
    if (auto w = writer.lock()) w->ChildCollected();
  }
  on_exit(code);
  close(fd);
}

}  // namespace

std::vector<std::string> SshArgs(const Forward& f) {
  std::vector<std::string> a{"-p", std::to_string(f.port)};
  if (f.identity) {
    a.insert(a.end(), {"-i", *f.identity});
    if (f.identities_only) a.insert(a.end(), {"-o", "IdentitiesOnly=yes"});
  }
  // -a and -x turn off agent and X11 forwarding, and ClearAllForwardings drops port forwards set
  // in ssh's configuration.
  a.insert(a.end(), {"-o", "UserKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
                     "LogLevel=ERROR", "-a", "-x", "-o", "ClearAllForwardings=yes",
                     f.user + "@127.0.0.1"});
  return a;
}

// 0 and 1 become 2, while 80 stays 80.
uint16_t TerminalCells(uint16_t n) { return n < 2 ? 2 : n; }

PtyWriter::PtyWriter(int fd, std::shared_ptr<ChildState> child)
    : fd_(fd), child_(std::move(child)) {}

PtyWriter::~PtyWriter() {
  // The watch goes before its descriptor is closed, and waiting replies are rejected so their
  // calls get an answer.
  if (watch_ != 0) g_source_remove(watch_);
  for (auto& p : queue_) p.reply.Reject(kTerminalClosedText);
  close(fd_);
}

void PtyWriter::Write(std::string data, Reply reply) {
  std::lock_guard lock(mu_);
  // ChildCollected empties the queue under the same lock, so data is either refused here or
  // rejected there and does not stay queued.
  if (child_->collected) {
    reply.Reject(kNotAcceptedText + Sys(EIO));
    return;
  }
  queue_.push_back({std::move(data), 0, std::move(reply)});
  // A longer queue means an earlier write is waiting for room; the watch already set will send
  // this one in its turn.
  if (queue_.size() == 1) Drain();
}

void PtyWriter::ChildCollected() {
  std::lock_guard lock(mu_);
  child_->collected = true;
  FailAll(kNotAcceptedText + Sys(EIO));
  // A callback already waiting for the lock then finds the queue empty and ends its source itself.
  if (watch_ != 0) g_source_remove(watch_);
  watch_ = 0;
}

// The caller holds mu_, as for Drain and Watch.
void PtyWriter::FailAll(const std::string& text) {
  for (auto& p : queue_) p.reply.Reject(text);
  queue_.clear();
}

// Writes from the front until the queue is empty or the terminal takes no more. `done` marks how
// far an entry got, so a partial write resumes there; empty data resolves without a write.
void PtyWriter::Drain() {
  while (!queue_.empty()) {
    Pending& p = queue_.front();
    while (p.done < p.data.size()) {
      ssize_t n = write(fd_, p.data.data() + p.done, p.data.size() - p.done);
      if (n > 0) {
        p.done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        Watch();
        return;
      } else if (!(n < 0 && errno == EINTR)) {
        // A write that takes 0 bytes counts as EIO, which keeps the loop from spinning.
        FailAll(kNotAcceptedText + Sys(n < 0 ? errno : EIO));
        return;
      }
    }
    p.reply.Resolve(nullptr);
    queue_.pop_front();
  }
}

void PtyWriter::Watch() {
  if (watch_ != 0) return;
  // The watch gets a weak pointer of its own, so it does not keep the writer alive; GLib runs the
  // last argument to delete it when the source goes.
  auto* self = new std::weak_ptr<PtyWriter>(weak_from_this());
  watch_ = g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, fd_, G_IO_OUT, &PtyWriter::OnWritable, self,
      [](gpointer p) { delete static_cast<std::weak_ptr<PtyWriter>*>(p); });
}

gboolean PtyWriter::OnWritable(int, GIOCondition, gpointer data) {
  auto w = static_cast<std::weak_ptr<PtyWriter>*>(data)->lock();
  if (!w) return G_SOURCE_REMOVE;
  // Declared after w, so the mutex is released before what may be the last reference to the
  // writer.
  std::lock_guard lock(w->mu_);
  w->Drain();
  if (!w->queue_.empty()) return G_SOURCE_CONTINUE;
  // The return value removes the source, and a stale id would stop Watch from adding a new one.
  w->watch_ = 0;
  return G_SOURCE_REMOVE;
}

ChildKiller::~ChildKiller() {
  if (pidfd_ >= 0) close(pidfd_);
}

bool ChildKiller::HangUp() {
  // After ssh was collected there is nothing left to signal; false says that no signal was sent.
  if (pidfd_ < 0 || child_->collected) return false;
  return base::SignalPidfd(pidfd_, SIGHUP).has_value();
}

Session::Session(int master, std::shared_ptr<PtyWriter> writer,
                 std::unique_ptr<ChildKiller> killer)
    : master(master), writer(std::move(writer)), killer(std::move(killer)) {}

Session::~Session() {
  if (killer) killer->HangUp();
  if (master >= 0) close(master);
  writer.reset();
  killer.reset();
}

base::Result<PtyChild> SpawnInPty(const std::string& program, const std::vector<std::string>& args,
                                  uint16_t cols, uint16_t rows, OutputFn on_output,
                                  ExitFn on_exit) {
  winsize ws = WindowSize(cols, rows);
  // O_NOCTTY keeps this from becoming the desktop's controlling terminal, O_CLOEXEC keeps it out
  // of started programs, and O_NONBLOCK gives Drain its EAGAIN.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (master < 0) return base::Fail("could not open a terminal: " + Sys(errno));
  char slave[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, slave, sizeof slave) != 0 || ioctl(master, TIOCSWINSZ, &ws) != 0) {
    // Saved first, since close may change errno.
    int e = errno;
    close(master);
    return base::Fail("could not open a terminal: " + Sys(e));
  }

  base::SpawnOptions opts;
  opts.env = {{"TERM", "xterm-256color"}};
  // A process can take a controlling terminal only as leader of a session that has none.
  opts.new_session = true;
  opts.terminal = slave;  // only the child ever opens the slave side
  opts.working_dir = HomeFolder();
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = base::Spawn(argv, opts);
  if (!pid) {
    close(master);
    const auto* e = pid.error().As<base::SpawnErrno>();
    return base::Fail("could not start " + program + ": " +
                      (e ? Sys(e->code) : pid.error().message()));
  }

  // From here on a failure still collects the child; the closed master
  // hangs its terminal up.
  auto fail = [&](std::string text) -> base::Result<PtyChild> {
    close(master);
    ReapLater(*pid);
    return base::Fail(std::move(text));
  };
  // The duplicates share the terminal and its non-blocking mode, but each is closed by its own
  // holder.
  int reader = fcntl(master, F_DUPFD_CLOEXEC, 3);
  if (reader < 0) return fail(Sys(errno));
  int writer = fcntl(master, F_DUPFD_CLOEXEC, 3);
  if (writer < 0) {
    std::string text = Sys(errno);
    close(reader);
    return fail(text);
  }
  auto child = std::make_shared<ChildState>();
  // The writer descriptor now belongs to this object, so the failure paths below close just the
  // reader and the master.
  auto pty_writer = std::make_shared<PtyWriter>(writer, child);
  auto opened = base::OpenPidfd(*pid);
  if (!opened) {
    close(reader);
    return fail(opened.error().message());
  }
  int pidfd = *opened;
  auto killer = std::make_unique<ChildKiller>(pidfd, child);
  // Once the thread runs, it owns `reader` and the wait for ssh; until then both are this
  // function's to clean up.
  try {
    std::thread(ReadLoop, reader, *pid, child, std::weak_ptr<PtyWriter>(pty_writer),
                std::move(on_output), std::move(on_exit))
        .detach();
  } catch (const std::system_error& e) {
    // Nothing would ever read this terminal or collect ssh: end it now.
    (void)base::SignalPidfd(pidfd, SIGKILL);
    // After the kill the wait is done here, since `fail` would need another thread for it.
    close(reader);
    close(master);
    (void)base::WaitChild(*pid);
    return base::Fail("could not start the terminal's reader: " + std::string(e.what()));
  }
  return PtyChild{master, std::move(pty_writer), std::move(killer)};
}

namespace native {

base::Status TerminalOpen(Tunnels& tunnels, Terminals& terminals, const std::string& instance_id,
                          uint16_t cols, uint16_t rows, Channel on_event) {
  // A copy, so the tunnel may close while ssh is being started.
  auto forward = tunnels.forward(instance_id);
  if (!forward) return base::Fail(kNoTunnelText);
  {
    std::lock_guard lock(terminals.mu);
    // Destroyed before the lock declared above it, so the previous session has ended before a new
    // ssh starts.
    auto old = terminals.map.extract(instance_id);
  }
  // The callbacks hold copies of the channel, as the reader thread uses them after this call has
  // returned.
  PtyChild child = TRY(SpawnInPty(
      "ssh", SshArgs(*forward), cols, rows,
      [ch = on_event](std::span<const uint8_t> bytes) { return ch.SendBytes(bytes).has_value(); },
      [ch = on_event](std::optional<int> code) {
        (void)ch.Send(Json{{"exit", code ? Json(*code) : Json(nullptr)}});
      }));
  auto session =
      std::make_unique<Session>(child.master, std::move(child.writer), std::move(child.killer));
  std::lock_guard lock(terminals.mu);
  // Leaves in `session` what another open stored for this id in the meantime, or null.
  std::swap(terminals.map[instance_id], session);
  session.reset();  // a session stored meanwhile ends under the lock
  return base::Ok();
}

void TerminalWrite(Terminals& terminals, const std::string& instance_id, std::string data,
                   Reply reply) {
  std::lock_guard lock(terminals.mu);
  auto it = terminals.map.find(instance_id);
  if (it == terminals.map.end()) return reply.Reject(kTerminalClosedText);
  // The writer answers the reply once the data is in the terminal or has failed.
  it->second->writer->Write(std::move(data), std::move(reply));
}

base::Status TerminalResize(Terminals& terminals, const std::string& instance_id, uint16_t cols,
                            uint16_t rows) {
  std::lock_guard lock(terminals.mu);
  auto it = terminals.map.find(instance_id);
  // Resizing a terminal that is gone succeeds with nothing done, unlike a write, which is
  // rejected.
  if (it == terminals.map.end()) return base::Ok();
  winsize ws = WindowSize(cols, rows);
  if (ioctl(it->second->master, TIOCSWINSZ, &ws) != 0) return base::Fail(Sys(errno));
  return base::Ok();
}

base::Status TerminalClose(Terminals& terminals, const std::string& instance_id) {
  std::lock_guard lock(terminals.mu);
  // The extracted session is destroyed on return while the lock is still held; an unknown id gives
  // an empty node.
  auto ended = terminals.map.extract(instance_id);
  return base::Ok();
}

}  // namespace native
}  // namespace zorvan::desktop
