// The user's home and configuration directories.
#pragma once

#include <string>

#include "base/error.h"

namespace zorvan::base {

inline constexpr char kHomeUndefined[] = "$HOME is not defined";

// $HOME; unset or empty is the error "$HOME is not defined".
Result<std::string> HomeDir();

// The user's configuration directory: $XDG_CONFIG_HOME when it is set and
// absolute, else $HOME/.config (macOS: $HOME/Library/Application Support).
Result<std::string> UserConfigDir();

// The user's cache directory: $XDG_CACHE_HOME when set and absolute, else
// $HOME/.cache (macOS: $HOME/Library/Caches).
Result<std::string> UserCacheDir();

// The folder that holds zorvan's settings and key files: UserConfigDir()/zorvan.
Result<std::string> ZorvanConfigDir();

}  // namespace zorvan::base
