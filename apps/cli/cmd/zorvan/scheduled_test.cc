/*
 * Runs the parsers and display helpers for scheduled launches against tables of input and expected
 * text, error messages included. Tests whose result depends on the local zone use the LocalZone
 * fixture, which sets TZ for the process before the test and restores it afterwards. The current
 * time is passed in as a fixed value, so no row depends on the day the tests run. Expected errors
 * are written out in full, so a change of wording in the code must be made here as well.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/rfc3339.h"
#include "launch.h"
#include "test_util.h"

namespace zorvan::cmd {
namespace {

using namespace std::chrono_literals;

// Every test here runs two hours east of UTC, without daylight saving.
class LocalZone : public ::testing::Test {
 protected:
  // In a POSIX TZ value the offset is what is added to local time to get UTC, so "XST-2" lies two
  // hours east: 09:00 local is 07:00Z. tzset makes the C library read the new value.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The value is copied before setenv runs, because the pointer from getenv may not survive a
    // change to the environment. An empty optional records that TZ was not set, which TearDown
    // must tell apart from an empty value.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "XST-2", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> saved_;
};

Time at(const char* rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  // EXPECT_TRUE does not end the test, so a literal that fails to parse still gets here and must
  // not be dereferenced.
  return t ? *t : Time{};
}

// Rows sit on both sides of each limit: 10m and 9m59s, 7d and 8d, 168h and 169h. The counts of
// twenty digits exercise the clamp and show that the sign alone decides between too long and too
// short.
TEST(ParseWait, Table) {
  const std::string notWait = " is not a wait: use 24h or 3d";
  const std::string tooShort = "--when-cheaper needs at least 10m, so there is time to try more than once";
  const std::string tooLong = "a launch can wait for a price for 7 days at most";
  // A row has either a wait and an empty `err`, or an error and a zero `want`.
  struct Case {
    std::string text;
    std::chrono::nanoseconds want;
    std::string err;
  } cases[] = {
      {"10m", 10min, ""},
      {"7d", 168h, ""},
      {"168h", 168h, ""},
      {"36h", 36h, ""},
      {"1h30m", 90min, ""},
      {" 3D\t", 72h, ""},
      {"+2d", 48h, ""},
      {"9m59s", {}, tooShort},
      {"8d", {}, tooLong},
      {"169h", {}, tooLong},
      {"-1d", {}, tooShort},
      {"0", {}, tooShort},
      {"0d", {}, tooShort},
      {"99999999999999999999d", {}, tooLong},
      {"-99999999999999999999d", {}, tooShort},
      {"3 d", {}, "\"3 d\"" + notWait},
      {"d", {}, "\"d\"" + notWait},
      {"1.5d", {}, "\"1.5d\"" + notWait},
      {"", {}, "\"\"" + notWait},
      {" Soon ", {}, "\"soon\"" + notWait},
      {"24", {}, "\"24\"" + notWait},
  };
  for (const auto& c : cases) ExpectParsed(parseWait(c.text), c.text, c.want, c.err);
}

TEST_F(LocalZone, ParseStartAt) {
  // This is 12:00 in the fixture's zone, so the local row "2026-10-01T12:01" is one minute ahead
  // and too soon. Thirty days on is 2026-10-31T10:00:00Z, which passes; one second later does not.
  const Time now = at("2026-10-01T10:00:00Z");
  const std::string soon = "--at must be at least 2 minutes from now; to start sooner, leave it off";
  const std::string far = "--at must be within 30 days";
  const std::string notTime = " is not a time: use 2026-10-08T09:00 (your time) or 2026-10-08T07:00:00Z";
  struct Case {
    std::string text;
    std::string want;  // RFC 3339 in UTC, or the error
    bool ok;
  } cases[] = {
      {"2026-10-01T10:02:00Z", "2026-10-01T10:02:00Z", true},
      {"2026-10-31T10:00:00Z", "2026-10-31T10:00:00Z", true},
      {"2026-10-01T10:01:59Z", soon, false},
      {"2026-10-31T10:00:01Z", far, false},
      {"2026-09-30T10:00:00Z", soon, false},
      {"2026-10-08T09:00", "2026-10-08T07:00:00Z", true},
      {"2026-10-08T9:00", "2026-10-08T07:00:00Z", true},
      {"2026-10-08 09:00", "2026-10-08T07:00:00Z", true},
      {"  2026-10-08T09:00\n", "2026-10-08T07:00:00Z", true},
      {"2026-10-08T09:00:00+02:00", "2026-10-08T07:00:00Z", true},
      {"2026-10-08T09:00:00.75Z", "2026-10-08T09:00:00Z", true},
      {"2026-10-01T12:01", soon, false},
      {"2026-10-08", "\"2026-10-08\"" + notTime, false},
      {"2026-10-08T09:00:00", "\"2026-10-08T09:00:00\"" + notTime, false},
      {"2026-10-08T24:00", "\"2026-10-08T24:00\"" + notTime, false},
      {"2026-02-30T09:00", "\"2026-02-30T09:00\"" + notTime, false},
      {"2026-10-08T09:0", "\"2026-10-08T09:0\"" + notTime, false},
      {"2026-10-08  09:00", "\"2026-10-08  09:00\"" + notTime, false},
      {"2026-10-8T09:00", "\"2026-10-8T09:00\"" + notTime, false},
      {"tomorrow", "\"tomorrow\"" + notTime, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Formatting back in UTC lets rows written in local time, with an offset or with Z be compared
    // as one kind of text.
    ExpectRow(parseStartAt(c.text, now), c.ok, c.want, [](Time t) { return base::FormatRFC3339(t.UTC()); });
  }
}

TEST_F(LocalZone, LocalTime) {
  EXPECT_EQ(localTime("2026-10-08T07:00:00Z"), "Thu 8 Oct 09:00");
  // Two hours east this falls on 1 January of the next year, and the 59.9 seconds are cut, not
  // rounded up to 01:31.
  EXPECT_EQ(localTime("2026-12-31T23:30:59.9Z"), "Fri 1 Jan 01:30");
  // 07:00 at -03:00 is 10:00Z, hence 12:00 here: the offset in the text counts, not its clock
  // digits.
  EXPECT_EQ(localTime("2026-10-08T07:00:00-03:00"), "Thu 8 Oct 12:00");
  EXPECT_EQ(localTime("yesterday"), "yesterday");
  EXPECT_EQ(localTime(""), "");
  // Without seconds and an offset this is not RFC 3339, so it is echoed, not read as local time.
  EXPECT_EQ(localTime("2026-10-08T07:00"), "2026-10-08T07:00");
}

api::ScheduledLaunch sched(std::string id, std::string state) {
  api::ScheduledLaunch s;
  s.ID = std::move(id);
  s.State = std::move(state);
  return s;
}

// "ab" is a prefix of two pending ids. "fff" exists but has been launched, so it does not count.
// "ABE" is lowered to "abe" before the search and so misses the upper-case stored id. The empty id
// counts the three pending entries.
TEST(PickScheduled, Table) {
  const std::vector<api::ScheduledLaunch> list = {
      sched("abc12345-0000", "pending"), sched("abd99999-0000", "pending"),
      sched("fff00000-0000", "launched"), sched("ABE00000-0000", "pending")};
  struct Case {
    std::string id, want;
    bool ok;
  } cases[] = {
      {"abc", "abc12345-0000", true},
      {"ABC", "abc12345-0000", true},
      {"ab", "\"ab\" matches 2 waiting launches; use more of the id", false},
      {"fff", "no waiting launch \"fff\": see zorvan scheduled", false},
      {"ABE", "no waiting launch \"ABE\": see zorvan scheduled", false},
      {"", "\"\" matches 3 waiting launches; use more of the id", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ExpectRow(pickScheduled(list, c.id), c.ok, c.want, [](const api::ScheduledLaunch& s) { return s.ID; });
  }
}

TEST_F(LocalZone, ScheduledColumns) {
  api::ScheduledLaunch s = sched("id", "pending");
  EXPECT_EQ(scheduledState(s), "pending");
  s.WaitUntil = "2026-10-08T07:00:00Z";
  EXPECT_EQ(scheduledState(s), "waiting for the price until Thu 8 Oct 09:00");
  // A fresh value drops the WaitUntil set above, so each state is tested with only its own field.
  s = sched("id", "launched");
  EXPECT_EQ(scheduledState(s), "launched");
  s.InstanceID = "0123456789abcdef";
  EXPECT_EQ(scheduledState(s), "started 01234567");
  s = sched("id", "failed");
  s.Failure = "no capacity";
  EXPECT_EQ(scheduledState(s), "did not start: no capacity");
  EXPECT_EQ(scheduledState(sched("id", "expired")), "expired");

  // Without a usable name the text is built from count, card and image. The quoted "4" is not a
  // number and counts as 0, 2.9 is cut to 2, and a missing image leaves the text ending in a comma
  // and a blank.
  struct Case {
    std::string request, want;
  } cases[] = {
      {R"({"name":"nightly","gpu_count":2})", "nightly"},
      {R"({"name":"","gpu_count":1,"gpu_model_code":"h100","image":"zorvan/instance-base:latest"})",
       "1 \u00d7 H100, zorvan/instance-base:latest"},
      {R"({})", "0 \u00d7 any card, "},
      {R"({"gpu_count":"4","gpu_model_code":"","image":7})", "0 \u00d7 any card, "},
      {R"({"gpu_count":2.9,"name":5})", "2 \u00d7 any card, "},
      {R"(null)", "0 \u00d7 any card, "},
  };
  for (const auto& c : cases) {
    s = sched("id", "pending");
    s.Request = nlohmann::json::parse(c.request);
    EXPECT_EQ(scheduledWhat(s), c.want) << c.request;
  }
}

}  // namespace
}  // namespace zorvan::cmd
