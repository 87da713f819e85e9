// Every command handler of `zorvan`. Each takes what the dispatcher hands it
// (see main.cc) and returns an error or nothing.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zorvan::cmd {

using base::Context;
using base::Status;
using Words = std::vector<std::string>;

// Rentals.
Status cmdList(const Context& ctx);
// Declares the command handlers in one place, so that a caller needs none of the files that define
// them. Most take a Context, which carries cancellation, and the words that follow the command's
// name; a handler without a words parameter has no arguments to judge. Failures travel back in the
// returned Status, so the caller decides how to show them.
Status cmdLaunch(const Context& ctx, const Words& words);
Status cmdStop(const Context& ctx, const Words& words);
Status cmdRename(const Context& ctx, const Words& words);
Status cmdNote(const Context& ctx, const Words& words);
Status cmdTag(const Context& ctx, const Words& words);
Status cmdStopAt(const Context& ctx, const Words& words);
Status cmdIdleStop(const Context& ctx, const Words& words);
Status cmdCap(const Context& ctx, const Words& words);
Status cmdResume(const Context& ctx, const Words& words);
Status cmdDefaults(const Context& ctx, const Words& words);
Status cmdScheduled(const Context& ctx, const Words& words);
Status cmdPresets(const Context& ctx, const Words& words);
Status cmdLogin(const Context& ctx, const Words& words);
Status cmdWhoami(const Context& ctx);

// Tunnels and shells.
Status cmdConnect(const Context& ctx, const Words& words);
// The first word names the rental and the rest go to the ssh program after the destination.
// Returns when that program ends, with an error for an exit status other than 0.
Status cmdSSH(const Context& ctx, const Words& words);
Status cmdSSHKeys(const Context& ctx, const Words& words);
// The one handler without a Context, so a caller cannot cancel it through one.
Status cmdKeys(const Words& words, std::FILE* out);
Status cmdTunnel(const Context& ctx, const Words& words);

// Account, spending and monitoring.
Status cmdAlert(const Context& ctx, const Words& words);
// Without words it prints the table; rm takes one id prefix, which must fit exactly one alert.
Status cmdAlerts(const Context& ctx, const Words& words);
Status cmdBudgets(const Context& ctx, const Words& words);
Status cmdStatement(const Context& ctx, const Words& words);
Status cmdLedger(const Context& ctx, const Words& words);
Status cmdSpend(const Context& ctx, const Words& words);
Status cmdStatus(const Context& ctx, const Words& words);
Status cmdTimeline(const Context& ctx, const Words& words);
Status cmdWatch(const Context& ctx, const Words& words);
Status cmdMachines(const Context& ctx, const Words& words);
Status cmdPause(const Context& ctx, const Words& words);
Status cmdWorkflows(const Context& ctx, const Words& words);
Status cmdRun(const Context& ctx, const Words& words);
Status cmdRuns(const Context& ctx, const Words& words);
Status cmdWebhooks(const Context& ctx, const Words& words);
Status cmdVersion(const Context& ctx);

// Fills the timeline's table of field phrases; called once at start.
void initFieldLabels();

}  // namespace zorvan::cmd
