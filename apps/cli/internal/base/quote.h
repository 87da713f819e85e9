// Double-quoted text with backslash escapes, as the "%q" of user-facing
// messages shows a value.
#pragma once

#include <string>
#include <string_view>

namespace zorvan::base {

// `s` in double quotes: `"` and `\` escaped; \a \b \f \n \r \t \v; other
// ASCII control bytes and every byte of invalid UTF-8 as \xNN; other
// non-printable characters as \uNNNN or \UNNNNNNNN; printable non-ASCII
// characters kept as they are.
std::string Quote(std::string_view s);

}  // namespace zorvan::base
