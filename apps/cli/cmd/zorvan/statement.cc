// `statement`: one month of the account on one page.
#include <cstdio>

#include "base/quote.h"
#include "base/tabwriter.h"
#include "common.h"
#include "patterns.h"
#include "reports.h"
#include "watch/money.h"

namespace zorvan::cmd {

const std::vector<std::pair<std::string_view, std::string_view>>& statementKinds() {
  static const std::vector<std::pair<std::string_view, std::string_view>> kinds = {
      {"topup", "Top-ups"},       {"refund", "Refunds"},       {"charge", "Compute"},
      {"storage_charge", "Disk storage"}, {"adjustment", "Adjustments"}, {"provider_share", "Earned"},
      {"payout", "Paid out"},
  };
  return kinds;
}

std::string defaultStatementMonth(SysTime now) {
  using namespace std::chrono;
  const year_month_day today{floor<days>(now)};
  // The same day a month back; a day that month lacks carries into the next.
  const year_month earlier = today.year() / today.month() - months{1};
  return utcMonth(sys_days{earlier / 1} + days{unsigned(today.day()) - 1});
}

namespace {

// A kind's amount with its sign: "+$50.00", "-$20.00".
std::string signedDollars(std::int64_t micros) {
  // Dollars writes the minus itself, so the most negative amount needs no
  // absolute value.
  return micros > 0 ? "+" + watch::Dollars(micros) : watch::Dollars(micros);
}

}  // namespace

Status cmdStatement(const Context& ctx, const Words& words) {
  std::string month = defaultStatementMonth(std::chrono::system_clock::now());
  if (words.size() == 2 && words[0] == "--month") {
    month = words[1];
  } else if (!words.empty()) {
    return base::Fail("usage: zorvan statement [--month 2026-09]");
  }
  if (!isMonth(month)) return base::Fail(base::Quote(month) + " is not a month: use 2026-09");
  const api::Client c = TRY(client());
  const api::Statement s = TRY(c.Statement(ctx, month));

  std::fputs(("Statement " + base::SafeCell(s.Month) + "\n\n").c_str(), stdout);
  base::TabWriter figures({.align_right = true});
  figures.Row(std::vector<std::string>{"Balance at the start", watch::Dollars(microsOrZero(s.OpeningBalance)), ""});
  for (const auto& [kind, label] : statementKinds()) {
    auto it = s.ByKind.find(std::string(kind));
    const std::int64_t amount = it == s.ByKind.end() ? 0 : microsOrZero(it->second);
    if (amount != 0) figures.Row(std::vector<std::string>{std::string(label), signedDollars(amount), ""});
  }
  figures.Row(std::vector<std::string>{"Balance at the end", watch::Dollars(microsOrZero(s.ClosingBalance)), ""});
  TRY(figures.Flush(stdout));

  if (!s.ByRental.empty()) {
    std::fputs("\nBy rental\n", stdout);
    base::TabWriter rentals;
    for (const auto& r : s.ByRental) {
      const std::string name = r.Name && !r.Name->empty() ? *r.Name : shortID(r.InstanceID);
      rentals.Row(std::vector<std::string>{"  " + name, watch::Dollars(microsOrZero(r.Amount))});
    }
    TRY(rentals.Flush(stdout));
  }
  std::fputs("\nHolds are left out: each nets to zero. A statement, not a VAT invoice.\n", stdout);
  return {};
}

}  // namespace zorvan::cmd
