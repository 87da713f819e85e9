// The machine-facing `tunnel` mode: the desktop application writes a rental's
// connect description on standard input and reads one answer line back.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "sshkey/sshkey.h"

namespace zorvan::cmd {

// The one answer line of the mode (compact JSON and a line feed).
struct TunnelAnswer {
  bool ready = false;
  // On success.
  int port = 0;
  std::string user;
  std::string identity;
  bool identities_only = false;
  // On failure.
  std::string error;
};
std::string encodeTunnelAnswer(const TunnelAnswer& a);

// Reads one JSON value from `fd`: white space before it is skipped, an
// object or list is complete at its closing bracket (nothing more is read),
// other values at the first byte after them or the end of input. Bytes read
// beyond the value land in `rest`. Fails on the end of input ("EOF" before
// any value, "unexpected EOF" inside one), on a read error, on a character
// that cannot start a value, when 1 MiB has come without the value ending,
// and when `ctx` ends.
base::Result<std::string> readJSONValue(const base::Context& ctx, int fd, std::string& rest);

using KeyReader = std::function<base::Result<std::string>()>;
using IdentityFinder = std::function<base::Result<sshkey::Identity>()>;

// The mode itself, reading `in` and answering on `out`. The tunnel engine's
// error lines go to `engine_log`, never ahead of the answer on `out`.
base::Status runTunnel(const base::Context& ctx, int in, int out, const KeyReader& key,
                       const IdentityFinder& identity, std::chrono::steady_clock::duration wait,
                       std::FILE* engine_log = stderr);

}  // namespace zorvan::cmd
