// The launch flow and what shares it: `launch`, `presets`, `resume` and
// `scheduled`, with their flag readers and the pickers they use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/rfc3339.h"
#include "commands.h"

namespace zorvan::cmd {

using base::Time;

inline constexpr char kDefaultImage[] = "zorvan/instance-base:latest";

// ---- launch request and flags --------------------------------------------

// The request every launch starts from, restoring `snapshotID` when it is set.
api::LaunchRequest baseRequest(const std::string& snapshotID);

// Reads the launch flags of `words` into `req`. Gives whether --ssh was read.
// After an error `req` may hold the changes made before the failing word.
base::Result<bool> parseLaunch(const Words& words, api::LaunchRequest& req);

// ---- the launch flow ------------------------------------------------------

// `launch`, `presets launch` and `resume` all end here. An empty snapshot id
// means no restore.
Status launchFrom(const Context& ctx, const Words& words, const std::string& snapshotID);

// The request to start from, given a stored one (--like, --preset).
api::LaunchRequest againRequest(const api::LaunchRequest& stored, const std::string& snapshotID);

// Whether the note about an image without a command is due.
bool shouldWarnAboutImage(const api::LaunchRequest& req);

// The word after the first `flag` that has a word after it.
std::optional<std::string> flagValue(const Words& words, std::string_view flag);

// The outcome of a launch now, on standard output.
void printLaunched(const api::LaunchResult& result);

// Waits until the rental `id` can be reached, fails, or five minutes pass.
Status waitReady(const Context& ctx, const api::Client& client, const std::string& id);

// ---- saved launches -------------------------------------------------------

base::Result<api::LaunchPreset> findPreset(const Context& ctx, const api::Client& client,
                                           const std::string& name);
base::Result<api::LaunchPreset> pickPreset(const std::vector<api::LaunchPreset>& list,
                                           const std::string& name);
// "2 × H100, myorg/trainer:1": the cards and the image of a launch, as the
// presets and scheduled tables show them; an empty card code is "any card".
std::string launchWhat(int64_t count, std::string_view card, std::string_view image);
std::string presetWhat(const api::LaunchRequest& req);

// ---- resume ---------------------------------------------------------------

struct Resumable {
  std::optional<api::Snapshot> snapshot;  // the newest ready one
  bool pending = false;                   // the newest one is still saving
};
Resumable resumable(const std::vector<api::Snapshot>& snapshots, const std::string& instanceID);

// ---- scheduled launches and start times -----------------------------------

base::Result<std::chrono::nanoseconds> parseWait(std::string_view text);
// `now` is read in the process's local time zone for the local forms.
base::Result<Time> parseStartAt(std::string_view text, Time now);
// An instant as "Thu 8 Oct 09:00" in local time.
std::string localTime(Time t);
// An RFC 3339 time as localTime shows it; other text unchanged.
std::string localTime(std::string_view text);

base::Result<api::ScheduledLaunch> pickScheduled(const std::vector<api::ScheduledLaunch>& list,
                                                 const std::string& id);
std::string scheduledState(const api::ScheduledLaunch& s);
std::string scheduledWhat(const api::ScheduledLaunch& s);

}  // namespace zorvan::cmd
