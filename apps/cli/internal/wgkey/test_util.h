// Helpers for the key-file tests: a temporary folder, an environment that is
// put back afterwards, and running the real key tools.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorvan::keytest {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = std::filesystem::temp_directory_path() / "zorvan-keys-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets or clears environment variables, and puts the old values back, the
// working directory and the file-creation mask too.
class EnvGuard {
 public:
  EnvGuard() : cwd_(std::filesystem::current_path()), mask_(::umask(077)) {
    ::umask(mask_);
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "ZORVAN_WG_KEY", "ZORVAN_SSH_KEY",
                             "ZORVAN_SSH_PUBKEY"}) {
      const char* v = ::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::filesystem::current_path(cwd_);
    ::umask(mask_);
  }
  void Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  void Unset(const char* name) { ::unsetenv(name); }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
  std::filesystem::path cwd_;
  mode_t mask_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& data, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ::chmod(path.c_str(), mode);
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

struct Ran {
  int status;
  std::string out;
};

// Runs `command` with /bin/sh, feeding it `input`; its standard error is
// left to the test's own.
inline Ran Sh(const std::string& command, const std::string& input = "") {
  TempDir io;
  WriteAll(io / "in", input);
  std::string full = "(" + command + ") <" + io / "in" + " >" + io / "out";
  int rc = std::system(full.c_str());
  return Ran{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ReadAll(io / "out")};
}

// The first two fields (key type and base64) of an authorized-keys line.
inline std::string TypeAndKey(const std::string& line) {
  std::istringstream in(line);
  std::string type, key;
  in >> type >> key;
  return type + " " + key;
}

}  // namespace zorvan::keytest
