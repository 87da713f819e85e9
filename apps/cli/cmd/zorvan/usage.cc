#include "usage.h"

namespace zorvan::cmd {

const std::string_view kUsage = "zorvan — rent GPU machines and connect to them.\n";

}  // namespace zorvan::cmd
