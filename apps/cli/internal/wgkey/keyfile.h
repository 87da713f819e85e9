// File handling shared by the key files of this machine: the WireGuard key
// and the managed SSH key are read whole and created by one race-free recipe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/utf8.h"

namespace zorvan::wgkey {

// White space around a key's text (ASCII and Unicode white space) is ignored.
using base::TrimSpace;

// `path` made tidy: doubled separators, "." elements and resolvable ".."
// elements removed, no trailing separator; the empty path becomes ".".
std::string CleanPath(std::string_view path);

// The folder part of `path` (cleaned); "." when there is none.
std::string DirOf(std::string_view path);

// An error for a failed system call: "op path: reason".
base::Error SysError(std::string_view op, std::string_view path, int err);

// The whole file at `path`. A file that does not exist gives no value and no
// error; any other failure is an error naming the operation and the path.
base::Result<std::optional<std::string>> ReadFile(const std::string& path);

// Creates `dir` and any missing parents with mode 0700 (less the file-creation
// mask); a folder that exists keeps its mode.
base::Status MkdirAll(const std::string& dir);

// The temporary names the key files are made through: one of these prefixes
// and a random unsigned 32-bit number in decimal.
inline constexpr char kWGKeyTemp[] = ".wg.key-";
inline constexpr char kSSHKeyTemp[] = ".ssh_ed25519-";
inline constexpr char kSSHPublicTemp[] = ".ssh_ed25519.pub-";

// Removes from `dir` what a killed run left: regular files named by one of
// the prefixes above and 1 to 10 digits, last changed more than a minute ago.
// A younger one may belong to a run that is creating its key right now and is
// left alone. Failures change nothing and are not reported.
void RemoveStaleTemps(const std::string& dir);

// The error when a key's path exists but cannot be read back: a symbolic
// link that points nowhere says so; otherwise the file came and went.
base::Error Vanished(const std::string& path);

enum class Placed {
  kCreated,  // `content` now lives at `path`
  kExists,   // another file was at `path` already; nothing was changed
};

// Puts `content` at `path` without ever replacing a file there, and without
// anyone seeing a partly written file under that name:
//   - the folder is created (MkdirAll);
//   - a temporary file `tmp_prefix` + a random 32-bit number is created in
//     the same folder exclusively (never through an existing name or link),
//     with mode 0600 set before any byte is written;
//   - the content is written and synced, then the file is hard-linked to
//     `path` (a link never replaces an existing file);
//   - the temporary name is removed on every way out.
// kExists when `path` appeared first (the caller loads the winner's file).
base::Result<Placed> PlaceNew(const std::string& path, std::string_view tmp_prefix,
                              std::string_view content);

// Replaces whatever is at `path` (a file, a hard link to a file elsewhere, a
// symbolic link) with a new regular file holding `content`, through a
// temporary `tmp_prefix` + random number in the same folder renamed into
// place; nothing is ever written through the old name. The new file has the
// mode of the regular file it replaces, else `mode` less the file-creation
// mask. The temporary name is removed on every way out.
base::Status ReplaceFile(const std::string& path, std::string_view tmp_prefix,
                         std::string_view content, unsigned mode);

}  // namespace zorvan::wgkey
