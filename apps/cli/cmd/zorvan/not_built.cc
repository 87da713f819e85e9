// Stand-ins for commands that this build does not have yet. Each is a weak
// definition: the command's own source file replaces it at link time, so a
// command lands by adding its file, without touching this one.
#include "commands.h"

namespace zorvan::cmd {

namespace {
Status NotBuilt(const char* word) {
  return base::Fail(std::string("`zorvan ") + word + "` is not available in this build yet");
}
}  // namespace

__attribute__((weak)) Status cmdList(const Context& ctx) { return NotBuilt("ls"); }
__attribute__((weak)) Status cmdLaunch(const Context& ctx, const Words& words) { return NotBuilt("launch"); }
__attribute__((weak)) Status cmdStop(const Context& ctx, const Words& words) { return NotBuilt("stop"); }
__attribute__((weak)) Status cmdRename(const Context& ctx, const Words& words) { return NotBuilt("rename"); }
__attribute__((weak)) Status cmdNote(const Context& ctx, const Words& words) { return NotBuilt("note"); }
__attribute__((weak)) Status cmdTag(const Context& ctx, const Words& words) { return NotBuilt("tag"); }
__attribute__((weak)) Status cmdStopAt(const Context& ctx, const Words& words) { return NotBuilt("stop-at"); }
__attribute__((weak)) Status cmdIdleStop(const Context& ctx, const Words& words) { return NotBuilt("idle-stop"); }
__attribute__((weak)) Status cmdCap(const Context& ctx, const Words& words) { return NotBuilt("cap"); }
__attribute__((weak)) Status cmdResume(const Context& ctx, const Words& words) { return NotBuilt("resume"); }
__attribute__((weak)) Status cmdDefaults(const Context& ctx, const Words& words) { return NotBuilt("defaults"); }
__attribute__((weak)) Status cmdScheduled(const Context& ctx, const Words& words) { return NotBuilt("scheduled"); }
__attribute__((weak)) Status cmdPresets(const Context& ctx, const Words& words) { return NotBuilt("presets"); }
// This one takes no context; the real definition must leave it out too.
__attribute__((weak)) Status cmdLogin(const Words& words) { return NotBuilt("login"); }
__attribute__((weak)) Status cmdWhoami(const Context& ctx) { return NotBuilt("whoami"); }
__attribute__((weak)) Status cmdConnect(const Context& ctx, const Words& words) { return NotBuilt("connect"); }
__attribute__((weak)) Status cmdSSH(const Context& ctx, const Words& words) { return NotBuilt("ssh"); }
__attribute__((weak)) Status cmdSSHKeys(const Context& ctx, const Words& words) { return NotBuilt("ssh-keys"); }
// Nothing is written to `out` here; the message travels only in the returned status. For "keys"
// and "tunnel", main prints that text without passing it through SafeLines.
__attribute__((weak)) Status cmdKeys(const Words& words, std::FILE* out) { return NotBuilt("keys"); }
__attribute__((weak)) Status cmdTunnel(const Context& ctx, const Words& words) { return NotBuilt("tunnel"); }
__attribute__((weak)) Status cmdAlert(const Context& ctx, const Words& words) { return NotBuilt("alert"); }
__attribute__((weak)) Status cmdAlerts(const Context& ctx, const Words& words) { return NotBuilt("alerts"); }
__attribute__((weak)) Status cmdBudgets(const Context& ctx, const Words& words) { return NotBuilt("budgets"); }
__attribute__((weak)) Status cmdStatement(const Context& ctx, const Words& words) { return NotBuilt("statement"); }
__attribute__((weak)) Status cmdLedger(const Context& ctx, const Words& words) { return NotBuilt("ledger"); }
__attribute__((weak)) Status cmdSpend(const Context& ctx, const Words& words) { return NotBuilt("spend"); }
__attribute__((weak)) Status cmdStatus(const Context& ctx, const Words& words) { return NotBuilt("status"); }
__attribute__((weak)) Status cmdTimeline(const Context& ctx, const Words& words) { return NotBuilt("timeline"); }
__attribute__((weak)) Status cmdWatch(const Context& ctx, const Words& words) { return NotBuilt("watch"); }
// machines.cc holds ordinary definitions of this command and the next, so these two take effect
// only in a link without it.
__attribute__((weak)) Status cmdMachines(const Context& ctx, const Words& words) { return NotBuilt("machines"); }
__attribute__((weak)) Status cmdPause(const Context& ctx, const Words& words) { return NotBuilt("pause"); }
__attribute__((weak)) Status cmdWorkflows(const Context& ctx, const Words& words) { return NotBuilt("workflows"); }
__attribute__((weak)) Status cmdRun(const Context& ctx, const Words& words) { return NotBuilt("run"); }
__attribute__((weak)) Status cmdRuns(const Context& ctx, const Words& words) { return NotBuilt("runs"); }
__attribute__((weak)) Status cmdWebhooks(const Context& ctx, const Words& words) { return NotBuilt("webhooks"); }
__attribute__((weak)) Status cmdVersion(const Context& ctx) { return NotBuilt("version"); }
__attribute__((weak)) void initFieldLabels() {}

}  // namespace zorvan::cmd
