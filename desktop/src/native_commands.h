// The desktop's native commands, as the command table calls them with their
// decoded arguments. Each lives in its own source file; until it has landed,
// the stand-in in not_built.cc answers the page that it is not built yet.
// Commands that cannot fail return a Status all the same so that a stand-in
// can refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "invoke.h"
#include "registries.h"

namespace zorvan::desktop {

class App;

namespace native {

// These four block until the opener or the secret store answers: the table
// runs each call on a thread of its own.
base::Status OpenSite(const std::string& page);
base::Status SetSecret(const std::string& service, const std::string& name,
                       const std::string& value);
base::Result<std::optional<std::string>> GetSecret(const std::string& service,
                                                   const std::string& name);
// Runs as a task.
base::Result<Json> RenterKeys(App& app);
// Runs as a task.
base::Result<Json> TunnelOpen(App& app, Tunnels& tunnels, const std::string& instance_id,
                              const Json& connect);
base::Status TunnelClose(Tunnels& tunnels, const std::string& instance_id);
base::Status DeleteSecret(const std::string& service, const std::string& name);
base::Status TerminalOpen(Tunnels& tunnels, Terminals& terminals,
                          const std::string& instance_id, uint16_t cols, uint16_t rows,
                          Channel on_event);
base::Status TerminalWrite(Terminals& terminals, const std::string& instance_id,
                           const std::string& data);
base::Status TerminalClose(Terminals& terminals, const std::string& instance_id);
base::Status TerminalResize(Terminals& terminals, const std::string& instance_id,
                            uint16_t cols, uint16_t rows);

// "the <name> command is not built into this version of zorvan-desktop yet"
std::string NotBuiltText(std::string_view command);

}  // namespace native
}  // namespace zorvan::desktop
