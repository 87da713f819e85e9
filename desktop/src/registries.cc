/*
 * Moves, writes to and closes the descriptor behind a child's standard input, with -1 standing for
 * no descriptor.
 */
#include "registries.h"

#include <unistd.h>

#include <cerrno>

#include "app.h"

namespace zorvan::desktop {

ChildHandle& ChildHandle::operator=(ChildHandle&& o) noexcept {
  if (this != &o) {
    // The pipe held until now is closed first; overwriting its number would leak it and keep that
    // child's input open.
    if (stdin_fd_ >= 0) close(stdin_fd_);
    pid_ = o.pid_;
    stdin_fd_ = o.stdin_fd_;
    serial_ = o.serial_;
    o.pid_ = -1;
    o.stdin_fd_ = -1;
    o.serial_ = 0;
  }
  return *this;
}

ChildHandle::~ChildHandle() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
}

base::Status ChildHandle::Write(std::string_view bytes) {
  if (stdin_fd_ < 0) return base::Fail(OsErrorText(EBADF));
  while (!bytes.empty()) {
    ssize_t n = write(stdin_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(OsErrorText(errno));
    // A pipe may take part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

}  // namespace zorvan::desktop
