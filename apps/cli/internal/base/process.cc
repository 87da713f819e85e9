#include "base/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>

extern char** environ;

namespace zorvan::base {

namespace {

std::string Errno(int e) { return std::string(strerror(e)); }

}  // namespace

Result<pid_t> Spawn(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  if (argv.empty()) return Fail("spawn: no program given");

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  // Every signal back to its default action, the C library's two internal
  // ones (32 and 33) included: sigfillset leaves those out, and the spawn
  // code would then start the child with them ignored.
  std::memset(&all, 0xff, sizeof all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, opts.stdin_fd, 0);
  if (opts.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, opts.stdout_fd, 1);
  if (opts.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&fa, opts.stderr_fd, 2);
  if (!opts.terminal.empty()) {
    // Opened after setsid and without O_NOCTTY, so it becomes the
    // controlling terminal of the new session.
    posix_spawn_file_actions_addopen(&fa, 0, opts.terminal.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
  }
  if (!opts.working_dir.empty())
    posix_spawn_file_actions_addchdir_np(&fa, opts.working_dir.c_str());
  // Last, after the standard streams are in place: a descriptor another
  // thread opened without close-on-exec (or that a library left so) must not
  // keep a pipe or a terminal of ours alive in the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Our environment with the overrides applied, in its original order.
  std::vector<std::string> envs;
  std::map<std::string, std::string> over(opts.env.begin(), opts.env.end());
  for (const auto& k : opts.unset_env) over.emplace(k, std::string());
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    std::string k = kv.substr(0, eq);
    if (over.count(k)) continue;
    envs.push_back(std::move(kv));
  }
  for (const auto& [k, v] : opts.env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = opts.search_path
               ? posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data())
               : posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Error::Typed(SpawnErrno{rc}, "exec: " + argv[0] + ": " + Errno(rc)));
  return pid;
}

Result<int> OpenPidfd(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return Fail("pidfd_open: " + Errno(errno));
  return fd;
}

Status SignalPidfd(int pidfd, int sig) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) != 0)
    return Fail("pidfd_send_signal: " + Errno(errno));
  return Ok();
}

std::string ExitStatus::Text() const {
  if (exited) return "exit status " + std::to_string(code);
  const char* name = sigabbrev_np(signal);
  std::string desc = strsignal(signal) ? strsignal(signal) : ("signal " + std::to_string(signal));
  (void)name;
  // Lower-case the first letter, as in "signal: terminated".
  if (!desc.empty()) desc[0] = static_cast<char>(tolower(static_cast<unsigned char>(desc[0])));
  return "signal: " + desc;
}

Result<ExitStatus> WaitChild(pid_t pid) {
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &st, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return Fail("wait: " + Errno(errno));
  }
  return ExitStatus::FromWait(st);
}

ExitStatus ExitStatus::FromWait(int wstatus) {
  ExitStatus es;
  if (WIFEXITED(wstatus)) {
    es.exited = true;
    es.code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    es.signal = WTERMSIG(wstatus);
  }
  return es;
}

}  // namespace zorvan::base
