/*
 * Checks that amounts become dollar text with two decimals, while text that does not parse as an
 * amount comes back unchanged.
 */
#include <gtest/gtest.h>

#include "common.h"

namespace zorvan::cmd {
namespace {

TEST(Dollars, AmountsBecomeMoneyAndOtherTextStays) {
  struct Row {
    const char* in;
    const char* want;
  };
  // Extra decimals are cut, not rounded: 12.999 gives $12.99.
  for (const Row& r : std::initializer_list<Row>{
           {"1.5", "$1.50"},
           {"-0.25", "-$0.25"},
           {"12.999", "$12.99"},
           {" 3 ", "$3.00"},
           {"0", "$0.00"},
           {"", ""},
           {"n/a", "n/a"},
           {"1e3", "1e3"},
           {"99999999999999999999", "99999999999999999999"},
       }) {
    EXPECT_EQ(dollars(r.in), r.want) << r.in;
  }
}

}  // namespace
}  // namespace zorvan::cmd
