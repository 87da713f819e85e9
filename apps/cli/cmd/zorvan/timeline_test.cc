/*
 * Pins down what the functions of timeline.h return, from the small formatters through the idle
 * search to buildTimeline as a whole. Audit entries and rentals go in as JSON through the decoder,
 * while utilisation readings are built directly by everyMinute. Expected moments are made with
 * parseTime by way of at(), so a fault in parseTime can show up in the idle and story tests as
 * well. Whole stories are flattened to strings by lines() and compared in order, which checks
 * sorting, filtering and wording together.
 */
#include "timeline.h"

#include <gtest/gtest.h>

#include <limits>

#include "api/decode.h"

namespace zorvan::cmd {
namespace {

using namespace std::chrono_literals;

// A literal that does not parse fails the test but still yields a default time, because gtest's
// ASSERT macros cannot be used in a function that returns a value.
base::Time at(std::string_view text) {
  auto t = parseTime(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(base::Time{});
}

// An audit entry read from the control plane's JSON, so its meta numbers
// are what the decoder makes of them.
api::AuditEntry entry(std::string_view json) {
  api::AuditEntry e;
  auto st = api::json::Decode(json, e);
  EXPECT_TRUE(st) << json << ": " << (st ? "" : st.error().message());
  return e;
}

// The cases fix two roundings. Seconds go to the nearest one before the unit is chosen, so 59.5 s
// becomes 60 s and prints as "1m", while minutes are cut off, so 3599 s is "59m" and not an hour.
// Hours have no upper limit and no days: the longest Duration must come out whole, without the
// rounding step overflowing.
TEST(Span, Table) {
  struct Case {
    base::Duration d;
    std::string want;
  } cases[] = {
      {-5s, "0s"},
      {-400ms, "0s"},
      {0s, "0s"},
      {59400ms, "59s"},
      {59500ms, "1m"},
      {3599s, "59m"},
      {3600s, "1h 00m"},
      {26h + 5min, "26h 05m"},
      {base::Duration::max(), "2562047h 47m"},
  };
  for (const auto& c : cases) EXPECT_EQ(span(c.d), c.want) << c.d.count();
}

// A cent is 10'000 micro-dollars, so 1'235'000 is 123.5 cents and goes to 124, and its negative
// goes to -124. 4'999 is just under half a cent and gives 0.
TEST(NearestCent, HalvesAwayFromZero) {
  // kMax ends in 5'807, more than half a cent, so plain rounding would go up to a cent beyond the
  // type's range. The wanted value drops those 5'807 instead. kMin is expected to mirror it,
  // written as a negated kMax figure since negating kMin itself would overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t in, want;
  } cases[] = {
      {0, 0},
      {1'234'999, 1'230'000},
      {1'235'000, 1'240'000},
      {-1'235'000, -1'240'000},
      {-1'234'999, -1'230'000},
      {4'999, 0},
      {5'000, 10'000},
      // No overflow at the ends of the range: the last whole cent inside it.
      {kMax, kMax / 10'000 * 10'000},
      {kMin, -(kMax / 10'000 * 10'000)},
  };
  for (const auto& c : cases) EXPECT_EQ(nearestCent(c.in), c.want) << c.in;
}

TEST(FieldLabels, SevenRows) {
  const std::map<std::string, std::string, std::less<>> want = {
      {"name", "the name"},           {"tags", "the tags"},           {"note", "the note"},
      {"idle_stop_minutes", "the idle stop"}, {"stop_at", "the stop time"},
      {"spend_cap", "the spend cap"}, {"auto_stop_snapshot", "save-the-disk"},
  };
  // The whole map is compared, so a label that is added, dropped or reworded must be changed here
  // too.
  EXPECT_EQ(fieldLabels(), want);
}

// A name with a label takes it; one without, such as "gpu_count", has its underscore turned into a
// blank. The last item is joined by "and" and the earlier ones by commas. A "fields" that is
// missing, empty or not an array falls back to "the settings", so the sentence built around it
// still reads well.
TEST(ChangedFields, Table) {
  struct Case {
    std::string meta, want;
  } cases[] = {
      {R"({"fields":["name","tags"]})", "the name and the tags"},
      {R"({"fields":["name","tags","stop_at"]})", "the name, the tags and the stop time"},
      {R"({"fields":["gpu_count"]})", "gpu count"},
      {R"({"fields":["spend_cap"]})", "the spend cap"},
      {R"({"fields":[]})", "the settings"},
      {R"({"fields":"name"})", "the settings"},
      {R"({})", "the settings"},
      // Numbers in their shortest form, never "5.0".
      {R"({"fields":[5, 2.5, 1e21, "auto_stop_snapshot"]})", "5, 2.5, 1e+21 and save-the-disk"},
      {R"({"fields":[true, null]})", "true and null"},
  };
  for (const auto& c : cases) {
    // Going through a full entry gives the numbers the types the decoder picks, which is what the
    // shortest-form cases depend on.
    auto e = entry(R"({"action":"rental.changed","meta":)" + c.meta + "}");
    EXPECT_EQ(changedFields(e.Meta), c.want) << c.meta;
  }
}

// The rows show the order of precedence: is_you wins even when an address is present, then a
// non-empty address, then an actor id alone. Without an id the control plane itself is named. An
// empty address counts as none, and an address keeps its own case in the sentence-opening form.
TEST(AuditWho, Table) {
  struct Case {
    std::string json, who, first;
  } cases[] = {
      {R"({"is_you":true,"actor_email":"me@example.com","actor_id":"u1"})", "you", "You"},
      {R"({"actor_email":"kim@example.com","actor_id":"u2"})", "kim@example.com", "kim@example.com"},
      {R"({"actor_email":"","actor_id":"u2"})", "a teammate", "A teammate"},
      {R"({"actor_id":"u3"})", "a teammate", "A teammate"},
      {R"({"actor_id":null})", "Zorvan", "Zorvan"},
  };
  for (const auto& c : cases) {
    auto e = entry(c.json);
    EXPECT_EQ(auditWho(e), c.who) << c.json;
    EXPECT_EQ(auditWhoFirst(e), c.first) << c.json;
  }
}

// One reading per minute of card 0, both ends included: (0, 10) gives 11 readings that span
// exactly 10 minutes. The bounds go straight into the minute field, so they must stay within 0 to
// 59.
std::vector<api::TelemetryPoint> everyMinute(int from, int to, const char* util = "0") {
  std::vector<api::TelemetryPoint> out;
  for (int m = from; m <= to; ++m) {
    char t[32];
    std::snprintf(t, sizeof t, "2026-10-01T10:%02d:00Z", m);
    out.push_back({.SampledAt = t, .DeviceIndex = 0, .GPUUtil = util});
  }
  return out;
}

using Stretches = std::vector<std::pair<base::Time, base::Time>>;

TEST(IdleStretches, TenMinutesOrMoreWithoutGaps) {
  EXPECT_EQ(idleStretches(everyMinute(0, 10)),
            (Stretches{{at("2026-10-01T10:00:00Z"), at("2026-10-01T10:10:00Z")}}));
  // Ten readings, but only 9 minutes from first to last: the length is measured between samples,
  // not by counting them.
  EXPECT_EQ(idleStretches(everyMinute(0, 9)), Stretches{});

  // A missing reading leaves a gap of 3 minutes: two series of 10 minutes.
  auto split = everyMinute(0, 10);
  auto later = everyMinute(13, 23);
  split.insert(split.end(), later.begin(), later.end());
  EXPECT_EQ(idleStretches(split), (Stretches{{at("2026-10-01T10:00:00Z"), at("2026-10-01T10:10:00Z")},
                                             {at("2026-10-01T10:13:00Z"), at("2026-10-01T10:23:00Z")}}));
  // A gap of exactly 2 minutes does not break a series; order of readings
  // does not matter; negative utilisation is idle.
  auto gap2 = everyMinute(0, 4, "-0.0");
  // Each half spans just 4 minutes, so the expected stretch appears only if 10:04 and 10:06 are
  // joined.
  auto rest = everyMinute(6, 10, "0.000");
  // The later half goes in front, so the readings arrive out of time order.
  gap2.insert(gap2.begin(), rest.begin(), rest.end());
  EXPECT_EQ(idleStretches(gap2), (Stretches{{at("2026-10-01T10:00:00Z"), at("2026-10-01T10:10:00Z")}}));
}

TEST(IdleStretches, WhatCountsAsABusyOrIdleSample) {
  // A second card at 12 % makes 10:05 busy, so no stretch is long enough.
  auto busy = everyMinute(0, 10);
  // 10:05 now has two readings, 0 and 12. Were it idle, the run would last 10 minutes; as a busy
  // sample it leaves 10:00 to 10:04 and 10:06 to 10:10, both too short.
  busy.push_back({.SampledAt = "2026-10-01T10:05:00Z", .DeviceIndex = 1, .GPUUtil = "12"});
  EXPECT_EQ(idleStretches(busy), Stretches{});

  // Readings that do not count: no utilisation, text that is no number, a
  // time that does not parse. None of them makes a sample busy.
  auto skipped = everyMinute(0, 10);
  // Card 0 reads 0 at each of these minutes, so the samples stay idle once the extra reading is
  // ignored. If one of them counted as busy, the run would break into pieces under 10 minutes and
  // the result would be empty.
  skipped.push_back({.SampledAt = "2026-10-01T10:05:00Z", .DeviceIndex = 1, .GPUUtil = std::nullopt});
  skipped.push_back({.SampledAt = "2026-10-01T10:06:00Z", .DeviceIndex = 1, .GPUUtil = "busy"});
  skipped.push_back({.SampledAt = "2026-10-01T10:07:00Z", .DeviceIndex = 1, .GPUUtil = "+-1"});
  skipped.push_back({.SampledAt = "10:08", .DeviceIndex = 1, .GPUUtil = "0.9"});
  EXPECT_EQ(idleStretches(skipped), (Stretches{{at("2026-10-01T10:00:00Z"), at("2026-10-01T10:10:00Z")}}));

  // A busy sample in the middle ends one series; the idle ones after it start another.
  auto mid = everyMinute(0, 25);
  // Index 12 is 10:12. The idle samples around it, 10:11 and 10:13, are exactly 2 minutes apart, a
  // gap that does not end a stretch by itself, so the split can come only from the busy sample.
  mid[12].GPUUtil = "+0.5";
  EXPECT_EQ(idleStretches(mid), (Stretches{{at("2026-10-01T10:00:00Z"), at("2026-10-01T10:11:00Z")},
                                           {at("2026-10-01T10:13:00Z"), at("2026-10-01T10:25:00Z")}}));
}

// The events as "time|title|detail" lines in UTC, for comparing whole stories.
std::vector<std::string> lines(const std::vector<timelineEvent>& events) {
  std::vector<std::string> out;
  // Converting to UTC keeps the expected text the same in whatever zone the test runs. An event
  // without a detail ends in a bare "|".
  for (const auto& e : events) out.push_back(base::FormatRFC3339(e.at.UTC()) + "|" + e.title + "|" + e.detail);
  return out;
}

api::Instance rental(std::string_view json) {
  api::Instance r;
  EXPECT_TRUE(api::json::Decode(json, r)) << json;
  return r;
}

TEST(BuildTimeline, AWholeStory) {
  // The start is 10:01:30.4 in UTC, 90.4 seconds after creation, hence "after 1m of setup". The
  // "stopped: " at the front of the error message is expected to be gone from the last line.
  auto r = rental(R"({"id":"r1","state":"ended","created_at":"2026-10-01T10:00:00Z",
      "started_at":"2026-10-01T12:01:30.4+02:00","ended_at":"2026-10-01T12:00:00Z",
      "error_message":"stopped: idle for 30 minutes"})");
  // The entries are deliberately out of time order. The first launch entry supplies the name on
  // the "Launched" line although it is dated a day early, and that line keeps the rental's own
  // creation time; the second launch entry adds nothing. A reason that is not text leaves the
  // detail empty, and an unknown action or an unreadable time gives no line.
  std::vector<api::AuditEntry> audit = {
      entry(R"({"action":"rental.changed","created_at":"2026-10-01T10:00:00Z","is_you":true,
                "meta":{"fields":["name","tags"]}})"),
      entry(R"({"action":"rental.launched","created_at":"2026-09-30T00:00:00Z","actor_email":"kim@example.com"})"),
      entry(R"({"action":"rental.launched","created_at":"2026-10-01T10:00:00Z","is_you":true})"),
      // 30 seconds before the launch belongs to the story; 2 minutes does not.
      entry(R"({"action":"rental.changed","created_at":"2026-10-01T09:59:30Z","actor_id":"u2","meta":{}})"),
      entry(R"({"action":"rental.changed","created_at":"2026-10-01T09:58:00Z","actor_id":"u2","meta":{}})"),
      entry(R"({"action":"rental.stopped","created_at":"2026-10-01T11:59:00Z","is_you":true})"),
      entry(R"({"action":"rental.auto_stopped","created_at":"2026-10-01T11:59:00Z",
                "meta":{"reason":"stopped: idle for 30 minutes"}})"),
      entry(R"({"action":"rental.auto_stopped","created_at":"2026-10-01T12:00:30Z","meta":{"reason":5}})"),
      entry(R"({"action":"rental.changed","created_at":"2026-10-01T12:01:01Z","is_you":true,"meta":{}})"),
      entry(R"({"action":"rental.changed","created_at":"not a time","is_you":true,"meta":{}})"),
      entry(R"({"action":"rental.resized","created_at":"2026-10-01T10:30:00Z"})"),
  };
  // The story closes one minute after the end, at 12:01:00, so the disk at 12:00:40 is in and the
  // one at 12:02:00 is out. The disk at 12:00:00 shares its moment with the end and must rank
  // before it.
  std::vector<api::Snapshot> disks(3);
  disks[0].State = "ready";
  disks[0].CreatedAt = "2026-10-01T12:00:40Z";
  disks[1].State = "saving";
  disks[1].CreatedAt = "2026-10-01T12:00:00Z";
  disks[2].State = "ready";
  disks[2].CreatedAt = "2026-10-01T12:02:00Z";
  auto idle = everyMinute(20, 45);
  // Far past the end, so the late change at 12:01:01 can be left out only if the window is taken
  // from ended_at and not from now.
  const auto now = at("2026-10-02T00:00:00Z");

  // At 10:00:00 the launch precedes the change by rank, though the change comes first in the
  // input. The two stops at 11:59:00 share a rank and are expected in audit order. The spend of
  // 1.235 is a half cent, so it shows as $1.24.
  EXPECT_EQ(lines(buildTimeline(r, audit, disks, idle, "1.235", now)),
            (std::vector<std::string>{
                "2026-10-01T09:59:30Z|Changed|A teammate changed the settings",
                "2026-10-01T10:00:00Z|Launched|by kim@example.com",
                "2026-10-01T10:00:00Z|Changed|You changed the name and the tags",
                "2026-10-01T10:01:30Z|Running|after 1m of setup",
                "2026-10-01T10:20:00Z|Idle 25m|every card at 0%",
                "2026-10-01T11:59:00Z|Stop asked for|by you",
                "2026-10-01T11:59:00Z|Stopped by Zorvan|idle for 30 minutes",
                "2026-10-01T12:00:00Z|Disk saving|",
                "2026-10-01T12:00:00Z|Ended|idle for 30 minutes \u00b7 $1.24 charged in all",
                "2026-10-01T12:00:30Z|Stopped by Zorvan|",
                "2026-10-01T12:00:40Z|Disk saved|",
            }));
}

// An empty error message reads like a missing one, spend that is no number is dropped without a
// trace, and a negative amount has its sign before the dollar sign.
TEST(BuildTimeline, TheLastLine) {
  struct Case {
    std::string state;
    std::optional<std::string> error, spent;
    std::string want;
  } cases[] = {
      {"ended", std::nullopt, "1.234999", "Ended|$1.23 charged in all"},
      {"ended", "", "-1.235", "Ended|-$1.24 charged in all"},
      {"failed", "container exited", std::nullopt, "Failed|container exited"},
      {"failed", "container exited", "n/a", "Failed|container exited"},
      {"ended", std::nullopt, std::nullopt, "Ended|"},
  };
  for (const auto& c : cases) {
    auto r = rental(R"({"id":"r1","created_at":"2026-10-01T10:00:00Z","ended_at":"2026-10-01T11:00:00Z"})");
    r.State = c.state;
    r.ErrorMessage = c.error;
    auto got = lines(buildTimeline(r, {}, {}, {}, c.spent, at("2026-10-02T00:00:00Z")));
    // With no audit, disks or readings, the launch and the end are all that is left. The check has
    // to stop the test, since got[1] is read next.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], "2026-10-01T11:00:00Z|" + c.want);
  }
}

TEST(BuildTimeline, AStoryStillGoing) {
  // No end: no last line, and the story reaches one minute past now.
  auto r = rental(R"({"id":"r1","state":"running","created_at":"2026-10-01T10:00:00Z",
      "started_at":"soon","ended_at":"later"})");
  // "soon" and "later" do not parse, so there is no "Running" line and no end, and the known spend
  // has no line to go on. The window then runs to 11:01:00 inclusive, which parts the two stops
  // one second from each other.
  const auto now = at("2026-10-01T11:00:00Z");
  std::vector<api::AuditEntry> audit = {
      entry(R"({"action":"rental.stopped","created_at":"2026-10-01T11:01:00Z"})"),
      entry(R"({"action":"rental.stopped","created_at":"2026-10-01T11:01:01Z"})"),
  };
  EXPECT_EQ(lines(buildTimeline(r, audit, {}, {}, "5", now)),
            (std::vector<std::string>{"2026-10-01T10:00:00Z|Launched|",
                                      "2026-10-01T11:01:00Z|Stop asked for|by Zorvan"}));

  // A creation time that does not parse leaves nothing.
  r.CreatedAt = "yesterday";
  // Creation is the anchor of the story: without it, even a 30-minute idle stretch gives no event.
  EXPECT_TRUE(buildTimeline(r, audit, {}, everyMinute(0, 30), "5", now).empty());
}

}  // namespace
}  // namespace zorvan::cmd
