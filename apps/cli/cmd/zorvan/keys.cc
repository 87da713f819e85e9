// `zorvan keys`: the public keys of this machine, for the desktop application
// (`keys --json`) and for people (`keys`). Both keys are made when missing.
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "api/json.h"
#include "base/output.h"
#include "commands.h"
#include "sshkey/sshkey.h"
#include "wgkey/keyfile.h"
#include "wgkey/wgkey.h"

namespace zorvan::cmd {

Status cmdKeys(const Words& words, std::FILE* out) {
  const bool json = !words.empty() && words[0] == "--json";

  wgkey::Pair wg = TRY(wgkey::LoadOrCreate());

  std::optional<std::string> ssh_line;
  std::string ssh_error;
  std::string created_path;
  if (auto ssh = sshkey::publicSSHKey()) {
    ssh_line = std::move(ssh->line);
    if (ssh->created) {
      if (auto path = sshkey::Path()) created_path = std::move(*path);
    }
  } else {
    ssh_error = ssh.error().message();
  }

  if (json) {
    std::string line = "{\"wg_public_key\":";
    api::json::AppendString(line, wg.Public);
    line += ",\"ssh_public_key\":";
    if (ssh_line) {
      api::json::AppendString(line, *ssh_line);
    } else {
      line += "null,\"ssh_error\":";
      api::json::AppendString(line, ssh_error);
    }
    if (!created_path.empty()) {
      line += ",\"ssh_key_created\":";
      api::json::AppendString(line, created_path);
    }
    line += "}\n";
    // The answer goes out in one write.
    std::fflush(out);
    const int fd = ::fileno(out);
    std::string_view left = line;
    while (!left.empty()) {
      ssize_t n = ::write(fd, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Typed as a failed write to standard output, so that a reader that
        // went away ends the command quietly, as everywhere else.
        const int err = n < 0 ? errno : EIO;
        return base::Fail(base::Error::Typed(base::WriteFailed{err}, wgkey::SysError("write", "/dev/stdout", err).message()));
      }
      left.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  std::string text = "WireGuard  " + wg.Public + "\n";
  if (ssh_line) {
    text += "SSH        " + *ssh_line + "\n";
    if (!created_path.empty()) text += "           made just now, at " + created_path + "\n";
  } else {
    text += "SSH        none: " + ssh_error + "\n";
  }
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  return {};
}

}  // namespace zorvan::cmd
