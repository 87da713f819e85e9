// The console's pages on the marketplace's web site, opened in the user's
// default browser by the system's opener.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvan::desktop::console_pages {

// The system's opener, run by its absolute path with the address as its one
// argument (it takes no "--"; every address starts with https://).
inline constexpr char kOpener[] = "/usr/bin/xdg-open";

// The address of a page by its name; an unknown name fails with
// "not a page this app opens: " and the name quoted.
base::Result<std::string> PageAddress(std::string_view page);

// Runs `opener` on `address` with its standard streams on the null device
// and waits for it to exit; blocks, so never on the main thread.
base::Status OpenWith(const char* opener, const std::string& address);

}  // namespace zorvan::desktop::console_pages
