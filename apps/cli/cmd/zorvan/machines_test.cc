/*
 * Checks how pause times are read and how the machine table's cells are worded, without a client
 * or network. Time tests run on the Berlin fixture, whose zone `at` picks up through
 * Zone::Local(), so their expected UTC texts depend on the fixture being in place. Results are
 * flattened to one string, letting a single table hold times, empty results and errors. `host`
 * builds the records for the cell tests, with price and pause left empty unless given.
 */
#include "machines.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace zorvan::cmd {
namespace {

using namespace std::chrono_literals;

// Every test here runs in a zone with clock changes: Europe/Berlin.
class Berlin : public ::testing::Test {
  // GoogleTest builds a new fixture for each test, so the zone is set before the test body calls
  // Zone::Local().
  ScopedTZ tz_{"Europe/Berlin"};
};

// The offset in the text only fixes the instant; the zone is then replaced by the local one. A bad
// text records a failure and yields a default value, so the test goes on without reading an empty
// result.
ZonedInstant at(const char* rfc3339) {
  auto t = parseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? ZonedInstant{t->at, Zone::Local()} : ZonedInstant{};
}

// The same 09:00 in Berlin is 07:00 UTC in summer time and 08:00 UTC in winter, so the expected
// hours differ by date.
TEST_F(Berlin, At9) {
  // 23:30 local on the day the clocks go forward, and in winter and summer.
  EXPECT_EQ(formatUTC(at9(at("2026-03-29T23:30:00+02:00")).at), "2026-03-29T07:00:00Z");
  EXPECT_EQ(formatUTC(at9(at("2026-01-05T00:10:00+01:00")).at), "2026-01-05T08:00:00Z");
  EXPECT_EQ(formatUTC(at9(at("2026-07-01T12:34:56.7+02:00")).at), "2026-07-01T07:00:00Z");
  // A fixed zone keeps its own offset.
  ZonedInstant east{at("2026-03-28T22:30:00Z").at, Zone::Fixed(5 * 3600)};
  // 22:30 UTC is 03:30 on the 29th at five hours east, so 09:00 on that date is 04:00 UTC.
  EXPECT_EQ(formatUTC(at9(east).at), "2026-03-29T04:00:00Z");
}

TEST_F(Berlin, ParsePauseUntil) {
  // The hint about day words follows each error, including the two reworded bounds.
  const std::string tail = " (or tomorrow, monday)";
  const std::string notTime = " is not a time: use 2h, 90m, 18:00, 2026-10-01T18:00:00Z, or off" + tail;
  // Saturday 28 March 2026, 23:30 in Berlin; the clocks go forward that night.
  const char* saturday = "2026-03-28T23:30:00+01:00";
  // The weekday cases cover Saturday (2 days on), Sunday (1) and Monday (7). "1h" from 10:15:42.6
  // expects 10:15:42 because formatUTC drops the fraction.
  struct Case {
    const char* now;
    std::string text;
    std::string want;  // UTC text, "none", or the error
  } cases[] = {
      {saturday, "tomorrow", "2026-03-29T07:00:00Z"},
      {saturday, " Tomorrow ", "2026-03-29T07:00:00Z"},
      {saturday, "monday", "2026-03-30T07:00:00Z"},
      {saturday, "MONDAY", "2026-03-30T07:00:00Z"},
      {"2026-03-29T08:00:00+02:00", "Monday", "2026-03-30T07:00:00Z"},   // Sunday: the next day
      {"2026-03-30T08:00:00+02:00", "monday", "2026-04-06T07:00:00Z"},   // Monday: a week on
      {"2026-03-30T10:00:00+02:00", "monday", "2026-04-06T07:00:00Z"},
      {"2026-10-24T10:00:00+02:00", "monday", "2026-10-26T08:00:00Z"},   // across the change back
      {"2026-03-31T23:59:00+02:00", "tomorrow", "2026-04-01T07:00:00Z"},  // month end
      {saturday, "off", "none"},
      {saturday, " none ", "none"},
      {saturday, "OFF", "\"OFF\"" + notTime},
      {saturday, "1h", "2026-03-28T23:30:00Z"},
      {"2026-03-28T10:15:42.6+01:00", "1h", "2026-03-28T10:15:42Z"},
      {saturday, "1m", "a pause has to be at least two minutes from now" + tail},
      {saturday, "800h", "a pause can be at most 31 days ahead" + tail},
      {saturday, "3d", "\"3d\"" + notTime},
      {saturday, "2026-03-28T10:00:00Z", "a pause has to be at least two minutes from now" + tail},
      // Only the control's own words are reworded, never the words typed.
      {saturday, " a stop ", "\"a stop\"" + notTime},
  };
  for (const auto& c : cases) {
    auto got = parsePauseUntil(c.text, at(c.now));
    // An error, a time and an empty result are three separate outcomes; the outer result has to be
    // tested before the inner optional.
    std::string shown = !got ? got.error().message() : *got ? formatUTC(**got) : "none";
    EXPECT_EQ(shown, c.want) << c.now << " " << c.text;
  }
}

// `status` and the optional texts are taken by value and moved into the record. Leaving out
// `floor` or `paused` gives a record without that field.
api::Host host(std::int64_t live, std::string status, std::optional<bool> active,
               std::optional<std::string> floor = std::nullopt,
               std::optional<std::string> paused = std::nullopt) {
  api::Host h;
  h.LiveInstances = live;
  h.Status = std::move(status);
  h.Listing.Active = active;
  h.Listing.FloorPricePerHour = std::move(floor);
  h.Listing.PausedUntil = std::move(paused);
  return h;
}

TEST(MachineCells, StateAndPrice) {
  EXPECT_EQ(machineState(host(2, "Offline", true)), "rented");
  EXPECT_EQ(machineState(host(0, "Online", true)), "online");
  // Lowercasing has to reach beyond ASCII, so the accented capital changes too.
  EXPECT_EQ(machineState(host(0, "ÉTEINT", true)), "éteint");
  EXPECT_EQ(machinePrice(host(0, "", true, "1.5")), "$1.50/hr");
  // A price that is not a number keeps its text and still gets the "/hr" ending.
  EXPECT_EQ(machinePrice(host(0, "", true, "cheap")), "cheap/hr");
  EXPECT_EQ(machinePrice(host(0, "", true)), "-");
}

TEST_F(Berlin, LendingState) {
  // This is 12:00 in Berlin, so a pause ending half a second later shows as Mon-12:00, while one
  // ending at this exact instant reads "listed".
  const base::Time now = *base::ParseRFC3339("2026-10-05T10:00:00Z");  // a Monday
  struct Case {
    api::Host h;
    std::string want;
  } cases[] = {
      {host(0, "", std::nullopt, "1.5", "2026-10-06T07:00:00Z"), "unpriced"},
      {host(0, "", false, "1.5", "2026-10-06T07:00:00Z"), "unlisted"},
      {host(0, "", true, "1.5", "2026-10-06T07:00:00Z"), "paused-until-Tue-09:00"},
      {host(0, "", true, std::nullopt, "2026-10-05T10:00:00.5Z"), "paused-until-Mon-12:00"},
      {host(0, "", true, std::nullopt, "2026-10-05T10:00:00Z"), "listed"},
      {host(0, "", true, std::nullopt, "2026-10-01T07:00:00Z"), "listed"},
      {host(0, "", true, std::nullopt, "tomorrow"), "listed"},
      {host(0, "", true), "listed"},
  };
  for (const auto& c : cases) {
    // A missing pause time prints as "null" in a failure message.
    EXPECT_EQ(lendingState(now, c.h), c.want) << c.h.Listing.PausedUntil.value_or("null");
  }
}

}  // namespace
}  // namespace zorvan::cmd
