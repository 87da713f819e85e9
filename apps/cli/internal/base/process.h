// Starting child processes. Every child starts with an empty signal mask and
// every signal at its default action, whatever this process blocks or ignores,
// and with descriptors 0 to 2 only: nothing else we hold open reaches it.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zorvan::base {

struct SpawnOptions {
  // File descriptors for the child's standard streams; -1 keeps ours.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Variables set (or replaced) in the child's environment, on top of ours.
  std::vector<std::pair<std::string, std::string>> env;
  // Variables removed from the child's environment (ours stays as it is).
  std::vector<std::string> unset_env;
  // Look argv[0] up on PATH when it has no slash.
  bool search_path = true;
  // Start the child in a session of its own (for pseudo-terminals).
  bool new_session = false;
  // A terminal the child opens as its standard input, output and error; in a
  // new session it becomes the child's controlling terminal. Takes the place
  // of the three descriptors above.
  std::string terminal;
  // The child's working folder; empty keeps ours.
  std::string working_dir;
};

// The system's error number of a failed Spawn, found with Error::As.
struct SpawnErrno {
  int code = 0;
};

// Starts argv[0] with the arguments argv. Returns the child's pid.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const SpawnOptions& opts = {});

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended through exit(): `code` holds its status
  int code = 0;
  int signal = 0;       // otherwise the signal that ended it
  bool success() const { return exited && code == 0; }
  // "exit status 3" or "signal: terminated", as a user would read it.
  std::string Text() const;
  // From the status waitpid gave.
  static ExitStatus FromWait(int wstatus);
};

// A process descriptor (close-on-exec) for a child that has not been waited
// for yet: signals sent through it can never reach a later process that
// happens to get the same pid.
Result<int> OpenPidfd(pid_t pid);
// Sends `sig` through a process descriptor; fails once the child has been
// collected.
Status SignalPidfd(int pidfd, int sig);

// Waits for the child, retrying on EINTR.
Result<ExitStatus> WaitChild(pid_t pid);

}  // namespace zorvan::base
