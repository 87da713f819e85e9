#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zorvan::cmd {

// Runs the command that args[0] names; args are the program's arguments
// after its name.
base::Status run(const base::Context& ctx, const std::vector<std::string>& args);

}  // namespace zorvan::cmd
