// `budgets`: the account's monthly budgets on project tags; list, set, rm.
#include <algorithm>
#include <cstdio>

#include "base/quote.h"
#include "base/tabwriter.h"
#include "common.h"
#include "reports.h"
#include "watch/money.h"

namespace zorvan::cmd {

namespace {

// Lists, sets and removes monthly dollar budgets kept per project tag. cmdBudgets gets the client
// first, then picks the action by the number of words and the first of them; whatever fits no form
// ends in this usage text. The confirmation of a set shows the tag and amounts that the control
// plane answered with, not the typed ones.
constexpr char kBudgetsUsage[] = "usage: zorvan budgets [set <tag> <dollars> | rm <tag>]";

Status listBudgets(const Context& ctx, const api::Client& c) {
  auto list = TRY(c.TagBudgets(ctx));
  if (list.empty()) {
    std::fputs("No budgets. Set one with: zorvan budgets set llama-ft 200\n", stdout);
    return {};
  }
  base::TabWriter w;
  w.Row({"TAG", "BUDGET", "SPENT", "LEFT"});
  for (const auto& b : list) {
    const std::int64_t limit = microsOrZero(b.MonthlyLimit), spent = microsOrZero(b.SpentThisPeriod);
    // Subtracting in 128 bits keeps extreme 64-bit amounts from overflowing. An overspent budget
    // shows nothing left: a limit of 50 with 60 spent gives 0, not -10.
    const __int128 left = std::max<__int128>(__int128(limit) - spent, 0);
    w.Row(std::vector<std::string>{b.Tag, watch::Dollars(limit), watch::Dollars(spent), wideDollars(left)});
  }
  return w.Flush(stdout);
}

Status setBudget(const Context& ctx, const api::Client& c, const std::string& tagWord,
                 const std::string& amountWord) {
  // The amount is judged first, and only by this command's own message.
  auto amount = parseCap(amountWord);
  // "off" and "none" parse as an empty amount and are refused too; rm is the way to drop a budget.
  if (!amount || !*amount)
    return base::Fail(base::Quote(amountWord) + " is not a budget in dollars a month, e.g. 200 or 49.50");
  auto tags = TRY(parseTags(tagWord));
  // parseTags splits at commas and blanks and drops repeats, so "a,b" is refused as two tags while
  // "a,a" counts as one.
  if (tags.size() != 1) return base::Fail("name one tag, e.g. zorvan budgets set llama-ft 200");
  auto stored = TRY(c.SetTagBudget(ctx, tags[0], **amount));
  const std::string line = "Budget on " + base::SafeCell(stored.Tag) + ": " +
                           watch::Dollars(microsOrZero(stored.MonthlyLimit)) + " a month, " +
                           watch::Dollars(microsOrZero(stored.SpentThisPeriod)) + " spent so far.\n";
  std::fputs(line.c_str(), stdout);
  return {};
}

}  // namespace

Status cmdBudgets(const Context& ctx, const Words& words) {
  const api::Client c = TRY(client());
  if (words.empty()) return listBudgets(ctx, c);
  if (words.size() == 3 && words[0] == "set") return setBudget(ctx, c, words[1], words[2]);
  // An empty tag would name the collection itself, not a budget in it.
  if (words.size() == 2 && words[0] == "rm" && !words[1].empty()) {
    TRY(c.RemoveTagBudget(ctx, words[1]));
    std::fputs(("Removed the budget on " + words[1] + ".\n").c_str(), stdout);
    return {};
  }
  return base::Fail(kBudgetsUsage);
}

}  // namespace zorvan::cmd
