#include "wgkey/keyfile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <vector>

namespace zorvan::wgkey {

namespace {

std::string Reason(int err) {
  std::string r = std::strerror(err);
  // "No such file or directory" -> "no such file or directory", as the rest
  // of the program's messages are written.
  if (!r.empty() && std::isupper(static_cast<unsigned char>(r[0])) &&
      !(r.size() > 1 && std::isupper(static_cast<unsigned char>(r[1])))) {
    r[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[0])));
  }
  return r;
}

base::Status WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysError("write", name, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Removes a temporary name when it goes out of scope.
class Unlinker {
 public:
  explicit Unlinker(std::string name) : name_(std::move(name)) {}
  ~Unlinker() { Now(); }
  // Removes the name now; the destructor then does nothing.
  void Now() {
    if (!name_.empty()) ::unlink(name_.c_str());
    Release();
  }
  // The name is no longer ours to remove (it was renamed away).
  void Release() { name_.clear(); }
  Unlinker(const Unlinker&) = delete;
  Unlinker& operator=(const Unlinker&) = delete;

 private:
  std::string name_;
};

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // Closes now and reports the result; the destructor then does nothing.
  int Close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

constexpr int kMaxTempNames = 10000;

// How old a temporary must be before another run takes it for a leftover.
constexpr time_t kStaleAfterSeconds = 60;

// Whether `name` is one of our temporaries: a known prefix and 1 to 10 digits.
bool IsOurTemp(std::string_view name) {
  for (std::string_view prefix : {kWGKeyTemp, kSSHKeyTemp, kSSHPublicTemp}) {
    if (!name.starts_with(prefix)) continue;
    std::string_view digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > 10) return false;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }
  return false;
}

// Creates `dir`/`prefix`N exclusively (never through an existing name or
// link) with `mode` (less the file-creation mask), N a random 32-bit number;
// another number when a name is taken, up to kMaxTempNames. Gives the open
// descriptor and sets `name`.
base::Result<int> CreateTemp(const std::string& dir, std::string_view prefix, unsigned mode,
                             std::string& name) {
  if (sodium_init() < 0) return base::Fail("the random source cannot be initialised");
  for (int tries = 0; tries < kMaxTempNames; ++tries) {
    name = dir + "/" + std::string(prefix) + std::to_string(randombytes_random());
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EEXIST) return base::Fail(SysError("open", name, errno));
  }
  return base::Fail(SysError("createtemp", dir + "/" + std::string(prefix) + "*", EEXIST));
}

// Makes the folder's new names durable; a failure changes nothing for this
// run, the file is in place.
void SyncDir(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

void RemoveStaleTemps(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const time_t now = std::time(nullptr);
  while (const dirent* e = ::readdir(d)) {
    if (!IsOurTemp(e->d_name)) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_mtime > now - kStaleAfterSeconds) continue;
    ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

base::Error Vanished(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) {
    return base::Error(path + " is a symbolic link to nothing; remove it and run again");
  }
  return base::Error(path + " appeared and vanished while being created");
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

base::Error SysError(std::string_view op, std::string_view path, int err) {
  return base::Error(std::string(op) + " " + std::string(path) + ": " + Reason(err));
}

base::Result<std::optional<std::string>> ReadFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Fail(SysError("open", path, errno));
  }
  FdCloser closer(fd);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(data));
}

base::Status MkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(SysError("mkdir", dir, ENOTDIR));
  }
  std::string parent = DirOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    TRY(MkdirAll(parent));
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    // Another process may have made it meanwhile.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::Fail(SysError("mkdir", dir, err));
  }
  return {};
}

base::Result<Placed> PlaceNew(const std::string& path, std::string_view tmp_prefix,
                              std::string_view content) {
  const std::string dir = DirOf(path);
  TRY(MkdirAll(dir));

  std::string tmp;
  FdCloser closer(TRY(CreateTemp(dir, tmp_prefix, 0600, tmp)));
  Unlinker unlink_tmp(tmp);

  // The mode is settled before the first byte: the file-creation mask can
  // only have taken bits away, and now nothing but the owner can read it.
  if (::fchmod(closer.fd(), 0600) != 0) return base::Fail(SysError("chmod", tmp, errno));
  TRY(WriteAll(closer.fd(), content, tmp));
  if (::fsync(closer.fd()) != 0) return base::Fail(SysError("sync", tmp, errno));
  if (closer.Close() != 0) return base::Fail(SysError("close", tmp, errno));

  int rc;
  do {
    rc = ::link(tmp.c_str(), path.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EEXIST) return Placed::kExists;
    return base::Fail(base::Error("link " + tmp + " " + path + ": " + Reason(errno)));
  }
  unlink_tmp.Now();  // the key has its name; the second one goes at once
  SyncDir(dir);
  return Placed::kCreated;
}

base::Status ReplaceFile(const std::string& path, std::string_view tmp_prefix,
                         std::string_view content, unsigned mode) {
  const std::string dir = DirOf(path);
  std::string tmp;
  FdCloser closer(TRY(CreateTemp(dir, tmp_prefix, mode, tmp)));
  Unlinker unlink_tmp(tmp);

  struct stat old;
  if (::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
      ::fchmod(closer.fd(), old.st_mode & 07777) != 0) {
    return base::Fail(SysError("chmod", tmp, errno));
  }
  TRY(WriteAll(closer.fd(), content, tmp));
  if (::fsync(closer.fd()) != 0) return base::Fail(SysError("sync", tmp, errno));
  if (closer.Close() != 0) return base::Fail(SysError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::Fail(base::Error("rename " + tmp + " " + path + ": " + Reason(errno)));
  }
  unlink_tmp.Release();
  SyncDir(dir);
  return {};
}

}  // namespace zorvan::wgkey
