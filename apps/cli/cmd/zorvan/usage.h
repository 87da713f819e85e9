#pragma once

#include <string_view>

namespace zorvan::cmd {

// The program's only help: the usage text, 107 lines each ending in a line feed.
extern const std::string_view kUsage;

}  // namespace zorvan::cmd
