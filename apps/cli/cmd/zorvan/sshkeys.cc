// `zorvan ssh-keys`: list the account's saved SSH public keys, save one from
// a public key file, remove one by name or id prefix. No file on this machine
// is changed.
#include "sshkeys.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "api/client.h"
#include "base/quote.h"
#include "base/tabwriter.h"
#include "base/utf8.h"
#include "base/paths.h"
#include "commands.h"
#include "common.h"
#include "wgkey/keyfile.h"

namespace zorvan::cmd {

namespace {

base::Status listKeys(const Context& ctx) {
  api::Client c = TRY(client());
  const std::vector<api::SSHKey> keys = TRY(c.SSHKeys(ctx));
  if (keys.empty()) {
    std::fputs("No saved keys. Save one with: zorvan ssh-keys add laptop\n", stdout);
    std::fflush(stdout);
    return {};
  }
  base::TabWriter tw;
  tw.Row({"NAME", "TYPE", "FINGERPRINT"});
  for (const auto& k : keys) tw.Row({k.Name, k.KeyType, k.Fingerprint});
  return tw.Flush(stdout);
}

base::Result<std::string> resolveKey(const Context& ctx, const api::Client& c, std::string_view ref) {
  const std::vector<api::SSHKey> keys = TRY(c.SSHKeys(ctx));
  return pickKey(keys, ref);
}

// The whole file, or the system's reason it cannot be read.
base::Result<std::string> readWhole(const std::string& path) {
  auto text = TRY(wgkey::ReadFile(path));
  if (!text) return base::Fail(wgkey::SysError("open", path, ENOENT));
  return std::move(*text);
}

}  // namespace

base::Result<std::string> publicKeyLine(std::string_view text) {
  if (text.find("PRIVATE KEY") != std::string_view::npos) {
    return base::Fail("that file is a private key; nothing was sent. Use the .pub file beside it");
  }
  std::vector<std::string_view> kept;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = base::TrimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && !line.starts_with('#')) kept.push_back(line);
  }
  if (kept.empty()) return base::Fail("that file is empty");
  if (kept.size() > 1) {
    return base::Fail("that file holds " + std::to_string(kept.size()) + " keys; save them one at a time");
  }
  const std::string_view line = kept[0];
  if (!line.starts_with("ssh-") && !line.starts_with("ecdsa-") && !line.starts_with("sk-")) {
    return base::Fail(
        "that file does not hold an SSH public key (one line starting ssh-ed25519, ssh-rsa or ecdsa-)");
  }
  return std::string(line);
}

base::Result<std::string> findDefaultPubKey() {
  const std::string home = TRY(base::HomeDir());
  for (const char* name : {"id_ed25519.pub", "id_ecdsa.pub", "id_rsa.pub"}) {
    const std::string path = home + "/.ssh/" + name;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return path;
  }
  return base::Fail(
      "no public key in ~/.ssh (id_ed25519.pub, id_ecdsa.pub, id_rsa.pub); name the file: zorvan ssh-keys add "
      "<name> <file>");
}

base::Result<std::string> pickKey(const std::vector<api::SSHKey>& keys, std::string_view ref) {
  std::vector<const api::SSHKey*> named, prefixed;
  for (const auto& k : keys) {
    if (k.Name == ref) named.push_back(&k);
    if (!ref.empty() && k.ID.starts_with(ref)) prefixed.push_back(&k);
  }
  if (named.size() == 1) return named[0]->ID;
  if (named.size() > 1) {
    return base::Fail(std::to_string(named.size()) + " keys are called " + base::Quote(ref) +
                      "; use its id from the console");
  }
  if (prefixed.size() == 1) return prefixed[0]->ID;
  if (prefixed.size() > 1) {
    return base::Fail(base::Quote(ref) + " matches " + std::to_string(prefixed.size()) +
                      " keys; use more characters");
  }
  return base::Fail("no saved key called " + base::Quote(ref) + ": zorvan ssh-keys lists yours");
}

Status cmdSSHKeys(const Context& ctx, const Words& words) {
  if (words.empty()) return listKeys(ctx);
  if (words[0] == "rm") {
    if (words.size() != 2) return base::Fail("usage: zorvan ssh-keys rm <name>");
    api::Client c = TRY(client());
    const std::string id = TRY(resolveKey(ctx, c, words[1]));
    const api::SSHKey removed = TRY(c.RemoveSSHKey(ctx, id));
    std::printf("Removed key %s.\n", base::SafeCell(removed.Name).c_str());
    std::fflush(stdout);
    return {};
  }
  if (words[0] == "add") {
    if (words.size() < 2 || words.size() > 3) {
      return base::Fail(
          "usage: zorvan ssh-keys add <name> [file], e.g. zorvan ssh-keys add laptop ~/.ssh/id_ed25519.pub");
    }
    const std::string path = words.size() == 3 ? words[2] : TRY(findDefaultPubKey());
    const std::string text = TRY(readWhole(path));
    const std::string line = TRY(publicKeyLine(text));
    // Only now the sign-in: a bad file is reported first, and nothing is sent for it.
    api::Client c = TRY(client());
    const api::SSHKey saved = TRY(c.AddSSHKey(ctx, words[1], line));
    std::printf("Saved key %s (%s).\n", base::SafeCell(saved.Name).c_str(),
                base::SafeCell(saved.Fingerprint).c_str());
    std::fflush(stdout);
    return {};
  }
  return base::Fail("zorvan ssh-keys does not take " + base::Quote(words[0]) +
                    ": use add or rm, or nothing to list them");
}

}  // namespace zorvan::cmd
