/*
 * Checks the two pure steps of watch: turning command words into settings, and turning telemetry
 * points into readings. Neither needs a client or a clock, so each case is plain input and
 * expected output. Error texts are compared whole, which makes their wording part of what is
 * tested.
 */
#include "watch.h"

#include <gtest/gtest.h>

namespace zorvan::cmd {
namespace {

using namespace std::chrono_literals;

TEST(WatchArgs, Table) {
  constexpr char kNeeds[] = "--interval needs a duration, e.g. 30s";
  constexpr char kShort[] = "--interval is a duration of at least 15s";
  struct Case {
    Words words;
    std::string err;
    // These defaults repeat those of WatchArgs, so a row names only what its words change, and the
    // row with no words checks the defaults themselves.
    std::chrono::nanoseconds interval = 60s;
    bool notify = true;
  } cases[] = {
      {{}, ""},
      {{"--interval", "15s"}, "", 15s},
      {{"--interval", "1.5h", "--no-notify"}, "", 90min, false},
      {{"--no-notify", "--interval", "1h30m"}, "", 90min, false},
      {{"--interval", "2m", "--interval", "30s"}, "", 30s},  // the last counts
      {{"--interval", "2562047h47m"}, "", 2562047h + 47min},
      {{"--interval", "14s"}, kShort},
      {{"--interval", "14.999s"}, kShort},
      {{"--interval", "0"}, kShort},
      {{"--interval", "-1m"}, kShort},
      {{"--interval", "30"}, kShort},
      {{"--interval", "soon"}, kShort},
      {{"--interval", "--no-notify"}, kShort},
      {{"--interval", "9999999999h"}, kShort},
      {{"--interval"}, kNeeds},
      {{"--no-notify", "--interval"}, kNeeds},
      {{"--interval=30s"}, "unknown flag \"--interval=30s\" for watch"},
      {{"-n"}, "unknown flag \"-n\" for watch"},
      {{"train-1"}, "unknown flag \"train-1\" for watch"},
      {{"\x1b[2J"}, "unknown flag \"\\x1b[2J\" for watch"},
  };
  for (const auto& c : cases) {
    auto got = parseWatch(c.words);
    std::string words;
    for (const auto& w : c.words) words += w + " ";
    // An empty err marks a row that must parse. "--interval --no-notify" expects the too-short
    // message, not the missing-value one, because the flag after it is taken as its value.
    // 2562047h47m lies just under the limit of 64-bit nanoseconds, about 2562047h47m16s.
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << words;
      EXPECT_EQ(got.error().message(), c.err) << words;
      continue;
    }
    ASSERT_TRUE(got) << words << ": " << got.error().message();
    EXPECT_EQ(got->interval, c.interval) << words;
    EXPECT_EQ(got->notify, c.notify) << words;
  }
}

TEST(WatchReadings, KeepsSamplesWhoseTimeReads) {
  std::vector<api::TelemetryPoint> points = {
      {"2026-10-08T10:00:00Z", 0, "0.04"},
      {"yesterday", 1, "0.5"},
      {"2026-10-08T10:00:30.25+02:00", 3, std::nullopt},
      {"2026-10-08T10:01:00Z", 1, "busy"},
      {"2026-10-08T10:02:00Z", 2, "+1"},
      {"2026-10-08T10:03:00Z", 2, "0.5 "},
      {"2026-10-08T10:04:00Z", 2, "+-0.5"},
      {"2026-10-08T10:05:00Z", 2, "-0"},
  };
  auto got = readings(points);
  // Eight points go in and only "yesterday" is dropped, so from got[1] on each index is one behind
  // its point. A wrong count ends the test here, before the indexing below could run past the end.
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0].Card, 0);
  EXPECT_EQ(got[0].At, *base::ParseRFC3339("2026-10-08T10:00:00Z"));
  EXPECT_EQ(got[0].Util, 0.04);
  EXPECT_EQ(got[1].Card, 3);
  // 10:00:30.25 at +02:00 is 08:00:30.25 UTC, so the offset is subtracted and the quarter second
  // kept.
  EXPECT_EQ(got[1].At, base::Time::FromUnix(1791446430, 250'000'000));
  EXPECT_EQ(got[1].Util, std::nullopt);
  EXPECT_EQ(got[2].Util, std::nullopt);  // not a number
  EXPECT_EQ(got[3].Util, 1.0);
  EXPECT_EQ(got[4].Util, std::nullopt);
  EXPECT_EQ(got[5].Util, std::nullopt);  // one sign at the most
  EXPECT_EQ(got[6].Util, 0.0);
}

}  // namespace
}  // namespace zorvan::cmd
