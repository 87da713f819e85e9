#include "plugins.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zorvan::desktop {

HttpPlugin::~HttpPlugin() {
  if (fd_ >= 0) close(fd_);
}

base::Status HttpPlugin::SetUp(App&) {
  auto dir = AppCacheDir();
  if (!dir) return base::Fail("no cache folder: " + dir.error().message());
  TRY(MakePrivateDirs(*dir));
  std::string file = *dir + "/.cookies";
  fd_ = open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return base::Fail("cannot open " + file + ": " + OsErrorText(errno));
  struct stat st;
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
    return base::Fail("cannot open " + file + ": not a regular file");
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  // Content that is not a cookie list gives an empty store.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  store_ = parsed.is_array() ? parsed : nlohmann::json::array();
  return base::Ok();
}

void HttpPlugin::OnExit(App&) {
  if (fd_ < 0) return;
  std::string text = store_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (ftruncate(fd_, 0) == 0) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      ssize_t n = write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    fsync(fd_);
  }
  close(fd_);
  fd_ = -1;
}

base::Status ShellPlugin::SetUp(App&) {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::Fail("cannot find our own executable: " + OsErrorText(errno));
  std::string exe(buf, static_cast<size_t>(n));
  exe_dir_ = exe.substr(0, exe.rfind('/'));
  return base::Ok();
}

base::Result<std::string> ShellPlugin::Beside(const std::string& program) const {
  if (exe_dir_.empty()) return base::Fail("the child-process plug-in is not set up");
  return exe_dir_ + "/" + program;
}

}  // namespace zorvan::desktop
