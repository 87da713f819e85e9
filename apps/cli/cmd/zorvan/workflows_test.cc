/*
 * Pins down the words that the workflow commands read and print. Most tests walk a table of rows,
 * in which an expected error text or a false flag marks input that has to fail. Small builders
 * make records with just a few fields set, and a row changes a field when its case depends on it.
 * The printing tests hand printRun a stream of their own, one that collects the output in memory
 * and one that cannot be written, so that both the exact layout and the error path are seen.
 */
#include "workflows.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "test_util.h"

namespace zorvan::cmd {
namespace {

// A repeated --cap is allowed and the last one wins, so 5 and then 7 gives "7". A leading dollar
// sign and surrounding blanks are dropped from the value, while "off" and "none" both give the
// empty cap. The words of the reference may stand on either side of the option.
TEST(ParseRunArgs, Table) {
  const std::string usage = "usage: zorvan run <workflow> [--cap USD|off]";
  const std::string noValue = "--cap takes dollars, e.g. --cap 25, or off";
  struct Case {
    Words words;
    std::string ref, cap, err;
  } cases[] = {
      {{"nightly"}, "nightly", "10", ""},
      {{"nightly", "--cap", "off"}, "nightly", "", ""},
      {{"--cap", "none", "nightly"}, "nightly", "", ""},
      {{"nightly", "--cap", "$25.50"}, "nightly", "25.50", ""},
      {{"nightly", "--cap", " 7 "}, "nightly", "7", ""},
      {{"nightly", "--cap", "5", "--cap", "7"}, "nightly", "7", ""},
      {{"Nightly", "--cap", "5", "Build"}, "Nightly Build", "5", ""},
      // Anything but the exact word --cap belongs to the reference.
      {{"--cap=5", "-x"}, "--cap=5 -x", "10", ""},
      {{}, "", "", usage},
      {{"--cap", "5"}, "", "", usage},
      {{"nightly", "--cap"}, "", "", noValue},
      // The value's own reading error is not shown, only this text.
      {{"nightly", "--cap", "0"}, "", "", "\"0\" is not a cap in dollars, e.g. 25 or off"},
      {{"nightly", "--cap", "12.345"}, "", "", "\"12.345\" is not a cap in dollars, e.g. 25 or off"},
      {{"nightly", "--cap", "a\tb"}, "", "", "\"a\\tb\" is not a cap in dollars, e.g. 25 or off"},
  };
  for (const auto& c : cases) {
    auto got = parseRunArgs(c.words);
    // Reference and cap are joined with "|" so that one string comparison covers both; a row with
    // an error text expects a failure with exactly that text.
    ExpectRow(got, c.err.empty(), c.err.empty() ? c.ref + "|" + c.cap : c.err,
              [](const RunArgs& a) { return a.ref + "|" + a.cap; });
  }
}

api::WorkflowLine workflow(std::string id, std::string name) {
  api::WorkflowLine w;
  w.ID = std::move(id);
  w.Name = std::move(name);
  return w;
}

// A name has to match as a whole: "nightly" finds nothing, since it is just part of the name
// "nightly build" and no id begins with it. The Greek row needs real case folding, because
// lower-casing a capital sigma does not by itself give the final form typed at the end of the
// word.
TEST(PickWorkflow, NamesFoldCaseAndWinOverIds) {
  const std::vector<api::WorkflowLine> list = {
      workflow("ab12", "eval"),
      workflow("ab34", "train"),
      workflow("ni99", "nightly build"),
      // Greek capitals in the name; typed in lower case with a final sigma.
      workflow("cd01", "\xce\x9f\xce\x94\xce\xa5\xce\xa3\xce\xa3\xce\x95\xce\xa5\xce\xa3"),
      workflow("ef02", "ab"),  // a name that is also a prefix of two ids
  };
  struct Case {
    std::string ref, id, err;
  } cases[] = {
      {"Nightly Build", "ni99", ""},
      {"\xce\xbf\xce\xb4\xcf\x85\xcf\x83\xcf\x83\xce\xb5\xcf\x85\xcf\x82", "cd01", ""},
      {"AB", "ef02", ""},  // the name match, although it stands last
      {"ab3", "ab34", ""},
      {"AB1", "ab12", ""},
      {"NI", "ni99", ""},
      {"nightly", "", "no workflow \"nightly\": see zorvan workflows"},
      {"zz", "", "no workflow \"zz\": see zorvan workflows"},
  };
  for (const auto& c : cases) {
    ExpectRow(pickWorkflow(list, c.ref), c.err.empty(), c.err.empty() ? c.id : c.err,
              [](const api::WorkflowLine& w) { return w.ID; });
  }
  // Without the workflow named "ab", the same letters match two ids.
  const std::vector<api::WorkflowLine> two(list.begin(), list.begin() + 2);
  // The list now holds ab12 and ab34 alone. Both spellings are ambiguous, and the message quotes
  // the reference as typed, not in lower case.
  for (std::string ref : {"ab", "AB"}) {
    auto got = pickWorkflow(two, ref);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "\"" + ref + "\" matches 2 workflows; use more of the id");
  }
}

TEST(PickRun, ByIdPrefixOnly) {
  std::vector<api::RunLine> list(3);
  list[0].ID = "r1aa";
  list[1].ID = "r1bb";
  list[2].ID = "r2cc";
  // This name equals the reference "r1" used below, yet that row expects two matches, r1aa and
  // r1bb: a workflow's name does not find its run.
  list[2].WorkflowName = "r1";
  struct Case {
    std::string ref, want;
    bool ok;
  } cases[] = {
      {"R2", "r2cc", true},
      {"r1a", "r1aa", true},
      {"r1", "\"r1\" matches 2 runs; use more of the id", false},
      {"x", "no run \"x\": see zorvan runs", false},
  };
  for (const auto& c : cases) {
    ExpectRow(pickRun(list, c.ref), c.ok, c.want, [](const api::RunLine& r) { return r.ID; });
  }
  // An empty list gives the same error as a reference that matches nothing.
  EXPECT_EQ(pickRun({}, "r").error().message(), "no run \"r\": see zorvan runs");
}

// The failure text counts for the state "failed" alone, as the "running" row shows, and an empty
// text reads like an absent one. A state without words of its own is shown as it stands.
TEST(RunWords, Table) {
  struct Case {
    std::string state;
    std::optional<std::string> failure;
    std::string want;
  } cases[] = {
      {"waiting", std::nullopt, "waiting for approval"},
      {"cancelled", std::nullopt, "stopped"},
      {"succeeded", std::nullopt, "done"},
      {"failed", "shard 2 of train", "failed at shard 2 of train"},
      {"failed", "", "failed"},
      {"failed", std::nullopt, "failed"},
      {"running", "ignored", "running"},
  };
  for (const auto& c : cases) {
    api::RunLine r;
    r.State = c.state;
    r.Failure = c.failure;
    EXPECT_EQ(runWords(r), c.want) << c.state;
  }
}

// The defaults give a machine step with one shard on a card. ShardCount is set but Shards stays
// empty, so a case about progress has to add its own entries.
api::RunStep step(std::string state, std::string kind = "machine", int64_t shards = 1) {
  api::RunStep s;
  s.Key = "train";
  s.State = std::move(state);
  s.Kind = std::move(kind);
  s.ShardCount = shards;
  s.Card = "h100";
  return s;
}

TEST(StepCells, Table) {
  auto running = step("running", "machine", 4);
  // Two of the four shards have succeeded, hence "2 of 4 done"; the failed shard does not count as
  // done.
  for (const char* state : {"succeeded", "running", "succeeded", "failed"}) {
    running.Shards.emplace_back();
    running.Shards.back().State = state;
  }
  auto reused = step("failed");
  reused.Reused = true;
  auto failedEmpty = step("failed");
  // Unlike in runWords, a failure that is present but empty keeps the colon, giving "failed: ";
  // without any failure the cell is plain "failed".
  failedEmpty.Failure = "";
  auto failedWhy = step("failed");
  failedWhy.Failure = "out of memory";
  // The shard count of 3 must not show: an approval step without a card is held by "a person",
  // however many shards it claims.
  auto person = step("awaiting_approval", "approval", 3);
  person.Card.reset();

  struct Case {
    api::RunStep s;
    std::string words, holds;
  } cases[] = {
      {running, "running, 2 of 4 done", "4 \u00d7 (h100)"},
      {step("running", "machine", 1), "running", "h100"},
      {reused, "reused from the earlier run", "h100"},
      {failedEmpty, "failed: ", "h100"},
      {failedWhy, "failed: out of memory", "h100"},
      {step("failed"), "failed", "h100"},
      {step("pending"), "not started", "h100"},
      {step("succeeded"), "done", "h100"},
      {step("succeeded", "approval"), "approved", "h100"},
      {person, "waiting for you: zorvan runs <run> approve", "a person"},
      {step("skipped"), "stopped", "h100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stepWords(c.s), c.words) << c.s.State;
    EXPECT_EQ(stepHolds(c.s), c.holds) << c.s.State;
  }

  auto named = step("pending");
  EXPECT_EQ(stepName(named), "train");
  // An empty name counts as none, so the key is used just as when the name is absent.
  named.Name = "";
  EXPECT_EQ(stepName(named), "train");
  named.Name = "Train the model";
  EXPECT_EQ(stepName(named), "Train the model");
}

TEST(AwaitingStep, FirstInRunOrder) {
  api::Run run;
  EXPECT_EQ(awaitingStep(run), nullptr);
  run.Steps = {step("succeeded"), step("awaiting_approval"), step("awaiting_approval")};
  run.Steps[1].Key = "first";
  run.Steps[2].Key = "second";
  ASSERT_NE(awaitingStep(run), nullptr);
  EXPECT_EQ(awaitingStep(run)->Key, "first");
}

// The stream must be closed before the string is built, because open_memstream sets the buffer and
// its length for good at a flush or close. The buffer belongs to the caller, hence the free.
std::string printed(const api::Run& run) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  EXPECT_TRUE(printRun(run, f));
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

TEST(PrintRun, TableAndTotal) {
  api::Run run;
  run.Spent = "3.456";
  run.SpendCap = "10";
  auto gate = step("succeeded", "approval");
  gate.Key = "gate";
  gate.Card.reset();
  // An approval step shows "-" as its cost even with an amount recorded, so 9.99 must not turn up
  // in the table.
  gate.Spent = "9.99";
  auto train = step("running", "machine", 3);
  // Amounts are cut to cents, not rounded: 3.456 becomes $3.45 here and in the total line.
  train.Spent = "3.456";
  run.Steps = {gate, train};
  EXPECT_EQ(printed(run),
            "STEP   HOLDS       STATE                 COST\n"
            "gate   a person    approved              -\n"
            "train  3 \u00d7 (h100)  running, 0 of 3 done  $3.45\n"
            "$3.45 in all, stops at $10.00.\n");
  run.SpendCap.reset();
  // A total that is not a number is printed as it is, without a dollar sign, and with no steps the
  // columns shrink to the width of their headings.
  run.Spent = "n/a";
  run.Steps.clear();
  EXPECT_EQ(printed(run), "STEP  HOLDS  STATE  COST\nn/a in all, no cap.\n");
}

// Every write to /dev/full fails for want of space. The stream buffers the short table, so the
// failure comes to light at the flush.
TEST(PrintRun, FailedFlushIsTheError) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  api::Run run;
  run.Spent = "1";
  EXPECT_FALSE(printRun(run, full));
  std::fclose(full);
}

}  // namespace
}  // namespace zorvan::cmd
