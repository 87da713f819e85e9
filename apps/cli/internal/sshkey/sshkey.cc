#include "sshkey/sshkey.h"

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/paths.h"
#include "wgkey/keyfile.h"
#include "wgkey/wgkey.h"

namespace zorvan::sshkey {

namespace {

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

}  // namespace

base::Result<std::string> Path() {
  if (const char* env = Env("ZORVAN_SSH_KEY")) return std::string(env);
  auto dir = base::ZorvanConfigDir();
  if (!dir) return base::Fail(base::Error::Wrapf("cannot locate a config directory", dir.error()));
  return wgkey::CleanPath(*dir + "/ssh_ed25519");
}

base::Result<Managed> Load() {
  const std::string path = TRY(Path());
  auto text = TRY(wgkey::ReadFile(path));
  if (!text) return Managed{};
  auto line = publicFor(*text);
  sodium_memzero(text->data(), text->size());
  if (!line) {
    return base::Fail(base::Error::Wrapf(path + " does not contain a usable key", line.error()));
  }
  return Managed{std::move(*line), true};
}

base::Result<Made> LoadOrCreate() {
  if (auto path = Path()) wgkey::RemoveStaleTemps(wgkey::DirOf(*path));
  Managed found = TRY(Load());
  if (found.exists) return Made{std::move(found.line), false};
  const std::string path = TRY(Path());

  if (sodium_init() < 0) return base::Fail("cannot generate an SSH key: the random source cannot be initialised");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  std::string armoured = EncodeEd25519(
      std::string_view(reinterpret_cast<const char*>(sk), crypto_sign_SEEDBYTES),
      std::string_view(reinterpret_cast<const char*>(pk), sizeof pk), kComment,
      randombytes_random());
  sodium_memzero(sk, sizeof sk);

  auto placed = wgkey::PlaceNew(path, wgkey::kSSHKeyTemp, armoured);
  if (!placed) {
    sodium_memzero(armoured.data(), armoured.size());
    return base::Fail(placed.error());
  }
  if (*placed == wgkey::Placed::kExists) {
    sodium_memzero(armoured.data(), armoured.size());
    // Another process made the key first: its key is the one to use.
    Managed winner = TRY(Load());
    if (!winner.exists) return base::Fail(wgkey::Vanished(path));
    return Made{std::move(winner.line), false};
  }
  auto line = publicFor(armoured);
  sodium_memzero(armoured.data(), armoured.size());
  if (!line) return base::Fail(line.error());
  // The public half beside it, for the user's own use: nothing here reads it
  // back, so a failure to write it is of no consequence.
  (void)wgkey::ReplaceFile(path + ".pub", wgkey::kSSHPublicTemp, *line + "\n", 0644);
  return Made{std::move(*line), true};
}

base::Result<Made> publicSSHKey() {
  if (const char* chosen = Env("ZORVAN_SSH_PUBKEY")) {
    auto text = TRY(wgkey::ReadFile(chosen));
    if (!text) return base::Fail(wgkey::SysError("open", chosen, ENOENT));
    // A private key is never offered as a public one.
    if (text->find("PRIVATE KEY") != std::string::npos) {
      sodium_memzero(text->data(), text->size());
      return base::Fail(std::string("ZORVAN_SSH_PUBKEY (") + chosen +
                        ") holds a private key; point it at the .pub file beside it");
    }
    return Made{std::string(wgkey::TrimSpace(*text)), false};
  }
  const std::string home = TRY(base::HomeDir());
  for (const char* name : {"id_ed25519.pub", "id_rsa.pub", "id_ecdsa.pub"}) {
    auto text = wgkey::ReadFile(home + "/.ssh/" + name);
    if (text && *text) return Made{std::string(wgkey::TrimSpace(**text)), false};
  }
  return LoadOrCreate();
}

base::Result<Identity> sshIdentity() {
  if (const char* chosen = Env("ZORVAN_SSH_PUBKEY")) {
    std::string_view value = chosen;
    if (!value.ends_with(".pub")) {
      return base::Fail("ZORVAN_SSH_PUBKEY (" + std::string(value) +
                        ") does not end in .pub, so the private half cannot be located beside it");
    }
    std::string priv(value.substr(0, value.size() - 4));
    struct stat st;
    if (::stat(priv.c_str(), &st) == 0) return Identity{priv, true};
    return base::Fail("ZORVAN_SSH_PUBKEY points at " + std::string(value) + " but there is no " +
                      priv + " beside it, so ssh has nothing to authenticate with. Add the key to "
                      "an agent with `ssh-add " + priv +
                      "`, or point ZORVAN_SSH_PUBKEY at a key whose private half is present");
  }
  auto managed = Load();
  // A managed key that cannot be read counts as absent: ssh falls back to its
  // own defaults and the agent.
  if (!managed || !managed->exists) return Identity{};
  return Identity{TRY(Path()), false};
}

base::Result<std::string> loadPrivateKey() {
  const std::string path = TRY(wgkey::Path());
  auto text = wgkey::ReadFile(path);
  base::Error cause;
  if (!text) {
    cause = text.error();
  } else if (!*text) {
    cause = wgkey::SysError("open", path, ENOENT);
  } else {
    std::string key(wgkey::TrimSpace(**text));
    sodium_memzero((*text)->data(), (*text)->size());
    return key;
  }
  return base::Fail(base::Error::Wrapf(
      "no WireGuard key at " + path +
          " \u2014 that key is created by `zorvan launch` and never leaves this machine, so "
          "rentals started elsewhere cannot be reached from here",
      cause));
}

}  // namespace zorvan::sshkey
