// The account's money reports and the service status: `spend`, `budgets`,
// `statement`, `ledger` and `status`, and the pure pieces their pages are
// made of.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "commands.h"

namespace zorvan::cmd {

using SysTime = std::chrono::system_clock::time_point;

// ---- money that may not fit in 64 bits --------------------------------------

// Micro-dollars as Dollars prints them ("$12.34", "-$0.50"), for sums and
// differences that may pass the 64-bit range.
std::string wideDollars(__int128 micros);
// A whole number in decimal.
std::string wideDecimal(__int128 n);
// Micro-dollars of an amount text; text that is no amount counts as 0.
std::int64_t microsOrZero(std::string_view text);

// ---- spend -----------------------------------------------------------------

enum class Grouping { Rental, Tag, Person, Daily };

base::Result<Grouping> parseSpendArgs(const Words& words);

// The first instant of `t`'s calendar month in UTC.
SysTime monthStart(SysTime t);

Status spendByRental(const Context& ctx, const api::Client& c, SysTime since);
Status spendByTag(const Context& ctx, const api::Client& c, SysTime since);
Status spendByPerson(const Context& ctx, const api::Client& c, SysTime since);
Status spendDaily(const Context& ctx, const api::Client& c);

// Tag -> monthly budget in micro-dollars.
using Budgets = std::map<std::string, std::int64_t, std::less<>>;

// The BUDGET cell of the tag view: "-" without a budget, the budget alone
// when it is zero or less, else the budget, two blanks and the share spent.
std::string budgetCell(std::int64_t spent, const Budgets& budgets, std::string_view tag);

// The PERSON cell: "you", else the e-mail, else the short user id.
std::string personLabel(const api::MemberSpend& m);

// A running time as "45m" or "25h 00m" (nearest minute, halves up); "-" for
// none. The seconds form takes the daily view's counts whole, so no count is
// too large for it.
std::string hoursMinutes(std::chrono::nanoseconds d);
std::string hoursMinutes(std::chrono::seconds d);

// A UTC calendar day "2026-09-08" as "Tue 8 Sep"; other text as it is.
std::string spendDay(std::string_view date);

// ---- statement -------------------------------------------------------------

// The entry kinds the statement shows, in order, with their labels.
const std::vector<std::pair<std::string_view, std::string_view>>& statementKinds();

// The month a statement shows by default at `now`: one month back on the
// same day, a day the earlier month lacks rolling over into the next.
std::string defaultStatementMonth(SysTime now);

// ---- ledger ----------------------------------------------------------------

struct LedgerArgs {
  std::string month;
  std::string side = "spend";
  std::string detail = "daily";

  bool operator==(const LedgerArgs&) const = default;
};

base::Result<LedgerArgs> parseLedgerArgs(const Words& words, SysTime now);

// ---- status ----------------------------------------------------------------

std::string statusNow(const std::optional<api::StatusCheck>& current);
std::string statusShare(const api::StatusComponent& c, std::size_t window);
// A fraction as a percentage rounded down to a tenth: "99.9%".
std::string pct(double fraction);

// "2026-09": the year and month of `t` in UTC.
std::string utcMonth(SysTime t);

}  // namespace zorvan::cmd
