// `watch`: what its poll makes of the control plane's answers, for its tests.
#pragma once

#include <chrono>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/rfc3339.h"
#include "commands.h"
#include "watch/engine.h"

namespace zorvan::cmd {

// The arguments of `watch`.
struct WatchArgs {
  std::chrono::nanoseconds interval = std::chrono::seconds(60);
  bool notify = true;
};
base::Result<WatchArgs> parseWatch(const Words& words);

// The utilisation samples whose time reads, in their order.
std::vector<watch::Reading> readings(const std::vector<api::TelemetryPoint>& points);

// One poll of the account at the moment `now`. Only the rental list's failure
// fails it; the other requests leave their part of the snapshot empty.
base::Result<watch::Snapshot> look(const Context& ctx, const api::Client& c, base::Time now);

}  // namespace zorvan::cmd
