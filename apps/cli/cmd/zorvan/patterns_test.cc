/*
 * Feeds one table of texts to isMonth, isUUID and isTag and compares all three answers for each
 * row. A text made for one pattern is thus also tried on the other two, which shows where they
 * overlap: "2026-00" is no month but is still a tag, since digits and hyphens are allowed there.
 * The functions keep no state between calls, so the order of the rows does not matter.
 */
#include "patterns.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvan::cmd {
namespace {

TEST(Patterns, MatchTheWholeText) {
  struct Case {
    std::string in;
    bool month, uuid, tag;
  };
  // The tag limit of 32 explains two rows that look alike: a full id is 8+4+4+4+12 digits plus 4
  // hyphens, 36 characters and too long, while the same digits without hyphens are exactly 32 and
  // pass as a tag.
  const Case cases[] = {
      // Months: four digits, a hyphen, 01 to 12.
      {"2026-09", true, false, true},
      {"2026-01", true, false, true},
      {"2026-12", true, false, true},
      {"0000-10", true, false, true},
      {"2026-00", false, false, true},
      {"2026-13", false, false, true},
      {"2026-9", false, false, true},
      {"26-09", false, false, true},
      {"2026-09-01", false, false, true},
      {"2026-09\n", false, false, false},
      {"\n2026-09", false, false, false},
      {" 2026-09", false, false, false},
      {"\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa6-09", false, false, false},  // Arabic-Indic digits are not \d
      // Full rental ids: 8-4-4-4-12 hexadecimal digits, either case.
      {"3f2a9c1e-7b4d-4e8a-9c61-0d5e2f8a7b10", false, true, false}  /* too long for a tag */,
      {"3F2A9C1E-7B4D-4E8A-9C61-0D5E2F8A7B10", false, true, false},
      {"3f2a9c1e-7B4D-4e8a-9c61-0d5e2f8a7b10", false, true, false},
      {"3f2a9c1e-7b4d-4e8a-9c61-0d5e2f8a7b10\n", false, false, false},
      {"3f2a9c1e-7b4d-4e8a-9c61-0d5e2f8a7b1", false, false, false},
      {"3f2a9c1e-7b4d-4e8a-9c61-0d5e2f8a7b100", false, false, false},
      {"3f2a9c1e7b4d4e8a9c610d5e2f8a7b10", false, false, true},
      {"3f2a9c1g-7b4d-4e8a-9c61-0d5e2f8a7b10", false, false, false},
      {"{3f2a9c1e-7b4d-4e8a-9c61-0d5e2f8a7b10}", false, false, false},
      {"3f2a9c1e", false, false, true},
      // Tags: a lower-case letter or digit, then up to 31 of a-z 0-9 . _ -
      {"research", false, false, true},
      {"a", false, false, true},
      {"0", false, false, true},
      {"team-a.b_c", false, false, true},
      {std::string(32, 'x'), false, false, true},
      {std::string(33, 'x'), false, false, false},
      {"", false, false, false},
      {"Research", false, false, false},
      {"-lead", false, false, false},
      {".hidden", false, false, false},
      {"_x", false, false, false},
      {"team a", false, false, false},
      {"team/a", false, false, false},
      {"tag\n", false, false, false},
      {"caf\xc3\xa9", false, false, false},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
    EXPECT_EQ(isMonth(c.in), c.month) << "month: " << c.in;
    EXPECT_EQ(isUUID(c.in), c.uuid) << "uuid: " << c.in;
    EXPECT_EQ(isTag(c.in), c.tag) << "tag: " << c.in;
  }
}

}  // namespace
}  // namespace zorvan::cmd
