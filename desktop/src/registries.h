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
#include <unordered_map>

namespace zorvan::desktop {

// Where ssh reaches a rental through a tunnel.
struct Forward {
  uint16_t port = 0;
  std::string user;
  std::optional<std::string> identity;
  bool identities_only = false;
};

// A running `zorvan tunnel` child: its process id and our end of its
// standard-input pipe. Dropping it closes that pipe and nothing else.
class ChildHandle {
 public:
  ChildHandle() = default;
  ChildHandle(pid_t pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {}
  ChildHandle(ChildHandle&& o) noexcept { *this = std::move(o); }
  ChildHandle& operator=(ChildHandle&& o) noexcept;
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;
  ~ChildHandle();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_fd_; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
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

// One running ssh in a pseudo-terminal; the terminal commands define what
// ending it does.
struct Session {
  virtual ~Session() = default;
};

class Terminals {
 public:
  std::mutex mu;
  std::unordered_map<std::string, std::unique_ptr<Session>> map;
};

}  // namespace zorvan::desktop
