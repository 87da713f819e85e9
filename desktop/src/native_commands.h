// The desktop's native commands, as the command table calls them with their
// decoded arguments. Each lives in its own source file.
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
// Answers through `reply` once the terminal has taken the last byte; never
// waits on the terminal itself.
void TerminalWrite(Terminals& terminals, const std::string& instance_id, std::string data,
                   Reply reply);
base::Status TerminalClose(Terminals& terminals, const std::string& instance_id);
base::Status TerminalResize(Terminals& terminals, const std::string& instance_id,
                            uint16_t cols, uint16_t rows);

}  // namespace native
}  // namespace zorvan::desktop
