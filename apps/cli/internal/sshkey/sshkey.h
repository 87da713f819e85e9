// SSH keys: the program's own Ed25519 key (the managed key) and the choice of
// which public key a launch offers and which private key `ssh` is told to use.
//
// The managed key lives in zorvan's configuration folder as `ssh_ed25519`
// (OpenSSH's private key format, unencrypted, mode 0600) with its public half
// beside it as `ssh_ed25519.pub`. It is made only when the user has no public
// key of their own in ~/.ssh, and it is never rewritten or replaced.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvan::sshkey {

// The comment that every public line this program derives ends with.
inline constexpr char kComment[] = "zorvan";

// The managed key's private file: ZORVAN_SSH_KEY when set and not empty, used
// as given, else ssh_ed25519 in zorvan's configuration folder.
base::Result<std::string> Path();

// The public line of a private key file's bytes: the key's authorized-keys
// line, a blank and "zorvan". Reads unencrypted keys in OpenSSH's format and
// the PEM forms (PKCS#1, SEC1, DSA, PKCS#8) of RSA, ECDSA, Ed25519 and DSA
// keys. An encrypted key fails at once; nothing ever asks for a passphrase.
base::Result<std::string> publicFor(std::string_view private_key_file);

struct Managed {
  std::string line;  // the public line; empty when there is no key
  bool exists = false;
};
// The managed key's public line; a missing file is no error (exists false).
base::Result<Managed> Load();

struct Made {
  std::string line;
  bool created = false;  // this call made the key
};
// The managed key's public line, making the key first when there is none.
// A key file that exists but cannot be used is reported, never replaced.
base::Result<Made> LoadOrCreate();

// The SSH public key that a launch offers: the file ZORVAN_SSH_PUBKEY names,
// else the first readable of ~/.ssh/id_ed25519.pub, id_rsa.pub, id_ecdsa.pub,
// else the managed key (made when missing; `created` says so).
base::Result<Made> publicSSHKey();

struct Identity {
  std::string path;  // private key for `ssh -i`; empty means none
  bool identities_only = false;
};
// The private key that `ssh` is told to use.
base::Result<Identity> sshIdentity();

// The WireGuard private key text from the key file, never creating one.
base::Result<std::string> loadPrivateKey();

// The managed key in OpenSSH's private key format, in its text armour, for an
// Ed25519 key given by its 32-byte seed and 32-byte public key.
std::string EncodeEd25519(std::string_view seed, std::string_view pub, std::string_view comment,
                          uint32_t check);

}  // namespace zorvan::sshkey
