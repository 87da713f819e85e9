/*
 * Pins the text forms of money and time at their edges, with one table of inputs and exact results
 * per test. Amounts are cut in both directions, beyond six places when read and beyond cents when
 * shown, while spans are rounded to the nearest minute. The extremes of 64 bits are included
 * because the sign and the rounding are most delicate there.
 */
#include "watch/money.h"

#include <gtest/gtest.h>

#include <limits>

namespace zorvan::watch {
namespace {

using namespace std::chrono_literals;

// The fraction is padded or cut to six digits and added to the whole part, so "12.50" becomes 12
// and 500000. The minus is applied after that sum, which is how "-0.001" keeps its sign although
// its whole part is 0.
TEST(Micros, Amounts) {
  struct Case {
    std::string in;
    int64_t want;
  } cases[] = {
      {"12", 12'000'000},
      {"12.50", 12'500'000},
      {" 7.25 ", 7'250'000},
      {"\t7.25\n\u00a0", 7'250'000},  // Unicode white space is cut too
      {"5.", 5'000'000},
      {"-3.5", -3'500'000},
      {"-0.001", -1'000},
      {"0.0000019", 1},
      {"12.3456789", 12'345'678},
      {"12.0", 12'000'000},
      {"12.000000", 12'000'000},
      {"12.0000009", 12'000'000},
      {"+4", 4'000'000},
      {"0", 0},
      // The largest and smallest amounts that fit.
      {"9223372036854.775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854.775808", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    auto got = Micros(c.in);
    // The value can be read only from a successful result, so a refusal has to end the test before
    // the next line.
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// The message quotes the text after trimming and without its leading minus, so "-" is quoted as
// empty. ".5" fails because the whole part needs a digit. 9223372036854775807 passes as a number
// and is refused once multiplied into micro-dollars.
TEST(Micros, NotAnAmount) {
  struct Case {
    std::string in, quoted;
  } cases[] = {
      {".5", "\".5\""},
      {"$12", "\"$12\""},
      {"", "\"\""},
      {"-", "\"\""},
      {" - 5", "\" 5\""},
      {" -abc ", "\"abc\""},
      {"1,000", "\"1,000\""},
      {"1e3", "\"1e3\""},
      {"12.3x", "\"12.3x\""},
      // Too large for 64-bit micro-dollars: refused, never wrapped.
      {"9223372036854.775808", "\"9223372036854.775808\""},
      {"-9223372036854.775809", "\"9223372036854.775809\""},
      {"9223372036855", "\"9223372036855\""},
      {"9223372036854775807", "\"9223372036854775807\""},
      {"99999999999999999999", "\"99999999999999999999\""},
  };
  for (const auto& c : cases) {
    auto got = Micros(c.in);
    ASSERT_FALSE(got) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().message(), "not an amount: " + c.quoted);
  }
}

// Cents are cut toward zero, and the sign comes from the amount rather than from what is shown, so
// -1 gives "-$0.00".
TEST(Dollars, Cents) {
  struct Case {
    int64_t in;
    std::string want;
  } cases[] = {
      {0, "$0.00"},
      {9'999, "$0.00"},
      {10'000, "$0.01"},
      {19'999, "$0.01"},
      {999'999, "$0.99"},
      {1'999'999, "$1.99"},
      {12'345'678, "$12.34"},
      {100'000'000'000, "$100000.00"},
      {-1, "-$0.00"},
      {-5'000, "-$0.00"},
      {-12'345'678, "-$12.34"},
      {std::numeric_limits<int64_t>::max(), "$9223372036854.77"},
      {std::numeric_limits<int64_t>::min(), "-$9223372036854.77"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dollars(c.in), c.want) << c.in;
}

// Rounding comes before the split into units: 23h59m30s becomes 1440 minutes and shows as "1d".
// From a day on the minutes are dropped, so 24h5m is "1d" too.
TEST(Span, Minutes) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  } cases[] = {
      {0s, "0m"},
      {29s, "0m"},
      {29999ms, "0m"},
      {30s, "1m"},
      {90s, "2m"},
      {45min, "45m"},
      {1h, "1h"},
      {59min + 30s, "1h"},
      {2h + 5min, "2h5m"},
      {23h + 59min + 30s, "1d"},
      {24h, "1d"},
      {24h + 5min, "1d"},
      {25h + 30min, "1d1h"},
      {26h + 5min, "1d2h"},
      {48h, "2d"},
      {74h, "3d2h"},
      {std::chrono::nanoseconds::max(), "106751d23h"},
  };
  for (const auto& c : cases) EXPECT_EQ(Span(c.in), c.want) << c.in.count();
}

}  // namespace
}  // namespace zorvan::watch
