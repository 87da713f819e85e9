/*
 * Checks the two alert functions that need no client: the one that turns words into request fields
 * and the one that writes the NOW cell. Both tests walk a table, compare plain text and print the
 * input of a row that fails.
 */
#include "alerts.h"

#include <gtest/gtest.h>

namespace zorvan::cmd {
namespace {

TEST(ParseAlertArgs, Table) {
  const std::string usage = "usage: zorvan alert <card> <dollars> [--region CODE], e.g. zorvan alert h100 2";
  const std::string notPrice = " is not a price per hour in dollars, e.g. 2 or 1.80";
  const std::string tooHigh = "a price alert can be at most $1000 an hour";
  struct Case {
    Words words;
    std::string want;  // the fields as JSON, or the error
  } cases[] = {
      {{"h100", "2"}, R"({"gpu_model_code":"h100","max_price_per_hour":"2"})"},
      {{"H100", " $1.8 "}, R"({"gpu_model_code":"H100","max_price_per_hour":"1.8"})"},
      {{"--region", "eu-west", "h100", "2"},
       R"({"gpu_model_code":"h100","max_price_per_hour":"2","region_code":"eu-west"})"},
      {{"h100", "--region", "us", "2", "--region", "--x"},
       R"({"gpu_model_code":"h100","max_price_per_hour":"2","region_code":"--x"})"},
      {{"-x", "1000"}, R"({"gpu_model_code":"-x","max_price_per_hour":"1000"})"},
      {{"h100", "2", "--region"}, "--region needs a code, e.g. us-east"},
      {{"h100", "--region=eu", "2"}, usage},
      {{"h100"}, usage},
      {{"h100", "2", "3"}, usage},
      {{}, usage},
      {{"h100", "0"}, "\"0\"" + notPrice},
      {{"h100", "off"}, "\"off\"" + notPrice},
      {{"h100", "none"}, "\"none\"" + notPrice},
      {{"h100", "1.234"}, "\"1.234\"" + notPrice},
      {{"h100", ".5"}, "\".5\"" + notPrice},
      {{"h100", "abc"}, "\"abc\"" + notPrice},
      {{"h100", "200000"}, "\"200000\"" + notPrice},
      {{"h100", "$\t"}, "\"$\\t\"" + notPrice},
      {{"h100", "1000.01"}, tooHigh},
      {{"h100", "5000"}, tooHigh},
  };
  for (const auto& c : cases) {
    auto got = parseAlertArgs(c.words);
    // Holds either the JSON or the error text, so a row that fails unexpectedly shows its message
    // in the mismatch.
    std::string shown = got ? got->dump() : got.error().message();
    EXPECT_EQ(shown, c.want) << ::testing::PrintToString(c.words);
  }
}

// A price shows only with a positive count and a readable amount; 0.999 is cut to $0.99, not
// rounded up to $1.00.
TEST(AlertStatus, Table) {
  struct Case {
    std::int64_t matching;
    std::optional<std::string> cheapest;
    std::string want;
  } cases[] = {
      {3, "1.2", "3 from $1.20/hr"},
      {1, "0.999", "1 from $0.99/hr"},
      {3, std::nullopt, "none under it"},
      {0, "1.2", "none under it"},
      {-1, "1.2", "none under it"},
      {2, "cheap", "none under it"},
  };
  for (const auto& c : cases) {
    api::PriceAlert a;
    a.Matching = c.matching;
    a.Cheapest = c.cheapest;
    EXPECT_EQ(alertStatus(a), c.want) << c.matching << " " << c.cheapest.value_or("null");
  }
}

}  // namespace
}  // namespace zorvan::cmd
