#include "plugins.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zorvan::desktop {
namespace {

std::string Errno(int e) {
  return std::string(strerror(e)) + " (os error " + std::to_string(e) + ")";
}

// Creates `path` and its missing parents. The application's folder holds the
// web view's cache of a signed-in console, so what we create is private.
base::Status MakeDirs(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return base::Fail("cannot create the folder " + part + ": " + Errno(errno));
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return base::Fail("cannot create the folder " + path + ": " + Errno(errno));
  if (!S_ISDIR(st.st_mode))
    return base::Fail("cannot create the folder " + path + ": " + Errno(ENOTDIR));
  return base::Ok();
}

}  // namespace

HttpPlugin::~HttpPlugin() {
  if (fd_ >= 0) close(fd_);
}

base::Status HttpPlugin::SetUp(App&) {
  auto dir = AppCacheDir();
  if (!dir) return base::Fail("no cache folder: " + dir.error().message());
  TRY(MakeDirs(*dir));
  std::string file = *dir + "/.cookies";
  fd_ = open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return base::Fail("cannot open " + file + ": " + Errno(errno));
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
  if (n <= 0) return base::Fail("cannot find our own executable: " + Errno(errno));
  std::string exe(buf, static_cast<size_t>(n));
  exe_dir_ = exe.substr(0, exe.rfind('/'));
  return base::Ok();
}

base::Result<std::string> ShellPlugin::Beside(const std::string& program) const {
  if (exe_dir_.empty()) return base::Fail("the child-process plug-in is not set up");
  return exe_dir_ + "/" + program;
}

}  // namespace zorvan::desktop
