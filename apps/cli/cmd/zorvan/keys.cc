// `zorvan keys`: the public keys of this machine, for the desktop application
// (`keys --json`) and for people (`keys`). Both keys are made when missing.
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "commands.h"
#include "sshkey/sshkey.h"
#include "wgkey/keyfile.h"
#include "wgkey/wgkey.h"

namespace zorvan::cmd {

namespace {

// A JSON string as the desktop reads it: "<", ">" and "&" escaped, control
// characters escaped, invalid UTF-8 replaced by U+FFFD, the line and
// paragraph separators escaped, other text as is.
void AppendJSONString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    base::Rune r = base::DecodeRune(s, i);
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
}

}  // namespace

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
    AppendJSONString(line, wg.Public);
    line += ",\"ssh_public_key\":";
    if (ssh_line) {
      AppendJSONString(line, *ssh_line);
    } else {
      line += "null,\"ssh_error\":";
      AppendJSONString(line, ssh_error);
    }
    if (!created_path.empty()) {
      line += ",\"ssh_key_created\":";
      AppendJSONString(line, created_path);
    }
    line += "}\n";
    // The answer goes out in one write.
    std::fflush(out);
    const int fd = ::fileno(out);
    std::string_view left = line;
    while (!left.empty()) {
      ssize_t n = ::write(fd, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::Fail(wgkey::SysError("write", "/dev/stdout", n < 0 ? errno : EIO));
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
