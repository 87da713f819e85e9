// `workflows`, `run` and `runs`: the account's saved chains of steps, starting
// a run of one, and following, approving, stopping and resuming runs.
#include "workflows.h"

#include <cstdio>

#include "base/quote.h"
#include "base/tabwriter.h"
#include "base/utf8.h"
#include "common.h"
#include "launch.h"

namespace zorvan::cmd {

namespace {

constexpr char kWorkflowsUsage[] = "usage: zorvan workflows";
constexpr char kRunUsage[] = "usage: zorvan run <workflow> [--cap USD|off]";
constexpr char kRunsUsage[] = "usage: zorvan runs [<run> [approve | stop | again]]";
// In dollars, and used when the command line has no --cap, so a run is uncapped only when that is
// asked for.
constexpr char kDefaultCap[] = "10";

// Control-plane text on a line of its own, shown safely on a terminal.
std::string safe(std::string_view text) { return base::SafeCell(text); }

}  // namespace

// Takes --cap and its value out wherever they stand and joins the other words with single spaces,
// so a workflow name of several words needs no quotes: "nightly train --cap 25" refers to "nightly
// train". When --cap is repeated, the last one counts.
base::Result<RunArgs> parseRunArgs(const Words& words) {
  RunArgs args{.ref = "", .cap = kDefaultCap};
  std::vector<std::string_view> ref;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] != "--cap") {
      ref.push_back(words[i]);
      continue;
    }
    if (i + 1 == words.size()) return base::Fail("--cap takes dollars, e.g. --cap 25, or off");
    const std::string& value = words[++i];
    auto cap = parseCap(value);
    if (!cap) return base::Fail(base::Quote(value) + " is not a cap in dollars, e.g. 25 or off");
    // The cap has two layers: the outer one is missing when the text does not read, the inner one
    // when the cap has no amount. The latter becomes empty text here and goes to StartRun like
    // that.
    args.cap = cap->value_or("");
  }
  if (ref.empty()) return base::Fail(kRunUsage);
  for (size_t i = 0; i < ref.size(); ++i) {
    if (i > 0) args.ref += ' ';
    args.ref += ref[i];
  }
  return args;
}

// A name, compared without regard to case, wins over any id prefix, wherever it stands in the
// list. Prefix matches are therefore only collected during the loop and judged after it: for "ab",
// a last workflow named "AB" is picked even if two earlier ids begin with ab. Of several equal
// names the first is taken.
base::Result<api::WorkflowLine> pickWorkflow(const std::vector<api::WorkflowLine>& list,
                                             std::string_view ref) {
  const std::string prefix = base::ToLower(ref);
  std::vector<const api::WorkflowLine*> byID;
  for (const auto& w : list) {
    if (base::EqualFold(w.Name, ref)) return w;
    if (w.ID.starts_with(prefix)) byID.push_back(&w);
  }
  if (byID.size() == 1) return *byID[0];
  if (byID.empty()) return base::Fail("no workflow " + base::Quote(ref) + ": see zorvan workflows");
  return base::Fail(base::Quote(ref) + " matches " + std::to_string(byID.size()) +
                    " workflows; use more of the id");
}

// Matches on the id alone, since many runs can share one workflow's name. The prefix must fit
// exactly one run in the list, and an empty one fits them all.
base::Result<api::RunLine> pickRun(const std::vector<api::RunLine>& list, std::string_view ref) {
  const std::string prefix = base::ToLower(ref);
  std::vector<const api::RunLine*> found;
  for (const auto& r : list) {
    if (r.ID.starts_with(prefix)) found.push_back(&r);
  }
  if (found.size() == 1) return *found[0];
  if (found.empty()) return base::Fail("no run " + base::Quote(ref) + ": see zorvan runs");
  return base::Fail(base::Quote(ref) + " matches " + std::to_string(found.size()) +
                    " runs; use more of the id");
}

std::string runWords(const api::RunLine& run) {
  if (run.State == "waiting") return "waiting for approval";
  if (run.State == "cancelled") return "stopped";
  if (run.State == "succeeded") return "done";
  // Only a failure that names its place gets the longer wording; without one the state falls
  // through and shows as plain "failed". States not handled here are likewise shown as they came.
  if (run.State == "failed" && run.Failure && !run.Failure->empty()) return "failed at " + *run.Failure;
  return run.State;
}

std::string stepWords(const api::RunStep& step) {
  // Comes before the state is looked at, so a reused step never reads as "done" or "approved".
  if (step.Reused) return "reused from the earlier run";
  const std::string& s = step.State;
  if (s == "failed") return step.Failure ? "failed: " + *step.Failure : "failed";
  if (s == "pending") return "not started";
  if (s == "running") {
    if (step.ShardCount < 2) return "running";
    int64_t done = 0;
    // Counts only succeeded shards, while the total comes from ShardCount: with four shards of
    // which three succeeded, the cell reads "running, 3 of 4 done".
    for (const auto& shard : step.Shards) done += shard.State == "succeeded";
    return "running, " + std::to_string(done) + " of " + std::to_string(step.ShardCount) + " done";
  }
  if (s == "succeeded") return step.Kind == "approval" ? "approved" : "done";
  if (s == "awaiting_approval") return "waiting for you: zorvan runs <run> approve";
  // Every state not named above ends up here, so a new state would read as "stopped" until it gets
  // a case of its own.
  return "stopped";
}

std::string stepName(const api::RunStep& step) {
  return step.Name && !step.Name->empty() ? *step.Name : step.Key;
}

// A step without a card holds no hardware and is shown as held by a person. The count is written
// out only above one, as in "4 × (card)".
std::string stepHolds(const api::RunStep& step) {
  if (!step.Card) return "a person";
  if (step.ShardCount > 1) return std::to_string(step.ShardCount) + " \u00d7 (" + *step.Card + ")";
  return *step.Card;
}

// Returns the first waiting step in the run's order, or null when none waits. The pointer leads
// into run.Steps, so it is good only while that run lives and its steps stay unchanged.
const api::RunStep* awaitingStep(const api::Run& run) {
  for (const auto& step : run.Steps) {
    if (step.State == "awaiting_approval") return &step;
  }
  return nullptr;
}

base::Status printRun(const api::Run& run, std::FILE* out) {
  base::TabWriter w;
  w.Row({"STEP", "HOLDS", "STATE", "COST"});
  for (const auto& step : run.Steps) {
    w.Row(std::vector<std::string>{stepName(step), stepHolds(step), stepWords(step),
                                   step.Kind == "approval" ? "-" : dollars(step.Spent)});
  }
  // The table is written before the total so that the two come out in order, and a failed write
  // ends the function here.
  TRY(w.Flush(out));
  const std::string spent = safe(dollars(run.Spent));
  // A missing cap and an empty one both mean that the run has no cap.
  if (run.SpendCap && !run.SpendCap->empty()) {
    std::fprintf(out, "%s in all, stops at %s.\n", spent.c_str(), safe(dollars(*run.SpendCap)).c_str());
  } else {
    std::fprintf(out, "%s in all, no cap.\n", spent.c_str());
  }
  return {};
}

Status cmdWorkflows(const Context& ctx, const Words& words) {
  if (!words.empty()) return base::Fail(kWorkflowsUsage);
  auto c = TRY(client());
  auto list = TRY(c.Workflows(ctx));
  if (list.empty()) {
    std::fputs("No workflows yet. Draw one in the console, under Draftery.\n", stdout);
    return {};
  }
  base::TabWriter w;
  w.Row({"NAME", "STEPS", "LAST RUN", "COST"});
  for (const auto& wf : list) {
    // A workflow that has never run has no LastRun to read, so both of its last cells need a
    // substitute.
    w.Row(std::vector<std::string>{wf.Name, std::to_string(wf.Steps),
                                   wf.LastRun ? runWords(*wf.LastRun) : "never run",
                                   wf.LastRun ? dollars(wf.LastRun->Spent) : "-"});
  }
  return w.Flush(stdout);
}

// Everything that can be refused is settled before StartRun: the words, the client and the choice
// of workflow. From StartRun on the run exists, so an error while printing does not mean that
// nothing was started.
Status cmdRun(const Context& ctx, const Words& words) {
  auto args = TRY(parseRunArgs(words));
  auto c = TRY(client());
  auto workflows = TRY(c.Workflows(ctx));
  auto workflow = TRY(pickWorkflow(workflows, args.ref));
  auto run = TRY(c.StartRun(ctx, workflow.ID, args.cap));
  const std::string id = safe(shortID(run.ID));
  std::printf("Run %s started. Follow it: zorvan runs %s\n", id.c_str(), id.c_str());
  return printRun(run);
}

// The list is fetched first for every form of the command, because the run is named by an id
// prefix that must be resolved against it. As a result, an unknown run is reported ahead of a
// wrong action or too many words.
Status cmdRuns(const Context& ctx, const Words& words) {
  auto c = TRY(client());
  auto list = TRY(c.WorkflowRuns(ctx));
  if (words.empty()) {
    if (list.empty()) {
      std::fputs("No runs yet. Start one with: zorvan run <workflow>\n", stdout);
      return {};
    }
    base::TabWriter w;
    w.Row({"ID", "WORKFLOW", "STARTED", "STATE", "COST"});
    for (const auto& r : list) {
      w.Row(std::vector<std::string>{shortID(r.ID), r.WorkflowName, localTime(r.CreatedAt), runWords(r),
                                     dollars(r.Spent)});
    }
    return w.Flush(stdout);
  }
  auto picked = TRY(pickRun(list, words[0]));
  if (words.size() == 1) return printRun(TRY(c.WorkflowRun(ctx, picked.ID)));
  if (words.size() != 2) return base::Fail(kRunsUsage);
  const std::string& action = words[1];
  if (action == "approve") {
    // The list gave only the run's line; the full run is needed to find the key of the step to
    // approve. One command approves one step, so if two are waiting, the second needs another
    // call.
    auto run = TRY(c.WorkflowRun(ctx, picked.ID));
    const api::RunStep* step = awaitingStep(run);
    // Nothing is sent when no step waits, and the null check must stay ahead of the uses of step
    // below.
    if (!step) return base::Fail("run " + safe(shortID(run.ID)) + " is not waiting for approval");
    const std::string name = safe(stepName(*step));
    auto answer = TRY(c.ApproveRunStep(ctx, run.ID, step->Key));
    std::printf("Approved %s. The steps after it start now.\n", name.c_str());
    return printRun(answer);
  }
  if (action == "stop") {
    auto answer = TRY(c.StopRun(ctx, picked.ID));
    std::printf("Stopped run %s. Its rentals are stopping.\n", safe(shortID(answer.ID)).c_str());
    return {};
  }
  if (action == "again") {
    auto answer = TRY(c.ResumeRun(ctx, picked.ID));
    // The answer carries its own id, which is the one to follow; picked still names the run that
    // was resumed.
    const std::string now = safe(shortID(answer.ID));
    std::printf("Run %s started from where %s stopped. Follow it: zorvan runs %s\n", now.c_str(),
                safe(shortID(picked.ID)).c_str(), now.c_str());
    return printRun(answer);
  }
  // Reached by a two-word command whose action is none of the three, before any change was asked
  // for.
  return base::Fail(kRunsUsage);
}

}  // namespace zorvan::cmd
