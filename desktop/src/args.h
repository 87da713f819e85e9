// Decoding a native call's named arguments, by kind. Each failure names the
// command and the key, as the page sees it: "invalid args `key` for command
// `name`: why". Nothing here needs a window, so it is tested and fuzzed alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "invoke.h"

namespace zorvan::desktop {

// "invalid args `key` for command `name`: why".
base::Error ArgError(const Call& call, std::string_view key, std::string_view why);

base::Result<std::string> ArgText(const Call& call, std::string_view key);
base::Result<uint16_t> ArgU16(const Call& call, std::string_view key);
base::Result<Json> ArgAny(const Call& call, std::string_view key);

// The page's reference to a channel: "__CHANNEL__:" and its number.
inline constexpr char kChannelPrefix[] = "__CHANNEL__:";

// A channel argument as the page wrote it: a string, and the number it names
// when it is the prefix followed by a decimal number that fits in 64 bits
// (whether the calling page has that channel is the caller's question).
struct ChannelRef {
  std::string text;
  std::optional<uint64_t> id;
};
base::Result<ChannelRef> ArgChannelRef(const Call& call, std::string_view key);

}  // namespace zorvan::desktop
