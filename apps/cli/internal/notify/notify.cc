#include "notify/notify.h"

#include <fcntl.h>
#include <unistd.h>

namespace zorvan::notify {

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

base::Status Send(std::string_view title, std::string_view body) {
  Prepared p = Command(title, body);
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return base::Fail("cannot open /dev/null");
  p.options.stdin_fd = p.options.stdout_fd = p.options.stderr_fd = null;
  auto pid = base::Spawn(p.argv, p.options);
  ::close(null);
  if (!pid) return std::unexpected(std::move(pid).error());
  base::ExitStatus status = TRY(base::WaitChild(*pid));
  if (!status.success()) return base::Fail(status.Text());
  return {};
}

}  // namespace zorvan::notify
