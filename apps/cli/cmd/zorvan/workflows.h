// Workflows and their runs: `workflows`, `run` and `runs`, with the readers,
// pickers and cell texts they share.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "commands.h"

namespace zorvan::cmd {

// The words of `run`: the workflow reference (the other words joined with
// single blanks) and the cap text ("10" unless --cap says otherwise; empty
// for no cap).
struct RunArgs {
  std::string ref;
  std::string cap;
};
base::Result<RunArgs> parseRunArgs(const Words& words);

// The first workflow whose name equals `ref` under simple Unicode case
// folding, else the one workflow whose id begins with `ref` lower-cased.
base::Result<api::WorkflowLine> pickWorkflow(const std::vector<api::WorkflowLine>& list,
                                             std::string_view ref);
// The one run whose id begins with `ref` lower-cased.
base::Result<api::RunLine> pickRun(const std::vector<api::RunLine>& list, std::string_view ref);

// A run's state as the LAST RUN and STATE cells show it.
std::string runWords(const api::RunLine& run);
// A step's state as its STATE cell shows it.
std::string stepWords(const api::RunStep& step);
// A step's name, or its key when it has none.
std::string stepName(const api::RunStep& step);
// Who or what holds a step: "a person", the card, or "3 × (h100)".
std::string stepHolds(const api::RunStep& step);

// The run's first step that waits for approval, or nullptr.
const api::RunStep* awaitingStep(const api::Run& run);

// The run's step table and its total line on `out`; a failed flush of the
// table is the error, and the total line is then not written.
base::Status printRun(const api::Run& run, std::FILE* out = stdout);

}  // namespace zorvan::cmd
