// `spend`: this month's spending by rental, tag or person, or the last 14
// days. Months and days are UTC calendar months and days.
#include <cstdio>

#include "base/quote.h"
#include "base/rfc3339.h"
#include "base/tabwriter.h"
#include "common.h"
#include "reports.h"
#include "watch/money.h"

namespace zorvan::cmd {

namespace {

constexpr char kSpendUsage[] = "usage: zorvan spend [--by rental|tag|person] [--daily]";
constexpr char kNotOwner[] =
    "spend by person is for owners and admins; this key was made by someone who is neither";

void printLine(const std::string& line) { std::fputs(line.c_str(), stdout); }

}  // namespace

// The word count is matched exactly, so --daily cannot be combined with --by. A lone "--by" gets
// the usage line, while "--by team" gets an error naming the bad value.
base::Result<Grouping> parseSpendArgs(const Words& words) {
  if (words.empty()) return Grouping::Rental;
  if (words.size() == 1 && words[0] == "--daily") return Grouping::Daily;
  if (words.size() == 2 && words[0] == "--by") {
    if (words[1] == "rental") return Grouping::Rental;
    if (words[1] == "tag") return Grouping::Tag;
    if (words[1] == "person") return Grouping::Person;
    return base::Fail("--by takes rental, tag or person, not " + base::Quote(words[1]));
  }
  return base::Fail(kSpendUsage);
}

SysTime monthStart(SysTime t) {
  using namespace std::chrono;
  // floor gives the UTC day, since system_clock carries no zone: 2026-10-08T09:00Z becomes
  // 2026-10-08, and the result is 2026-10-01T00:00Z.
  const year_month_day ymd{floor<days>(t)};
  return sys_days{ymd.year() / ymd.month() / 1};
}

std::string budgetCell(std::int64_t spent, const Budgets& budgets, std::string_view tag) {
  auto it = budgets.find(tag);
  if (it == budgets.end()) return "-";
  const std::int64_t budget = it->second;
  // A budget of zero or less has no meaningful share, and returning here also keeps zero out of
  // the division below.
  if (budget <= 0) return watch::Dollars(budget);
  // 128 bits: spent × 100 passes 64 bits long before the amounts do.
  const __int128 share = static_cast<__int128>(spent) * 100 / budget;
  // The division drops the fraction: 2 of 3 dollars is 66%, and 299 of 300 is 99%, so 100% appears
  // only once the budget is reached. Overspending goes on past 100%.
  return watch::Dollars(budget) + "  " + wideDecimal(share) + "%";
}

std::string personLabel(const api::MemberSpend& m) {
  if (m.IsYou) return "you";
  // An empty address counts as none, so the cell falls through to the short user id instead of
  // staying blank.
  if (m.Email && !m.Email->empty()) return *m.Email;
  return shortID(m.UserID);
}

namespace {

// Whole minutes and whether the rest is at least half a minute, as text.
std::string minutesText(std::int64_t whole, bool roundUp) {
  // Rounding comes before the split into hours, so 59 minutes 30 seconds becomes 60 and prints as
  // "1h 00m", not "60m".
  const std::int64_t m = whole + (roundUp ? 1 : 0);  // whole ≤ max/60: no overflow
  if (m < 60) return std::to_string(m) + "m";
  // m % 60 is at most 59, so the text needs five bytes with its end mark.
  char mins[8];
  std::snprintf(mins, sizeof mins, " %02dm", int(m % 60));
  return std::to_string(m / 60) + "h" + mins;
}

}  // namespace

std::string hoursMinutes(std::chrono::nanoseconds d) {
  constexpr std::int64_t kMinute = 60'000'000'000;
  // Only zero and negative times give "-"; anything from 1 ns to just under 30 seconds shows as
  // "0m".
  if (d.count() <= 0) return "-";
  // The remainder is compared with half a minute instead of adding half a minute to `d`, which
  // could overflow near the top of the range.
  return minutesText(d.count() / kMinute, d.count() % kMinute >= kMinute / 2);
}

// Seconds have their own overload so that they are not converted to nanoseconds, which would
// overflow beyond about 292 years.
std::string hoursMinutes(std::chrono::seconds d) {
  if (d.count() <= 0) return "-";
  return minutesText(d.count() / 60, d.count() % 60 >= 30);
}

std::string spendDay(std::string_view date) {
  using namespace std::chrono;
  // Indexes `date` without a bounds check, so it may be called only after the length test below
  // has passed.
  auto digits = [&](size_t from, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (date[i] < '0' || date[i] > '9') return std::nullopt;
      v = v * 10 + (date[i] - '0');
    }
    return v;
  };
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::string(date);
  auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d) return std::string(date);
  const year_month_day ymd{year{*y}, month{unsigned(*m)}, day{unsigned(*d)}};
  // Digits alone do not make a date: month 13, day 0 or 30 February end here and the text is
  // returned as it came.
  if (!ymd.ok()) return std::string(date);
  const weekday wd{sys_days{ymd}};
  // c_encoding counts from Sunday as 0. "2026-10-08" becomes "Thu 8 Oct".
  return std::string(base::WeekdayShort(int(wd.c_encoding()))) + " " + std::to_string(*d) + " " +
         std::string(base::MonthShort(*m));
}

Status spendByRental(const Context& ctx, const api::Client& c, SysTime since) {
  auto rentals = TRY(c.SpendByRentalSince(ctx, since));
  if (rentals.empty()) {
    printLine("Nothing spent this month.\n");
    return {};
  }
  std::map<std::string, std::string, std::less<>> names;
  // Names only make the table easier to read, so a failed request is ignored and the rows show
  // short ids instead.
  if (auto list = c.Instances(ctx)) {
    for (const auto& i : *list) {
      if (i.Name && !i.Name->empty()) names[i.ID] = *i.Name;
    }
  }
  base::TabWriter w;
  w.Row({"RENTAL", "THIS MONTH"});
  // Each amount fits 64 bits but their sum need not, so the total is kept in 128.
  __int128 total = 0;
  for (const auto& r : rentals) {
    auto name = names.find(r.InstanceID);
    const std::int64_t amount = microsOrZero(r.Amount);
    total += amount;
    w.Row(std::vector<std::string>{name != names.end() ? name->second : shortID(r.InstanceID),
                                   watch::Dollars(amount)});
  }
  w.Row(std::vector<std::string>{"Total", wideDollars(total)});
  return w.Flush(stdout);
}

Status spendByTag(const Context& ctx, const api::Client& c, SysTime since) {
  auto spend = TRY(c.SpendByTag(ctx, since));
  if (spend.Tags.empty()) {
    printLine("No tagged spend this month. " + base::SafeCell(dollars(spend.Total)) + " in all.\n");
    return {};
  }
  Budgets budgets;
  // Budgets are optional as well: if they cannot be fetched the map stays empty and budgetCell
  // puts "-" in each tag's row.
  if (auto list = c.TagBudgets(ctx)) {
    for (const auto& b : *list) budgets[b.Tag] = microsOrZero(b.MonthlyLimit);
  }
  base::TabWriter w;
  w.Row({"TAG", "THIS MONTH", "BUDGET"});
  for (const auto& t : spend.Tags) {
    const std::int64_t amount = microsOrZero(t.Amount);
    w.Row(std::vector<std::string>{t.Tag, watch::Dollars(amount), budgetCell(amount, budgets, t.Tag)});
  }
  w.Row(std::vector<std::string>{"Untagged", dollars(spend.Untagged), ""});
  TRY(w.Flush(stdout));
  // The total comes from the reply and is not added up from the rows, because a rental with two
  // tags would be counted twice.
  printLine(base::SafeCell(dollars(spend.Total)) + " in all. A rental with two tags counts under both.\n");
  return {};
}

Status spendByPerson(const Context& ctx, const api::Client& c, SysTime since) {
  auto spend = c.SpendByMember(ctx, since);
  if (!spend) {
    // As yields null when the error is not an api::Error, so that is tested before Status. Only a
    // 403 gets the text about owners; other errors are passed on as they are.
    if (const auto* e = spend.error().As<api::Error>(); e && e->Status == 403) return base::Fail(kNotOwner);
    return std::unexpected(std::move(spend).error());
  }
  if (spend->Members.empty()) {
    printLine("Nobody's rentals were charged this month. " + base::SafeCell(dollars(spend->Total)) +
              " in all.\n");
    return {};
  }
  base::TabWriter w;
  w.Row({"PERSON", "ROLE", "THIS MONTH", "RENTALS"});
  for (const auto& m : spend->Members) {
    w.Row(std::vector<std::string>{personLabel(m), m.Role.value_or("-"), dollars(m.Amount),
                                   std::to_string(m.Rentals)});
  }
  // The row is added only for a positive amount; zero or an amount that cannot be read leaves it
  // out.
  if (auto nobody = watch::Micros(spend->Unattributed); nobody && *nobody > 0) {
    w.Row(std::vector<std::string>{"Nobody recorded", "", watch::Dollars(*nobody), ""});
  }
  // The table is flushed before the closing line is printed, so the line stands below it.
  TRY(w.Flush(stdout));
  printLine(base::SafeCell(dollars(spend->Total)) + " in all.\n");
  return {};
}

Status spendDaily(const Context& ctx, const api::Client& c) {
  auto daily = TRY(c.SpendDaily(ctx, 14));
  base::TabWriter w;
  w.Row({"DAY (UTC)", "SPENT", "RUNNING"});
  for (const auto& d : daily.Days) {
    w.Row(std::vector<std::string>{spendDay(d.Date), dollars(d.Spent),
                                   hoursMinutes(std::chrono::seconds(d.Seconds))});
  }
  // The label repeats the 14 passed to SpendDaily above, so the two must change together.
  w.Row(std::vector<std::string>{"14 days", dollars(daily.Total), ""});
  return w.Flush(stdout);
}

Status cmdSpend(const Context& ctx, const Words& words) {
  // The words are checked before the client is made, so a usage error shows even without a key.
  const Grouping by = TRY(parseSpendArgs(words));
  const api::Client c = TRY(client());
  const SysTime since = monthStart(std::chrono::system_clock::now());
  switch (by) {
    case Grouping::Daily:
      return spendDaily(ctx, c);
    case Grouping::Person:
      return spendByPerson(ctx, c, since);
    case Grouping::Tag:
      return spendByTag(ctx, c, since);
    case Grouping::Rental:
      // Rental leaves the switch for the final return, so the function returns a value whatever
      // `by` holds.
      break;
  }
  return spendByRental(ctx, c, since);
}

}  // namespace zorvan::cmd
