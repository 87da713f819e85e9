// The keychain commands on the desktop's Secret Service (libsecret): one item
// per service and account, its value kept as bytes. The calls block until the
// secret store answers, so the command table runs them off the main thread.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvan::desktop::keychain {

inline constexpr char kNoEntry[] = "No matching entry found in secure storage";
inline constexpr char kNotUtf8[] = "Data is not UTF-8 encoded";

// The description of a failure the secret store reported: no such item, the
// store out of reach (no bus, no Secret Service, a locked collection, a
// dismissed prompt), or any other failure.
std::string Describe(const GError* error);

// Whether `service` and `name` can name an item: both non-empty and free of
// NUL, the service judged first. The failure is the whole command's text
// ("keychain unavailable: Attribute service is invalid: cannot be empty").
base::Status CheckEntry(std::string_view service, std::string_view name);

}  // namespace zorvan::desktop::keychain
