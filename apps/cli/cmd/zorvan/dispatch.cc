#include "dispatch.h"

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>

#include "base/output.h"
#include "base/quote.h"
#include "commands.h"
#include "usage.h"

namespace zorvan::cmd {

namespace {

using Handler = std::function<Status(const Context&, const Words&)>;

// The machine-facing commands that the desktop application runs; the usage
// text does not show them. Filled once at start and never changed.
const std::map<std::string, Handler, std::less<>>& plumbingCommands() {
  static const std::map<std::string, Handler, std::less<>> table = {
      {"keys", [](const Context&, const Words& w) { return cmdKeys(w, stdout); }},
      {"tunnel", [](const Context& c, const Words& w) { return cmdTunnel(c, w); }},
  };
  return table;
}

// The timeline's phrases are filled during start-up, after the tables above.
[[maybe_unused]] const bool fieldLabelsReady = [] {
  plumbingCommands();
  initFieldLabels();
  return true;
}();

// The usage text goes out in raw writes; a failed one is the command's error.
Status writeUsage() { return base::WriteStdout(kUsage); }

}  // namespace

Status run(const Context& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return writeUsage();
  const std::string& word = args[0];
  if (word == "-h" || word == "help" || word == "--help") return writeUsage();
  const Words rest(args.begin() + 1, args.end());

  // The command table: words are compared exactly, case and all.
  static const std::map<std::string, Handler, std::less<>> commands = {
      {"ls", [](const Context& c, const Words&) { return cmdList(c); }},
      {"list", [](const Context& c, const Words&) { return cmdList(c); }},
      {"launch", cmdLaunch},
      {"stop", cmdStop},
      {"rename", cmdRename},
      {"note", cmdNote},
      {"tag", cmdTag},
      {"stop-at", cmdStopAt},
      {"idle-stop", cmdIdleStop},
      {"cap", cmdCap},
      {"resume", cmdResume},
      {"defaults", cmdDefaults},
      {"scheduled", cmdScheduled},
      {"presets", cmdPresets},
      {"login", cmdLogin},
      {"whoami", [](const Context& c, const Words&) { return cmdWhoami(c); }},
      {"connect", cmdConnect},
      {"ssh", cmdSSH},
      {"ssh-keys", cmdSSHKeys},
      {"alert", cmdAlert},
      {"alerts", cmdAlerts},
      {"budgets", cmdBudgets},
      {"statement", cmdStatement},
      {"ledger", cmdLedger},
      {"spend", cmdSpend},
      {"status", cmdStatus},
      {"timeline", cmdTimeline},
      {"watch", cmdWatch},
      {"machines", cmdMachines},
      {"pause", cmdPause},
      {"workflows", cmdWorkflows},
      {"run", cmdRun},
      {"runs", cmdRuns},
      {"webhooks", cmdWebhooks},
      {"version", [](const Context& c, const Words&) { return cmdVersion(c); }},
      {"--version", [](const Context& c, const Words&) { return cmdVersion(c); }},
  };
  if (auto it = commands.find(word); it != commands.end()) return it->second(ctx, rest);
  if (auto it = plumbingCommands().find(word); it != plumbingCommands().end()) {
    return it->second(ctx, rest);
  }
  return base::Fail("unknown command " + base::Quote(word) + "\n\n" + std::string(kUsage));
}

}  // namespace zorvan::cmd
