/*
 * Runs the setting and time parsers over tables of input and expected result, including the exact
 * error texts. Tests that depend on a local zone set it first with SetTZ, which changes the whole
 * process and is not undone, so a new test of that kind must set its own. Instants come from `At`,
 * which relies on the parseRFC3339 that has its own table here. Most results are turned into one
 * string before comparing, so values, "off" and errors share a column.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "common.h"
#include "test_util.h"

namespace zorvan::cmd {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Appends `s` `n` times; zero or less gives an empty string. It makes the inputs that sit on
// either side of a length limit.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// setenv changes the environment and tzset makes the C library read it again. The value stays in
// force for later tests in the same process.
void SetTZ(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// Drops the zone and keeps the instant. A text that fails to parse records a failure and gives the
// 1970 epoch, so the caller still runs.
Instant At(std::string_view rfc3339) {
  auto t = parseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? t->at : Instant{};
}

// An accepted input has an empty `err`; a refused one has an empty `want`. Just the lowercase
// "off" and "none" clear the name. The limits are tried at 64 and 65 with one-byte letters,
// two-byte letters and invalid bytes, since the count is of characters.
TEST(ParseName, Table) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"train", "train", ""},
      {"  my first run \t", "my first run", ""},
      {"off", "", ""},
      {" none ", "", ""},
      {"", "", ""},
      {" \u00a0 ", "", ""},
      {"Off", "Off", ""},
      {"OFF", "OFF", ""},
      {Repeat("x", 64), Repeat("x", 64), ""},
      {Repeat("x", 65), "", "a name is at most 64 characters"},
      {Repeat("\u00e9", 64), Repeat("\u00e9", 64), ""},  // characters, not bytes
      {Repeat("\u00e9", 65), "", "a name is at most 64 characters"},
      {"a\tb", "", "a name cannot contain a line break or a tab"},
      {"a\nb", "", "a name cannot contain a line break or a tab"},
      {"a\x7f" "b", "", "a name cannot contain a line break or a tab"},
      {"a\u0085b", "", "a name cannot contain a line break or a tab"},
      {"a\u2028b", "a\u2028b", ""},
      {"a\u00a0b", "a\u00a0b", ""},
      // The length test comes first.
      {Repeat("\t", 1) + "a" + Repeat("\n", 70) + "b", "", "a name is at most 64 characters"},
      // Bytes that are not UTF-8 count one each and pass.
      {"ok\xff\xfe", "ok\xff\xfe", ""},
      {Repeat("\xff", 65), "", "a name is at most 64 characters"},
      {"\xe2\x82", "\xe2\x82", ""},
  };
  for (const auto& c : cases) ExpectParsed(parseName(c.in), c.in, c.want, c.err);
}

// Covers the order of the steps: pieces are split, trimmed, lowercased, checked, then stripped of
// duplicates. Nine pieces with a repeated "1" therefore pass, while nine distinct ones do not.
TEST(ParseTags, Table) {
  using V = std::vector<std::string>;
  // The error quotes the tag after lowercasing, so "Bad!" is reported as "bad!".
  const std::string notTag = " is not a tag: up to 32 of a-z, 0-9, . _ or -, starting with a letter or digit";
  struct Case {
    std::string in;
    V want;
    std::string err;
  } cases[] = {
      {"Llama-FT, sweep", {"llama-ft", "sweep"}, ""},
      {"a,,b", {"a", "b"}, ""},
      {"a , b", {"a", "b"}, ""},
      {"a b\tc", {"a", "b", "c"}, ""},
      {"a,A,a", {"a"}, ""},
      {"a b,c", {"a", "b", "c"}, ""},
      {"off", {}, ""},
      {"none", {}, ""},
      {"  off  ", {}, ""},
      {"", {}, ""},
      {",,, ,", {}, ""},
      {"OFF", {"off"}, ""},
      {"x-", {"x-"}, ""},
      {"a.b_c-9", {"a.b_c-9"}, ""},
      {Repeat("a", 32), {Repeat("a", 32)}, ""},
      {Repeat("a", 33), {}, "\"" + Repeat("a", 33) + "\"" + notTag},
      {"-x", {}, "\"-x\"" + notTag},
      {".x", {}, "\".x\"" + notTag},
      {"_x", {}, "\"_x\"" + notTag},
      {"Caf\u00c9", {}, "\"caf\u00e9\"" + notTag},
      {"a\nb", {}, "\"a\\nb\"" + notTag},
      {"\u00a0a\u00a0", {"a"}, ""},
      {"1,2,3,4,5,6,7,8", {"1", "2", "3", "4", "5", "6", "7", "8"}, ""},
      {"1,2,3,4,5,6,7,8,9", {}, "a rental can have at most 8 tags"},
      {"1,2,3,4,5,6,7,8,1", {"1", "2", "3", "4", "5", "6", "7", "8"}, ""},
      // A bad tag is reported before too many tags, and the first bad one.
      {"1,2,3,4,5,6,7,8,9,Bad!,-y", {}, "\"bad!\"" + notTag},
      {"ok\xff", {}, "\"ok\\xff\"" + notTag},
  };
  for (const auto& c : cases) ExpectParsed(parseTags(c.in), c.in, c.want, c.err);
}

TEST(ParseRFC3339, Table) {
  // POSIX zone texts have their sign reversed: "UTC-2" is two hours east of UTC, which is why the
  // +02:00 case expects the local zone.
  SetTZ("UTC-2");
  struct Case {
    std::string in;
    std::string utc;  // empty: refused
    // Fixed offsets are in seconds: +05:30 is 19800 and -07:00 is -25200.
    Zone zone = Zone::UTC();
  } cases[] = {
      {"2026-10-01T18:00:00Z", "2026-10-01T18:00:00Z"},
      {"2026-10-01T20:00:00+02:00", "2026-10-01T18:00:00Z", Zone::Local()},
      {"2026-10-01T20:00:00+05:30", "2026-10-01T14:30:00Z", Zone::Fixed(19800)},
      {"2026-10-01T08:00:00-07:00", "2026-10-01T15:00:00Z", Zone::Fixed(-25200)},
      {"2026-10-01T8:00:00Z", "2026-10-01T08:00:00Z"},
      {"2026-10-01T18:00:00.987654321987Z", "2026-10-01T18:00:00Z"},
      {"2026-10-01T18:00:00,5Z", "2026-10-01T18:00:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2026-10-01T18:00", ""},
      {"2026-10-01T18:00:00", ""},
      {"2026-10-01 18:00:00Z", ""},
      {"2026-10-01T18:00:00z", ""},
      {"2026-02-29T00:00:00Z", ""},
      {"2026-13-01T00:00:00Z", ""},
      {"2026-10-01T24:00:00Z", ""},
      {"2026-10-01T18:60:00Z", ""},
      {"2026-10-01T18:00:00.Z", ""},
      {"2026-10-01T18:00:00+0200", ""},
      {"2026-10-01T18:00:00Z ", ""},
      {"2026-10-01T123:00:00Z", ""},
  };
  for (const auto& c : cases) {
    auto got = parseRFC3339(c.in);
    // A refused text needs no further checks, and there is no value to read, so the loop moves on.
    if (c.utc.empty()) {
      EXPECT_FALSE(got) << c.in;
      continue;
    }
    // ASSERT leaves the test at once, because the next lines read the value.
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(formatUTC(got->at), c.utc) << c.in;
    EXPECT_EQ(got->zone, c.zone) << c.in;
  }
  // formatUTC drops fractions, so the table cannot show that they survive parsing; the remainder
  // after whole seconds does.
  EXPECT_EQ(At("2026-10-01T18:00:00.25Z").time_since_epoch() % 1s, 250ms);
  // Times beyond what 64-bit nanoseconds hold are refused, never wrapped.
  EXPECT_FALSE(parseRFC3339("9999-12-31T23:59:59Z"));
  // Half a second before 1970 has a negative count, which must round down to 23:59:59 of the day
  // before.
  EXPECT_EQ(formatUTC(At("1969-12-31T23:59:59.5Z")), "1969-12-31T23:59:59Z");
}

// Inputs are tried as durations, clock times and full timestamps against a base on either side of
// 18:00. The bounds are met from both sides: 2m passes and 119s fails, 744h (31 days) passes and
// 745h fails.
TEST(ParseStopAt, Table) {
  SetTZ("UTC-2");
  const std::string notTime = " is not a time: use 2h, 90m, 18:00, 2026-10-01T18:00:00Z, or off";
  // 16:01:29Z is 119 seconds after `before`, one short of the limit. Zero, negative durations and
  // the year 1 get this text too.
  const std::string tooSoon = "a stop has to be at least two minutes from now";
  // "2562047h" is close to the longest 64-bit nanosecond duration, and the year 9999 lies beyond
  // 64 bits; both must reach this message without wrapping.
  const std::string tooFar = "a stop can be at most 31 days ahead";
  // 17:59:30 and 18:00:30 on a clock two hours east of UTC.
  const ZonedInstant before{At("2026-10-01T15:59:30Z"), Zone::Fixed(7200)};
  // One minute later than `before`, 18:00 has passed, so the same text now means the next day.
  const ZonedInstant after{At("2026-10-01T16:00:30Z"), Zone::Fixed(7200)};
  // The same instant as `after`, read through the local zone set above instead of a fixed offset;
  // "18:00" has to give the same answer.
  const ZonedInstant local{At("2026-10-01T16:00:30Z"), Zone::Local()};
  // The instant is again the same, but its clock reads 16:00:30, so "18:00" is still ahead today
  // and "16:00" is tomorrow.
  const ZonedInstant utc{At("2026-10-01T16:00:30Z"), Zone::UTC()};
  struct Case {
    std::string in;
    ZonedInstant base;
    std::string want;  // the stop in UTC, "off", or the error text
  } cases[] = {
      {"off", before, "off"},
      {" none ", before, "off"},
      {"OFF", before, "\"OFF\"" + notTime},
      {"2h", before, "2026-10-01T17:59:30Z"},
      {"90m", before, "2026-10-01T17:29:30Z"},
      {"+1h", before, "2026-10-01T16:59:30Z"},
      {" 1h30m\n", before, "2026-10-01T17:29:30Z"},
      {"2m", before, "2026-10-01T16:01:30Z"},
      {"119s", before, tooSoon},
      {"0", before, tooSoon},
      {"-1h", before, tooSoon},
      {"744h", before, "2026-11-01T15:59:30Z"},
      {"745h", before, tooFar},
      {"2562047h", before, tooFar},
      {"1d", before, "\"1d\"" + notTime},
      {"90", before, "\"90\"" + notTime},
      {"", before, "\"\"" + notTime},
      {"24:00", before, "\"24:00\"" + notTime},
      {"18:5", before, "\"18:5\"" + notTime},
      {"018:00", before, "\"018:00\"" + notTime},
      // Clock times: today when still two minutes ahead, tomorrow once past.
      {"18:00", before, tooSoon},
      {"18:03", before, "2026-10-01T16:03:00Z"},
      {"18:00", after, "2026-10-02T16:00:00Z"},
      {"7:30", after, "2026-10-02T05:30:00Z"},
      {"07:30", after, "2026-10-02T05:30:00Z"},
      {"18:00", local, "2026-10-02T16:00:00Z"},
      {"23:59", local, "2026-10-01T21:59:00Z"},
      // In a base read in UTC the clock is UTC's.
      {"18:00", utc, "2026-10-01T18:00:00Z"},
      {"16:00", utc, "2026-10-02T16:00:00Z"},
      {"2026-10-01T18:00:00Z", before, "2026-10-01T18:00:00Z"},
      {"2026-10-01T20:00:00+02:00", before, "2026-10-01T18:00:00Z"},
      {"2026-10-01T18:00", before, "\"2026-10-01T18:00\"" + notTime},
      {"2026-10-01T16:01:29Z", before, tooSoon},
      {"9999-12-31T23:59:59Z", before, tooFar},
      {"0001-01-01T00:00:00Z", before, tooSoon},
  };
  for (const auto& c : cases) {
    auto got = parseStopAt(c.in, c.base);
    std::string text;
    if (!got) {
      text = got.error().message();
    } else {
      // An empty optional is a successful "off", distinct from an error.
      text = *got ? formatUTC(**got) : "off";
    }
    EXPECT_EQ(text, c.want) << c.in << " after " << formatUTC(c.base.at);
  }
  // Exactly 31 days, with the base's fraction of a second kept.
  const ZonedInstant fine{At("2026-10-01T15:59:30.5Z"), Zone::UTC()};
  // The table compares whole seconds only, so this case compares the instants themselves.
  auto exact = parseStopAt("744h", fine);
  ASSERT_TRUE(exact && *exact);
  // The difference must be exact to the nanosecond; losing the half second from the base would
  // show here.
  EXPECT_EQ(**exact - fine.at, nanoseconds(744h));
}

TEST(ParseStopAt, ClockTimeAcrossDaylightSaving) {
  // Berlin leaves summer time on 2026-10-25 at 03:00 local; 18:00 on the
  // next day is then an hour later in UTC.
  SetTZ("Europe/Berlin");
  // 18:00 has already passed on this day, so the stop moves to the 25th, after the clocks go back.
  const ZonedInstant base{At("2026-10-24T17:00:00Z"), Zone::Local()};  // 19:00 summer time
  auto got = parseStopAt("18:00", base);
  ASSERT_TRUE(got && *got);
  // At one hour east of UTC, 18:00 is 17:00Z. Adding 24 hours to the 24th's 18:00 would give
  // 16:00Z, which is 17:00 on the local clock.
  EXPECT_EQ(formatUTC(**got), "2026-10-25T17:00:00Z");
  EXPECT_EQ(localClock(**got), "18:00");
}

// 5 and 1440 are accepted, 4 and 1441 are not. The largest 64-bit number is read and then fails
// the range, while one more is no longer read as a number, so the two get different errors.
TEST(ParseIdleMinutes, Table) {
  const std::string range = "idle stop is 5 to 1440 minutes";
  struct Case {
    std::string in;
    std::string want;  // the minutes, "off", or the error text
  } cases[] = {
      {"30", "30"},
      {"30m", "30"},
      {" 30m ", "30"},
      {"+30", "30"},
      {"5", "5"},
      {"1440m", "1440"},
      {"4", range},
      {"1441", range},
      {"-30", range},
      {"off", "off"},
      {"none", "off"},
      {"offm", "off"},
      {" off ", "off"},
      {"OFF", "\"OFF\" is not a number of minutes (or off)"},
      {"30 m", "\"30 \" is not a number of minutes (or off)"},
      {"30mm", "\"30m\" is not a number of minutes (or off)"},
      {"m", "\"\" is not a number of minutes (or off)"},
      {"", "\"\" is not a number of minutes (or off)"},
      {"1.5", "\"1.5\" is not a number of minutes (or off)"},
      {"--cap", "\"--cap\" is not a number of minutes (or off)"},
      {"9223372036854775807", range},
      {"9223372036854775808", "\"9223372036854775808\" is not a number of minutes (or off)"},
  };
  for (const auto& c : cases) {
    auto got = parseIdleMinutes(c.in);
    // The minutes print as a plain number, so "+30" and "30m" both have to appear as "30".
    std::string text = !got ? got.error().message() : *got ? std::to_string(**got) : "off";
    EXPECT_EQ(text, c.want) << c.in;
  }
}

// The returned text keeps the user's digits: "12.5" and "12.50" stay different.
TEST(ParseCap, Table) {
  const std::string zero = "a cap has to be more than zero";
  // 4294967295 still has the accepted form and fails on this bound; 4294967296 is refused for its
  // form.
  const std::string most = "a cap can be at most $100000";
  // `q` arrives already quoted and shows what is left after trimming and removing one dollar sign:
  // "$$5" is reported as "$5".
  auto form = [](std::string q) { return q + " is not an amount in dollars: use 20 or 12.50, or off"; };
  struct Case {
    std::string in;
    std::string want;  // the amount text, "<off>", or the error text
  } cases[] = {
      {"$20", "20"},
      {" 12.5 ", "12.5"},
      {"12.50", "12.50"},
      {"007", "007"},
      {"100000", "100000"},
      {"100000.00", "100000.00"},
      {"off", "<off>"},
      {"none", "<off>"},
      {"$off", "<off>"},
      {"0", zero},
      {"0.00", zero},
      {"$0.0", zero},
      {"100000.01", most},
      {"4294967295", most},
      {"4294967296", form("\"4294967296\"")},
      {"12.", form("\"12.\"")},
      {".5", form("\".5\"")},
      {"12.345", form("\"12.345\"")},
      {"1,000", form("\"1,000\"")},
      {"-5", form("\"-5\"")},
      {"+5", form("\"+5\"")},
      {"$$5", form("\"$5\"")},
      {"$ 5", form("\" 5\"")},
      {"5.a", form("\"5.a\"")},
      {"", form("\"\"")},
      {"OFF", form("\"OFF\"")},
  };
  for (const auto& c : cases) {
    auto got = parseCap(c.in);
    // "<off>" stands for an empty optional, so it cannot be confused with an amount or an error
    // text.
    std::string text = !got ? got.error().message() : *got ? **got : "<off>";
    EXPECT_EQ(text, c.want) << c.in;
  }
}

// The length is eight characters, not bytes: the three-byte characters below make a result of 24
// bytes.
TEST(ShortID, WholeCharactersShownSafely) {
  // For plain ASCII the cut falls after eight bytes, here just before the first hyphen.
  EXPECT_EQ(shortID("3f2a9c1e-7b4d-4e1a"), "3f2a9c1e");
  // Eight three-byte characters, never a cut inside one.
  EXPECT_EQ(shortID("\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5-tail"),
            "\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5");
  // An invalid byte is one character, shown as U+FFFD.
  EXPECT_EQ(shortID("\xff""abcdefghij"), "\xef\xbf\xbd""abcdefg");
}

}  // namespace
}  // namespace zorvan::cmd
