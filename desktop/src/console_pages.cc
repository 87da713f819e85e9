/*
 * Looks a page name up in a fixed table, builds its https address and runs an opener program on it
 * as a child process. native::OpenSite joins the two steps, so an unknown name fails before a
 * process is started.
 */
#include "console_pages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/process.h"
#include "base/quote.h"
#include "zorvan/endpoints.h"
#include "native_commands.h"

namespace zorvan::desktop {
namespace console_pages {
namespace {

struct Page {
  std::string_view name;
  std::string_view path;
};
// Each path starts with a slash because it is appended directly to the host name.
constexpr Page kPages[] = {
    {"keys", "/app/settings/keys"},
    {"team", "/app/settings/team"},
    {"account", "/app/settings"},
    {"machines", "/app/machines"},
    {"earnings", "/app/earnings"},
    {"billing", "/app/billing"},
    {"support", "/app/support"},
    {"docs", "/documentation"},
    {"providers", "/products/compute/providers"},
};

}  // namespace

base::Result<std::string> PageAddress(std::string_view page) {
  for (const Page& p : kPages)
    if (p.name == page)
      return std::string("https://") + endpoints::kSiteHost + std::string(p.path);
  return base::Fail("not a page this app opens: " + base::Quote(page));
}

base::Status OpenWith(const char* opener, const std::string& address) {
  auto failed = [&](const std::string& why) {
    return base::Fail("could not open " + address + ": " + why);
  };
  // One descriptor, open for reading and writing, serves all three streams. O_CLOEXEC keeps it
  // from leaking into a program that another thread starts meanwhile.
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return failed(std::string("/dev/null: ") + std::strerror(errno));
  base::SpawnOptions opts;
  opts.stdin_fd = opts.stdout_fd = opts.stderr_fd = null_fd;
  opts.search_path = false;
  auto pid = base::Spawn({opener, address}, opts);
  // Closed before the result is looked at, so a failed spawn does not leak it.
  close(null_fd);
  if (!pid) return failed(pid.error().message());
  auto status = base::WaitChild(*pid);
  if (!status) return failed(status.error().message());
  // An opener that starts but exits with an error is a failure too, told by its exit status.
  if (!status->success())
    return failed("`" + std::string(opener) + " " + address + "` ended with " + status->Text());
  return base::Ok();
}

}  // namespace console_pages

base::Status native::OpenSite(const std::string& page) {
  std::string address = TRY(console_pages::PageAddress(page));
  return console_pages::OpenWith(console_pages::kOpener, address);
}

}  // namespace zorvan::desktop
