// The two registries of what runs on behalf of the web console, both keyed
// by the rental's instance id exactly as the page sends it: `Tunnels` (the
// running tunnel children) and `Terminals` (the running terminal sessions).
// Start-up creates both empty; the tunnel and terminal commands fill them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace zorvan::desktop {

// Where ssh reaches a rental through a tunnel.
struct Forward {
  uint16_t port = 0;
  std::string user;
  std::optional<std::string> identity;
  bool identities_only = false;
};

// A running child of the child-process plug-in: its process id, a serial
// number that no other child of this process shares (a pid can come back),
// and our end of its standard-input pipe. Dropping it closes that pipe and
// nothing else: the child is neither signalled nor killed.
class ChildHandle {
 public:
  ChildHandle() = default;
  ChildHandle(pid_t pid, int stdin_fd, uint64_t serial)
      : pid_(pid), stdin_fd_(stdin_fd), serial_(serial) {}
  ChildHandle(ChildHandle&& o) noexcept { *this = std::move(o); }
  ChildHandle& operator=(ChildHandle&& o) noexcept;
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;
  ~ChildHandle();

  pid_t pid() const { return pid_; }
  uint64_t serial() const { return serial_; }

  // Writes all of `bytes` to the child's standard input, blocking until the
  // pipe has taken them. A child that closed its input gives EPIPE (the
  // desktop ignores the broken-pipe signal).
  base::Status Write(std::string_view bytes);

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  uint64_t serial_ = 0;
};

struct Tunnel {
  ChildHandle child;
  Forward forward;
};

class Tunnels {
 public:
  // A copy of the stored tunnel's Forward, or none.
  std::optional<Forward> forward(const std::string& instance_id) {
    std::lock_guard lock(mu);
    auto it = map.find(instance_id);
    if (it == map.end()) return std::nullopt;
    return it->second.forward;
  }

  std::mutex mu;
  std::map<std::string, Tunnel> map;
};

class PtyWriter;
class ChildKiller;

// One running ssh in a pseudo-terminal. Ending it (destroying it) sends ssh
// the hang-up signal unless ssh has already ended and been collected, then
// releases `master`, `writer` and `killer` in that order. Nothing is written
// into the terminal on the way out, and nothing waits for ssh.
struct Session {
  Session(int master, std::shared_ptr<PtyWriter> writer, std::unique_ptr<ChildKiller> killer);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  int master = -1;                     // the pseudo-terminal's master side, for resizing
  std::shared_ptr<PtyWriter> writer;   // used by terminal_write
  std::unique_ptr<ChildKiller> killer; // signals ssh until it has been collected
};

class Terminals {
 public:
  std::mutex mu;
  std::unordered_map<std::string, std::unique_ptr<Session>> map;
};

}  // namespace zorvan::desktop
