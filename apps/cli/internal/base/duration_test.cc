/*
 * Table tests for reading and writing durations: accepted text with its nanosecond count, refused
 * text with its exact error message, and counts with their written form. The format test also
 * parses its own output, which ties the two functions together. The rows lean on the edges of the
 * 64-bit range, where an overflow check that is off by one would show.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zorvan::base {
namespace {

// Written out here rather than taken from the parser, so a wrong factor there makes the tests
// fail.
constexpr int64_t kNs = 1;
constexpr int64_t kUs = 1'000;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kS = 1'000'000'000;
constexpr int64_t kM = 60 * kS;
constexpr int64_t kH = 60 * kM;

TEST(Duration, ParseAccepts) {
  struct Case {
    const char* in;
    int64_t want;
  };
  // The two ends of the range differ by one in magnitude, and both must parse. The last row
  // reaches the maximum through several terms: the hours and minutes make 9223372020s, and
  // 16.854775807s brings the total to exactly the largest count.
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"90s", 90 * kS},
      {"1h30m", 90 * kM},
      {"1.5h", 90 * kM},
      {"2h45m30.5s", 2 * kH + 45 * kM + 30 * kS + 500 * kMs},
      {"-1.5h", -90 * kM},
      {"+1h", kH},
      {".5s", 500 * kMs},
      {"1.s", kS},
      {"300ms", 300 * kMs},
      {"10us", 10 * kUs},
      {"10\xc2\xb5s", 10 * kUs},  // micro sign
      {"10\xce\xbcs", 10 * kUs},  // Greek mu
      {"7ns", 7 * kNs},
      {"1h1h", 2 * kH},
      {"0.000000001s", 1},
      {"0.1234567891s", 123456789},  // digits past nanoseconds dropped
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    // Stops the test on failure, because the next line reads the value, which exists only on
    // success.
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.want) << c.in;
  }
}

TEST(Duration, ParseRefuses) {
  struct Case {
    const char* in;
    const char* error;
  };
  // A unit runs up to the next digit or point, so "1h 30m" reports "h " with its space. The
  // too-large rows stop at different checks: the nanosecond row at the final sign check,
  // "2562048h" at the multiplication by the unit, and the row of nines while its digits are read.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"+", "time: invalid duration \"+\""},
      {"90", "time: missing unit in duration \"90\""},
      {"1.", "time: missing unit in duration \"1.\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1h 30m", "time: unknown unit \"h \" in duration \"1h 30m\""},
      {"1H", "time: unknown unit \"H\" in duration \"1H\""},
      {".s", "time: invalid duration \".s\""},
      {"-.h", "time: invalid duration \"-.h\""},
      {"h", "time: invalid duration \"h\""},
      {" 1h", "time: invalid duration \" 1h\""},
      {"--1h", "time: invalid duration \"--1h\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      {"1\xc3\x97h", "time: unknown unit \"\\xc3\\x97h\" in duration \"1\\xc3\\x97h\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in << " gave " << d->count();
    EXPECT_EQ(d.error().message(), c.error) << c.in;
  }
}

TEST(Duration, Format) {
  struct Case {
    int64_t d;
    const char* want;
  };
  // Zero minutes and seconds are written once a larger unit is present, as in "1h0m0s", while
  // trailing zeros of a fraction are not.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1100, "1.1\xc2\xb5s"},
      {2 * kUs, "2\xc2\xb5s"},
      {2200 * kUs, "2.2ms"},
      {300 * kMs, "300ms"},
      {30 * kS, "30s"},
      {1500 * kMs, "1.5s"},
      {90 * kS, "1m30s"},
      {kH, "1h0m0s"},
      {90 * kM, "1h30m0s"},
      {26 * kH + 3 * kM + 4 * kS + 5, "26h3m4.000000005s"},
      {-90 * kM, "-1h30m0s"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(Duration(c.d)), c.want) << c.d;
    // What is written reads back as the same duration.
    auto back = ParseDuration(FormatDuration(Duration(c.d)));
    // The minimum is the hardest row to read back, since its magnitude is accepted only with the
    // minus sign.
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(back->count(), c.d) << c.want;
  }
}

}  // namespace
}  // namespace zorvan::base
