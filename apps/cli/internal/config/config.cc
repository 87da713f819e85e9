#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "api/decode.h"
#include "api/error.h"
#include "api/json.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "zorvan/endpoints.h"

namespace zorvan::config {

namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

// The system's reason for `err`, in lower case.
std::string Reason(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = char(reason[0] - 'A' + 'a');
  return reason;
}

// "op path: reason".
Error SysError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + Reason(err));
}

// Creates `dir` and every missing parent with mode 0700. Folders that exist
// keep their mode.
Status MkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", dir, ENOTDIR));
  }
  size_t cut = dir.find_last_of('/');
  if (cut != std::string::npos && cut > 0) {
    TRY(MkdirAll(dir.substr(0, cut)));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(SysError("mkdir", dir, errno));
  return {};
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

#ifdef ZORVAN_TEST_HOOKS
// Tests stop a save at either side of the rename to kill the process there:
// ZORVAN_TEST_SAVE_PAUSE=before-rename or after-rename. The process says where
// it stands on standard error and waits to be killed.
void TestPause(std::string_view where) {
  const char* want = Env("ZORVAN_TEST_SAVE_PAUSE");
  if (!want || where != want) return;
  std::string line = "zorvan-test: paused " + std::string(where) + "\n";
  (void)!::write(2, line.data(), line.size());
  for (;;) ::pause();
}
#else
void TestPause(std::string_view) {}
#endif

}  // namespace

std::string Config::Key() const {
  if (const char* k = Env(kEnvKey)) return k;
  return APIKey;
}

std::string Config::API() const {
  if (const char* u = Env(kEnvAPI)) return u;
  if (!BaseURL.empty()) return BaseURL;
  return endpoints::kDefaultAPI;
}

Result<std::string> Path() {
  auto dir = base::UserConfigDir();
  if (!dir) return Fail(Error::Wrap("cannot locate a config directory: " + dir.error().message(), dir.error()));
  return *dir + "/zorvan/config.json";
}

std::string Encode(const Config& c) {
  // Indented as the file is read by people; texts escaped as the
  // control-plane client escapes them.
  std::string out = "{\n  \"api_key\": ";
  api::json::AppendString(out, c.APIKey);
  if (!c.BaseURL.empty()) {
    out += ",\n  \"base_url\": ";
    api::json::AppendString(out, c.BaseURL);
  }
  out += "\n}\n";
  return out;
}

Result<Config> Decode(std::string_view bytes) {
  Config c;
  TRY(api::json::Decode(bytes, c));
  return c;
}

namespace {

// The file's settings as they stand; an empty Config when there is none.
Result<Config> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Config{};
    return Fail(SysError("open", path, errno));
  }
  std::string bytes;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto c = Decode(bytes);
  if (!c) return Fail(Error::Wrap(path + " is not valid JSON: " + c.error().message(), c.error()));
  return c;
}

constexpr char kNotWebAddress[] = " is not an http or https address with a host";

}  // namespace

Result<Config> Load() {
  std::string path = TRY(Path());
  Config c = TRY(ReadFile(path));
  if (const char* u = Env(kEnvAPI)) {
    if (!IsWebAddress(u)) return Fail(std::string(kEnvAPI) + " " + base::Quote(u) + kNotWebAddress);
  } else if (!c.BaseURL.empty() && !IsWebAddress(c.BaseURL)) {
    return Fail("base_url " + base::Quote(c.BaseURL) + " in " + path + kNotWebAddress);
  }
  return c;
}

Status CheckKey(std::string_view key) {
  for (size_t i = 0; i < key.size();) {
    const base::Rune r = base::DecodeRune(key, i);
    if (r.valid && base::IsControl(r.value)) return Fail(api::kKeyHoldsControl);
    i += r.size;
  }
  return {};
}

bool IsWebAddress(std::string_view url) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "http" && scheme != "https") return false;
  // The authority runs to the path, query or fragment; its host follows any
  // user information and comes before any port.
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    return close != std::string_view::npos && close > 1;
  }
  host = host.substr(0, host.find(':'));
  return !host.empty();
}

Status Config::Save() const {
  std::string path = TRY(Path());
  std::string dir = path.substr(0, path.find_last_of('/'));
  TRY(MkdirAll(dir));
  std::string bytes = Encode(*this);

  // The temporary file is ours alone from its first byte; one left by an
  // earlier crash goes first.
  std::string tmp = path + ".tmp";
  auto create = [&tmp] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); };
  int fd = create();
  if (fd < 0 && errno == EEXIST) {
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Fail(SysError("remove", tmp, errno));
    fd = create();
  }
  if (fd < 0) return Fail(Error("cannot write " + path + ": " + Reason(errno)));
  Status wrote = WriteAll(fd, bytes, tmp);
  if (wrote && ::fsync(fd) != 0) wrote = Fail(SysError("sync", tmp, errno));
  if (::close(fd) != 0 && wrote) wrote = Fail(SysError("close", tmp, errno));
  if (!wrote) {
    ::unlink(tmp.c_str());
    return wrote;
  }

  TestPause("before-rename");
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Fail(Error("rename " + tmp + " " + path + ": " + Reason(errno)));
  }
  TestPause("after-rename");

  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace zorvan::config
