// The settings file: the saved API key and, optionally, another control-plane
// base URL, kept in the user's configuration folder as config.json.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvan::config {

// The environment variables that go before the file.
inline constexpr char kEnvKey[] = "ZORVAN_API_KEY";
inline constexpr char kEnvAPI[] = "ZORVAN_API";

struct Config {
  std::string APIKey;   // "api_key", always written
  std::string BaseURL;  // "base_url", written only when not empty

  // The API key to use: $ZORVAN_API_KEY when set and not empty, else APIKey.
  std::string Key() const;
  // The base URL to use: $ZORVAN_API when set and not empty, else BaseURL
  // when not empty, else the built-in default. Trailing slashes are kept.
  std::string API() const;

  // Writes the file whole. The new content goes to config.json.tmp (a stale
  // one is removed first; created exclusively, never through a symlink, mode
  // 0600), is flushed to disk, then renamed over config.json: a reader or a
  // crash sees the old file or the new one, never a part.
  base::Status Save() const;

  // The file's members, read by the control-plane client's JSON rules.
  template <class V>
  void Fields(V& v) {
    v("api_key", APIKey);
    v("base_url", BaseURL);
  }
};

// The settings file's path: <configuration folder>/zorvan/config.json.
base::Result<std::string> Path();

// The settings; an empty Config when there is no file. The base URL that
// API() would give must be an http or https address with a host, else the
// error names where it came from: "ZORVAN_API %q is not an http or https
// address with a host", or "base_url %q in <path> is not ..." for the file.
base::Result<Config> Load();

// Fails with api::kKeyHoldsControl when `key` holds a control character (C0,
// DEL or C1): a line break copied along with it must never reach a request
// header or the file.
base::Status CheckKey(std::string_view key);

// Whether `url` is an http or https address (scheme in any case) with a
// non-empty host.
bool IsWebAddress(std::string_view url);

// The file's bytes for a Config: indented JSON with a final line feed.
std::string Encode(const Config& c);
// Reads a Config from the file's bytes; the error is the decoder's.
base::Result<Config> Decode(std::string_view bytes);

}  // namespace zorvan::config
