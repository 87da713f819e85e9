// `version`: the program's version, then a short look at the download site
// for a newer release.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "base/context.h"

namespace zorvan::cmd {

struct SemVer {
  std::int64_t major = 0, minor = 0, patch = 0;
  bool operator==(const SemVer&) const = default;
};

// "1.4.0" or "v1.4.0": three whole numbers, none negative; anything else
// (a pre-release, two or four parts, "V1.4.0") is no version.
std::optional<SemVer> semver(std::string_view text);

// Whether `a` is a later release than `b`; false when either is no version.
bool newer(std::string_view a, std::string_view b);

// The release named in `base` + "/latest" (trailing "/" of `base` dropped):
// the first 64 bytes of a 200 answer, trimmed, when they are a version.
// Every failure gives nothing; `ctx` bounds the whole exchange.
std::optional<std::string> latestVersion(const base::Context& ctx, const api::HTTPClient& http,
                                         std::string_view base);

// The three lines written to standard error when `latest` is newer.
std::string updateNotice(std::string_view latest);

}  // namespace zorvan::cmd
