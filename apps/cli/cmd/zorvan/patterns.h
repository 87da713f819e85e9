// Patterns compiled once at start; each must match the whole text.
#pragma once

#include <string_view>

namespace zorvan::cmd {

// A month: four digits, a hyphen and 01 to 12 ("2026-09").
bool isMonth(std::string_view s);
// A full rental id: hexadecimal groups of 8-4-4-4-12, either case.
bool isUUID(std::string_view s);
// A tag: 1 to 32 of a-z 0-9 . _ -, starting with a letter or digit.
bool isTag(std::string_view s);

}  // namespace zorvan::cmd
