/*
 * Checks reading, writing, arithmetic and local display of instants against fixed expected values.
 * The RFC3339 tests use UTC or explicit offsets, while the LocalTime tests that depend on a zone
 * first put a ScopedTZ in place, because TZ belongs to the whole process. Most inputs outside the
 * parser's own tables are built with ParseRFC3339, so a parser fault can also show up as failures
 * in the arithmetic and local-time tests.
 */
#include "base/rfc3339.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace zorvan::base {
namespace {

// Sets TZ for one test and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // The C library keeps its own parsed copy of the zone; tzset makes it read the new TZ.
    tzset();
  }
  ~ScopedTZ() {
    // An unset TZ and an empty one mean different zones, so had_ records which it was.
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(RFC3339, Parse) {
  struct Case {
    const char* in;
    int64_t unix;
    int32_t nanos;
    int32_t offset;
  };
  // Most rows name one instant: 09:00 at +02:00 is 7200 seconds ahead of 07:00Z, and 01:30 at
  // -05:30 is 19800 behind it. Before 1970 the seconds round down and nanos stay positive, so 0.1
  // s before the epoch is -1 and 900000000.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2026-10-08T07:00:00Z", 1791442800, 0, 0},
      {"2026-10-08T09:00:00+02:00", 1791442800, 0, 7200},
      {"2026-10-08T01:30:00-05:30", 1791442800, 0, -19800},
      {"2026-10-08T07:00:00.5Z", 1791442800, 500000000, 0},
      {"2026-10-08T07:00:00.123456789Z", 1791442800, 123456789, 0},
      {"2026-10-08T07:00:00.1234567891Z", 1791442800, 123456789, 0},  // cut to nanoseconds
      {"2026-10-08T07:00:00,25Z", 1791442800, 250000000, 0},
      {"2026-10-08T7:00:00Z", 1791442800, 0, 0},  // one-digit hour
      {"2024-02-29T23:59:59Z", 1709251199, 0, 0},
      {"2000-02-29T12:00:00Z", 951825600, 0, 0},
      {"1969-12-31T23:59:59.9Z", -1, 900000000, 0},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().message();
    EXPECT_EQ(t->unix, c.unix) << c.in;
    EXPECT_EQ(t->nanos, c.nanos) << c.in;
    EXPECT_EQ(t->offset, c.offset) << c.in;
  }
}

TEST(RFC3339, ParseRefuses) {
  const char* cases[] = {
      "",
      "yesterday",
      "2026-10-08",
      "2026-10-08T09:00",
      "2026-10-08T09:00:00",        // no zone
      "2026-10-08 09:00:00Z",       // blank for T
      "2026-10-08t09:00:00Z",
      "2026-10-08T09:00:00z",
      "2026-10-08T09:00:00+0200",
      "2026-10-08T09:00:00+02",
      "2026-10-08T09:00:00Z ",
      " 2026-10-08T09:00:00Z",
      "2026-10-08T09:00:00.Z",      // a point without digits
      "2026-13-01T00:00:00Z",
      "2026-00-01T00:00:00Z",
      "2026-02-29T00:00:00Z",       // not a leap year
      "2100-02-29T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-10-08T24:00:00Z",
      "2026-10-08T23:60:00Z",
      "2026-10-08T23:59:60Z",       // no leap seconds
      "2026-10-08T09:00:00+24:00",
      "2026-10-08T09:00:00+02:60",
      "2026-1-08T09:00:00Z",
      "26-10-08T09:00:00Z",
      "+2026-10-08T09:00:00Z",
      "2026-10-08T009:00:00Z",
  };
  for (const char* c : cases) {
    auto t = ParseRFC3339(c);
    EXPECT_FALSE(t.has_value()) << c;
  }
  // The message quotes the input with its line feed escaped, so the error stays on one line.
  EXPECT_EQ(ParseRFC3339("x\n").error().message(), "not an RFC 3339 time: \"x\\n\"");
}

TEST(RFC3339, Format) {
  struct Case {
    Time t;
    const char* secs;
    const char* nano;
  };
  const Case cases[] = {
      {{0, 0, 0}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {{1791442800, 0, 0}, "2026-10-08T07:00:00Z", "2026-10-08T07:00:00Z"},
      {{1791442800, 500000000, 7200}, "2026-10-08T09:00:00+02:00", "2026-10-08T09:00:00.5+02:00"},
      {{1791442800, 120, -19800}, "2026-10-08T01:30:00-05:30", "2026-10-08T01:30:00.00000012-05:30"},
      {{-1, 900000000, 0}, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.9Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.secs);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    auto back = ParseRFC3339(c.nano);
    ASSERT_TRUE(back.has_value()) << c.nano;
    EXPECT_EQ(*back, c.t);
    // Needs its own check, since == on Time ignores the offset.
    EXPECT_EQ(back->offset, c.t.offset);
  }
  // UTC() keeps the instant and writes it with Z.
  EXPECT_EQ(FormatRFC3339(ParseRFC3339("2026-09-01T00:00:00+02:00")->UTC()), "2026-08-31T22:00:00Z");
}

TEST(RFC3339, ArithmeticAndOrder) {
  Time a = *ParseRFC3339("2026-10-08T09:00:00+02:00");
  Time b = *ParseRFC3339("2026-10-08T07:00:00Z");
  EXPECT_EQ(a, b);
  // Takes 1.5 s from a time with zero nanos, so Add must borrow a second: unix drops by 2 and
  // nanos becomes 500000000.
  Time c = b.Add(std::chrono::milliseconds(-1500));
  EXPECT_EQ(FormatRFC3339Nano(c), "2026-10-08T06:59:58.5Z");
  EXPECT_LT(c, b);
  EXPECT_EQ(b.Sub(c), std::chrono::milliseconds(1500));
  EXPECT_EQ(c.Sub(b), std::chrono::milliseconds(-1500));
  // 2^40 seconds is about 1.1e21 nanoseconds, beyond the 9.2e18 an int64_t holds, so Sub has to
  // clamp instead of wrapping.
  Time far = Time::FromUnix(int64_t{1} << 40);
  EXPECT_EQ(far.Sub(Time{}).count(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Time::FromUnix(10, -1).unix, 9);
  EXPECT_EQ(Time::FromUnix(10, -1).nanos, 999999999);
}

TEST(LocalTime, EnglishNamesWhateverTheZone) {
  Time t = *ParseRFC3339("2026-10-08T07:00:00Z");
  struct Case {
    const char* tz;
    const char* want;
  };
  // POSIX zone strings count west as positive, so EET-2 lies east of UTC and prints +0200.
  const Case cases[] = {
      {"UTC", "Thu 8 Oct 07:00 +0000"},
      {"EET-2", "Thu 8 Oct 09:00 +0200"},               // two hours east
      {"America/New_York", "Thu 8 Oct 03:00 -0400"},   // summer time
      {"Pacific/Kiritimati", "Thu 8 Oct 21:00 +1400"},
      {"Pacific/Pago_Pago", "Wed 7 Oct 20:00 -1100"},  // the day before
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so the old TZ is back before the next case sets its own.
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatCivil(LocalCivil(t), "%a %e %b %H:%M %z"), c.want) << c.tz;
  }
  // Stays in force to the end of the test; the Local() check below relies on it as well.
  ScopedTZ tz("Europe/Berlin");
  Civil winter = LocalCivil(*ParseRFC3339("2026-12-24T18:30:05.25Z"));
  // %j counts from 1 while Civil::yearday counts from 0: 24 December 2026 has yearday 357 and
  // prints 358.
  EXPECT_EQ(FormatCivil(winter, "%A %d %B %Y %H:%M:%S %Z %:z %j %% %y-%m"),
            "Thursday 24 December 2026 19:30:05 CET +01:00 358 % 26-12");
  EXPECT_EQ(Time{}.Add(std::chrono::hours(1)).Local().offset, 3600);
}

TEST(LocalTime, FromLocalWallClock) {
  ScopedTZ tz("Europe/Berlin");
  auto summer = FromLocal(2026, 10, 8, 9, 0);
  ASSERT_TRUE(summer.has_value());
  EXPECT_EQ(FormatRFC3339(summer->UTC()), "2026-10-08T07:00:00Z");
  // The result carries the local offset of that date, +02:00 because Berlin is still on summer
  // time in early October.
  EXPECT_EQ(FormatRFC3339(*summer), "2026-10-08T09:00:00+02:00");
  auto winter = FromLocal(2026, 12, 1, 9, 5, 7);
  ASSERT_TRUE(winter.has_value());
  EXPECT_EQ(FormatRFC3339(winter->UTC()), "2026-12-01T08:05:07Z");
  // Refused instead of carried over: mktime alone would turn 30 February 2026 into 2 March.
  EXPECT_FALSE(FromLocal(2026, 2, 30, 9, 0).has_value());
  EXPECT_FALSE(FromLocal(2026, 10, 8, 24, 0).has_value());
  EXPECT_FALSE(FromLocal(2026, 13, 1, 0, 0).has_value());
}

TEST(LocalTime, Names) {
  EXPECT_EQ(WeekdayShort(0), "Sun");
  EXPECT_EQ(WeekdayName(6), "Saturday");
  EXPECT_EQ(MonthShort(1), "Jan");
  EXPECT_EQ(MonthName(12), "December");
  EXPECT_EQ(DaysIn(2024, 2), 29);
  // Century years are leap only when divisible by 400, so 1900 has 28 days and 2000 has 29.
  EXPECT_EQ(DaysIn(1900, 2), 28);
  EXPECT_EQ(DaysIn(2000, 2), 29);
}

}  // namespace
}  // namespace zorvan::base
