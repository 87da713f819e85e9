/*
 * Works out per-user folders from environment variables alone, creating and checking nothing on
 * disk; a missing home comes back as an error instead of a path.
 */
#include "base/paths.h"

#include <cstdlib>

namespace zorvan::base {

namespace {

// Treats an empty variable as unset, so callers test only for null.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

Result<std::string> XdgDir(const char* var, const char* linux_suffix, const char* mac_suffix) {
  // A relative value is passed over: XDG_CACHE_HOME=tmp with HOME=/home/u gives /home/u/.cache on
  // Linux.
  if (const char* x = Env(var); x && x[0] == '/') return std::string(x);
  const char* home = Env("HOME");
  if (!home) return Fail(kHomeUndefined);
#ifdef __APPLE__
  (void)linux_suffix;
  return std::string(home) + mac_suffix;
#else
  (void)mac_suffix;
  return std::string(home) + linux_suffix;
#endif
}

}  // namespace

Result<std::string> HomeDir() {
  const char* home = Env("HOME");
  if (!home) return Fail(kHomeUndefined);
  return std::string(home);
}

Result<std::string> UserConfigDir() {
  return XdgDir("XDG_CONFIG_HOME", "/.config", "/Library/Application Support");
}

Result<std::string> UserCacheDir() { return XdgDir("XDG_CACHE_HOME", "/.cache", "/Library/Caches"); }

Result<std::string> ZorvanConfigDir() {
  auto dir = UserConfigDir();
  if (!dir) return dir;
  return *dir + "/zorvan";
}

}  // namespace zorvan::base
