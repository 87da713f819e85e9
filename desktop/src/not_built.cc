// Stand-ins for the native commands that are not built yet. Each is a weak
// symbol: a command's own source file defines the real one, which wins.
#include "native_commands.h"

namespace zorvan::desktop::native {

std::string NotBuiltText(std::string_view command) {
  return "the " + std::string(command) +
         " command is not built into this version of zorvan-desktop yet";
}

#define NOT_BUILT(name) return base::Fail(NotBuiltText(name))

[[gnu::weak]] base::Status TerminalOpen(Tunnels&, Terminals&, const std::string&, uint16_t,
                                        uint16_t, Channel) {
  NOT_BUILT("terminal_open");
}
[[gnu::weak]] base::Status TerminalWrite(Terminals&, const std::string&, const std::string&) {
  NOT_BUILT("terminal_write");
}
[[gnu::weak]] base::Status TerminalClose(Terminals&, const std::string&) {
  NOT_BUILT("terminal_close");
}
[[gnu::weak]] base::Status TerminalResize(Terminals&, const std::string&, uint16_t, uint16_t) {
  NOT_BUILT("terminal_resize");
}

}  // namespace zorvan::desktop::native
