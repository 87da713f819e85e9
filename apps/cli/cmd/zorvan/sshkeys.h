// `zorvan ssh-keys`: the account's saved SSH public keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/error.h"

namespace zorvan::cmd {

// The one key line of a public key file's text, or why the file is refused.
// A text that holds a private key is refused before anything else.
base::Result<std::string> publicKeyLine(std::string_view text);

// The user's default public key file: the first of ~/.ssh/id_ed25519.pub,
// id_ecdsa.pub and id_rsa.pub that exists.
base::Result<std::string> findDefaultPubKey();

// The id of the one saved key that `ref` names: an exact name first, else a
// unique id prefix.
base::Result<std::string> pickKey(const std::vector<api::SSHKey>& keys, std::string_view ref);

}  // namespace zorvan::cmd
