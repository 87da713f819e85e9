#include "base/output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace zorvan::base {

Error WriteError(int err) { return Error::Typed(WriteFailed{err}, std::string("write: ") + std::strerror(err)); }

bool IsBrokenPipe(const Error& e) {
  const WriteFailed* w = e.As<WriteFailed>();
  return w != nullptr && w->err == EPIPE;
}

Status FlushStdout() {
  errno = 0;
  if (std::fflush(stdout) != 0) return Fail(WriteError(errno != 0 ? errno : EIO));
  if (!std::ferror(stdout)) return {};
  // An earlier write failed and stdio dropped what it held, so this flush
  // had nothing to send and the failure's errno is gone. A pipe whose reader
  // has gone reports an error condition to poll(); anything else is shown
  // as an input/output error.
  pollfd p{STDOUT_FILENO, POLLOUT, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0) return Fail(WriteError(EPIPE));
  return Fail(WriteError(EIO));
}

Status WriteStdout(std::string_view text) {
  TRY(FlushStdout());
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(WriteError(errno));
    if (n == 0) return Fail(WriteError(EIO));
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace zorvan::base
