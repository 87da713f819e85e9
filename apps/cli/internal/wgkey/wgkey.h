// This machine's WireGuard key pair, kept in one file and created once.
//
// The key file holds the 32-byte X25519 private key as standard base64 and a
// line feed; the public key is derived on every load. Every launch and the
// desktop's `keys` request call LoadOrCreate; nothing else writes the file,
// and an existing key is never replaced.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvan::wgkey {

// A WireGuard key pair as standard padded base64 (44 characters each).
struct Pair {
  std::string Private;
  std::string Public;
};

// Standard padded base64 of `bytes`.
std::string Base64(std::string_view bytes);

// Decodes standard padded base64; line feeds and carriage returns anywhere in
// the text are skipped. The error names the first byte that does not fit.
base::Result<std::string> DecodeBase64(std::string_view text);

// A new pair from the system's strong random source.
base::Result<Pair> Generate();

// The public key for a base64 private key (white space around it ignored).
base::Result<std::string> PublicFor(std::string_view private_key);

// The key file's path: ZORVAN_WG_KEY when set and not empty, used as given,
// else wg.key in zorvan's configuration folder.
base::Result<std::string> Path();

// Reads the key file at `path`: the pair when it holds a usable key, no value
// (and no error) when the file does not exist, an error otherwise.
base::Result<std::optional<Pair>> load(const std::string& path);

// The machine's pair, creating the key file first when there is none.
base::Result<Pair> LoadOrCreate();

}  // namespace zorvan::wgkey
