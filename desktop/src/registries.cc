#include "registries.h"

#include <unistd.h>

namespace zorvan::desktop {

ChildHandle& ChildHandle::operator=(ChildHandle&& o) noexcept {
  if (this != &o) {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    pid_ = o.pid_;
    stdin_fd_ = o.stdin_fd_;
    o.pid_ = -1;
    o.stdin_fd_ = -1;
  }
  return *this;
}

ChildHandle::~ChildHandle() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
}

}  // namespace zorvan::desktop
