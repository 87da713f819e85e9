/*
 * Checks the pure pieces of the money reports and the status page: argument parsing, UTC months,
 * cell texts, percentages and amounts past 64 bits. Instants are written as RFC 3339 text and
 * turned into SysTime by a helper, so the results do not depend on the clock or the local time
 * zone. Most checks are tables whose failure output carries the row's input. Rows at the 64-bit
 * limits guard the arithmetic against overflow.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "base/rfc3339.h"
#include "reports.h"
#include "test_util.h"

namespace zorvan::cmd {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Text that does not parse is reported but does not stop the test; the fallbacks to 0 avoid
// reading an empty result. The sum is in nanoseconds and converts to SysTime without a cast, which
// compiles only where the system clock ticks at least that finely.
SysTime at(const char* rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return SysTime{} + std::chrono::seconds(t ? t->unix : 0) + std::chrono::nanoseconds(t ? t->nanos : 0);
}

// Prints whole seconds; floor drops any fraction towards the past, also before 1970.
std::string utc(SysTime t) {
  auto s = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  return base::FormatRFC3339(base::Time::FromUnix(s));
}

// An empty `err` marks a row that must parse. `--by` takes the next word as its value whatever it
// looks like, so `--by --daily` complains about the value, while `--by` alone gets the usage. The
// two flags cannot be combined in either order, and values are case-sensitive.
TEST(SpendArgs, Table) {
  const std::string usage = "usage: zorvan spend [--by rental|tag|person] [--daily]";
  struct Case {
    Words words;
    Grouping want;
    std::string err;
  } cases[] = {
      {{}, Grouping::Rental, ""},
      {{"--by", "rental"}, Grouping::Rental, ""},
      {{"--by", "tag"}, Grouping::Tag, ""},
      {{"--by", "person"}, Grouping::Person, ""},
      {{"--daily"}, Grouping::Daily, ""},
      {{"--by", "Tag"}, {}, "--by takes rental, tag or person, not \"Tag\""},
      {{"--by", "--daily"}, {}, "--by takes rental, tag or person, not \"--daily\""},
      {{"--by"}, {}, usage},
      {{"--daily", "--by", "tag"}, {}, usage},
      {{"--by", "tag", "--daily"}, {}, usage},
      {{"--weekly"}, {}, usage},
      {{"tag", "--by"}, {}, usage},
  };
  for (const auto& c : cases) {
    std::string in;
    for (const auto& w : c.words) in += w + " ";
    ExpectParsed(parseSpendArgs(c.words), in, c.want, c.err);
  }
}

// The offset is applied before the month is cut: 23:30 at -02:00 is 01:30 UTC on the next day.
TEST(MonthStart, IsTheUTCMonth) {
  struct Case {
    const char* now;
    const char* want;
  } cases[] = {
      {"2026-09-15T12:34:56.789Z", "2026-09-01T00:00:00Z"},
      {"2026-09-01T00:00:00Z", "2026-09-01T00:00:00Z"},
      {"2026-08-31T23:59:59.999999999Z", "2026-08-01T00:00:00Z"},
      // 23:30 on 31 August two hours west of UTC is already September.
      {"2026-08-31T23:30:00-02:00", "2026-09-01T00:00:00Z"},
      // Early on the 1st east of UTC is still the month before.
      {"2026-10-01T01:00:00+02:00", "2026-09-01T00:00:00Z"},
      {"2027-01-01T00:00:00Z", "2027-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc(monthStart(at(c.now))), c.want) << c.now;
}

// The share is cut to a whole percent, so 49.99 of 100 dollars is 49%, and it may pass 100 or go
// below zero. Budgets of zero or less show no share, which also avoids dividing by zero. With a
// budget of one micro-dollar the limits of 64 bits give the longest shares.
TEST(BudgetCell, Table) {
  const Budgets budgets = {{"ft", 100'000'000}, {"free", 0}, {"owed", -5'000'000}, {"tiny", 1}};
  struct Case {
    std::int64_t spent;
    const char* tag;
    std::string want;
  } cases[] = {
      {49'990'000, "ft", "$100.00  49%"},
      {150'000'000, "ft", "$100.00  150%"},
      {0, "ft", "$100.00  0%"},
      {-30'000'000, "ft", "$100.00  -30%"},
      {5'000'000, "free", "$0.00"},
      {5'000'000, "owed", "-$5.00"},
      {5'000'000, "none", "-"},
      // spent × 100 passes 64 bits; the share is still exact.
      {9'000'000'000'000'000'000, "ft", "$100.00  9000000000000%"},
      {kMax, "tiny", "$0.00  922337203685477580700%"},
      {kMin, "tiny", "$0.00  -922337203685477580800%"},
  };
  for (const auto& c : cases) EXPECT_EQ(budgetCell(c.spent, budgets, c.tag), c.want) << c.spent << " " << c.tag;
}

// One record gains fields step by step, and each new field outranks those set before it. The order
// of the steps therefore matters. An empty e-mail counts as none.
TEST(PersonLabel, YouThenEmailThenShortID) {
  api::MemberSpend m;
  m.UserID = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  EXPECT_EQ(personLabel(m), "0a1b2c3d");
  m.Email = "";
  EXPECT_EQ(personLabel(m), "0a1b2c3d");
  m.Email = "ana@example.com";
  EXPECT_EQ(personLabel(m), "ana@example.com");
  m.IsYou = true;
  EXPECT_EQ(personLabel(m), "you");
}

// Zero and negative times read "-", but a single nanosecond is already a running time and reads
// "0m". Rounding comes before the split into hours: 59 min 30 s becomes 60 minutes and so "1h
// 00m", never "60m".
TEST(HoursMinutes, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "-"},
      {-5s, "-"},
      {1ns, "0m"},
      {29s, "0m"},
      {29999999999ns, "0m"},
      {30s, "1m"},
      {45min, "45m"},
      {59min + 29s, "59m"},
      {59min + 30s, "1h 00m"},
      {90min, "1h 30m"},
      {25h, "25h 00m"},
      {26h + 5min, "26h 05m"},
      {std::chrono::nanoseconds(kMax), "2562047h 47m"},
  };
  for (const auto& c : cases) EXPECT_EQ(hoursMinutes(c.d), c.want) << c.d.count();

  // Whole seconds: every count of the daily view, without a conversion that
  // could pass the range of nanoseconds.
  struct SecCase {
    // At kMax, adding 30 seconds before dividing by 60 would overflow. The remainder past the full
    // hours is 1807 s, which gives the 30 minutes expected.
    std::int64_t s;
    const char* want;
  } secs[] = {
      {0, "-"}, {kMin, "-"}, {29, "0m"}, {30, "1m"}, {3570, "1h 00m"}, {93600, "26h 00m"},
      {kMax, "2562047788015215h 30m"},
  };
  for (const auto& c : secs) EXPECT_EQ(hoursMinutes(std::chrono::seconds(c.s)), c.want) << c.s;
}

// A date is reworded only if it has the exact width and exists in the calendar: 29 February passes
// in 2028 but not in 2027. Other text must come back unchanged, including its leading blank or
// time part.
TEST(SpendDay, StrictDatesOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"2026-09-08", "Tue 8 Sep"},
      {"2026-09-13", "Sun 13 Sep"},
      {"2028-02-29", "Tue 29 Feb"},
      {"2027-02-29", "2027-02-29"},
      {"2026-9-08", "2026-9-08"},
      {"2026-09-08T00:00:00Z", "2026-09-08T00:00:00Z"},
      {"2026-13-01", "2026-13-01"},
      {"2026-00-10", "2026-00-10"},
      {"2026-09-00", "2026-09-00"},
      {" 2026-09-08", " 2026-09-08"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(spendDay(c.in), c.want) << c.in;
}

// On 29 March 2027 one month back is 29 February, which does not exist and rolls over to 1 March,
// so the answer is March itself. In the leap year 2028 the same day gives February, and the
// rollover starts on the 30th.
TEST(StatementMonth, OneMonthBackRollingOver) {
  struct Case {
    const char* now;
    const char* want;
  } cases[] = {
      {"2027-01-15T10:00:00Z", "2026-12"},
      {"2027-03-28T10:00:00Z", "2027-02"},
      {"2027-03-29T10:00:00Z", "2027-03"},
      {"2027-03-31T10:00:00Z", "2027-03"},
      {"2028-02-29T10:00:00Z", "2028-01"},
      {"2028-03-29T10:00:00Z", "2028-02"},
      {"2028-03-30T10:00:00Z", "2028-03"},
      {"2026-05-31T10:00:00Z", "2026-05"},
      {"2026-05-30T10:00:00Z", "2026-04"},
      {"2026-12-31T10:00:00Z", "2026-12"},
      {"2026-07-31T23:59:59Z", "2026-07"},
      // Just after midnight UTC on the 1st, whatever the local date.
      {"2026-10-01T00:05:00Z", "2026-09"},
      {"2026-09-30T23:55:00-02:00", "2026-09"},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultStatementMonth(at(c.now)), c.want) << c.now;
}

TEST(StatementKinds, TableOrder) {
  // Joining kind and label lets one comparison cover the order, the texts and the number of
  // entries.
  std::vector<std::string> kinds;
  for (const auto& [kind, label] : statementKinds()) kinds.push_back(std::string(kind) + "=" + std::string(label));
  EXPECT_EQ(kinds, (std::vector<std::string>{"topup=Top-ups", "refund=Refunds", "charge=Compute",
                                             "storage_charge=Disk storage", "adjustment=Adjustments",
                                             "provider_share=Earned", "payout=Paid out"}));
}

// Flags may come in any order and may repeat, the last `--month` winning. `--month` takes the next
// word even if it looks like a flag, so `--month --earn` reports "--earn" as no month. Words are
// judged from the left: `--bogus --month` names the unknown word, not the missing value. A tab in
// a rejected word is shown escaped.
TEST(LedgerArgs, Table) {
  const SysTime now = at("2026-08-31T23:30:00-02:00");  // September in UTC
  const std::string notMonth = " is not a month: use 2026-09";
  struct Case {
    Words words;
    LedgerArgs want;
    std::string err;
  } cases[] = {
      {{}, {"2026-09", "spend", "daily"}, ""},
      {{"--earn", "--entries", "--month", "2026-09"}, {"2026-09", "earn", "entries"}, ""},
      {{"--month", "2026-09", "--month", "2026-10"}, {"2026-10", "spend", "daily"}, ""},
      {{"--entries", "--entries", "--earn"}, {"2026-09", "earn", "entries"}, ""},
      {{"--month"}, {}, "--month needs a month, e.g. 2026-09"},
      {{"--earn", "--month"}, {}, "--month needs a month, e.g. 2026-09"},
      {{"--month", "--earn"}, {}, "\"--earn\"" + notMonth},
      {{"--month", "2026-9"}, {}, "\"2026-9\"" + notMonth},
      {{"--month", "2026-13"}, {}, "\"2026-13\"" + notMonth},
      {{"--month=2026-09"}, {}, "ledger does not take \"--month=2026-09\""},
      {{"2026-09"}, {}, "ledger does not take \"2026-09\""},
      {{"--EARN"}, {}, "ledger does not take \"--EARN\""},
      {{"--bogus", "--month"}, {}, "ledger does not take \"--bogus\""},
      {{"tab\there"}, {}, "ledger does not take \"tab\\there\""},
  };
  for (const auto& c : cases) {
    std::string in;
    for (const auto& w : c.words) in += w + " ";
    ExpectParsed(parseLedgerArgs(c.words, now), in, c.want, c.err);
  }
}

// Freshness is judged before the result: an old check reads the same whether it passed or failed.
TEST(StatusNow, Table) {
  auto check = [](bool ok, bool fresh) {
    api::StatusCheck c;
    c.OK = ok;
    c.Fresh = fresh;
    return std::optional<api::StatusCheck>(c);
  };
  EXPECT_EQ(statusNow(std::nullopt), "not measured");
  EXPECT_EQ(statusNow(check(true, false)), "no recent check");
  EXPECT_EQ(statusNow(check(false, false)), "no recent check");
  EXPECT_EQ(statusNow(check(true, true)), "up");
  EXPECT_EQ(statusNow(check(false, true)), "down");
}

// 0.9999 must not round up to 100.0%, which would hide a failure. Negative zero must print without
// a minus sign.
TEST(Pct, RoundsDownToATenth) {
  struct Case {
    double f;
    const char* want;
  } cases[] = {
      {999.0 / 1000, "99.9%"}, {9999.0 / 10000, "99.9%"}, {1.0 / 3, "33.3%"}, {2.0 / 3, "66.6%"},
      {1.0, "100.0%"},         {0.0, "0.0%"},             {0.00099, "0.0%"},  {-0.0, "0.0%"},
  };
  for (const auto& c : cases) EXPECT_EQ(pct(c.f), c.want) << c.f;
}

// Each triple is checks, passed checks and expected checks, in that order. All days carry the same
// date, so only their position in the list can tell older from newer.
api::StatusComponent component(std::string key, std::vector<std::array<std::int64_t, 3>> days) {
  api::StatusComponent c;
  c.Key = std::move(key);
  for (const auto& [checks, ok, expected] : days) c.Days.push_back({"2026-09-01", checks, ok, expected});
  return c;
}

// "api" divides passed checks by checks. "settlement" divides checks by expected ones and caps the
// share: 5 of 4 gives 100.0%, and the row with no passed checks still gets it. Nothing measured,
// or for "settlement" nothing expected, gives no share at all.
TEST(StatusShare, Table) {
  std::vector<std::array<std::int64_t, 3>> forty;
  // With the window of 30 used below, only the days at 99 of 100 count. Taking all forty would
  // give 2970 of 4000, or 74.2%.
  for (int i = 0; i < 40; ++i) forty.push_back(i < 10 ? std::array<std::int64_t, 3>{100, 0, 0} : std::array<std::int64_t, 3>{100, 99, 0});
  // Days are summed before dividing: 20 of 30 is 66.6%, cut and not rounded to 66.7%.
  std::vector<std::array<std::int64_t, 3>> ten(10, {3, 2, 0});
  struct Case {
    api::StatusComponent c;
    std::string want;
  } cases[] = {
      {component("api", {}), "not measured yet"},
      {component("api", {{0, 0, 5}}), "not measured yet"},
      {component("api", forty), "99.0% of checks passed"},  // the first 10 (all failed) are out
      {component("api", ten), "66.6% of checks passed"},
      {component("api", {{1000, 999, 0}}), "99.9% of checks passed"},
      {component("settlement", {{5, 5, 4}}), "100.0% of expected passes ran"},
      {component("settlement", {{2, 2, 3}}), "66.6% of expected passes ran"},
      {component("settlement", {{7, 7, 0}}), "not measured yet"},
      {component("settlement", {{0, 0, 9}}), "not measured yet"},
      // Sums past 64 bits neither wrap nor trap.
      {component("api", {{kMax, kMax, 0}, {kMax, kMax, 0}}), "100.0% of checks passed"},
      {component("api", {{kMax, kMax / 4, 0}, {kMax, kMax / 4, 0}}), "25.0% of checks passed"},
      {component("settlement", {{kMax, 0, kMax}, {kMax, 0, kMax}}), "100.0% of expected passes ran"},
      {component("api", {{kMin, 0, 0}, {kMin, 0, 0}}), "0.0% of checks passed"},
  };
  for (const auto& c : cases) EXPECT_EQ(statusShare(c.c, 30), c.want) << c.c.Key << " " << c.c.Days.size();
}

// The first three amounts fit 64 bits and take the path through watch::Dollars; the last three use
// the wide one. Both cut cents towards zero: -18'446'744'073'709'561'615 ends in ".56".
TEST(WideDollars, PastSixtyFourBits) {
  struct Case {
    __int128 micros;
    const char* want;
  } cases[] = {
      {1'234'567, "$1.23"},
      {-500'000, "-$0.50"},
      {kMin, "-$9223372036854.77"},
      {__int128(kMax) * 2, "$18446744073709.55"},
      {__int128(kMin) * 2 - 9'999, "-$18446744073709.56"},
      {__int128(18'000'000'000'000) * 1'000'000, "$18000000000000.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(wideDollars(c.micros), c.want);
}

}  // namespace
}  // namespace zorvan::cmd
