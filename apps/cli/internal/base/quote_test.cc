/*
 * Checks the quoting function against a table of inputs and exact expected texts, from plain ASCII
 * through kept and escaped Unicode to malformed UTF-8.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvan::base {
namespace {

TEST(Quote, MatchesGoStrconvQuote) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Raw literals hold escapes as the visible backslash text the result must contain, while
  // ordinary literals in the second column hold the actual bytes of characters that are kept. The
  // NUL case passes its length of 8, since building from the bare literal would stop after "nul".
  // In the last row x is no hex digit, so it ends the \x82 escape and stands as a plain letter
  // after two bad bytes.
  const Case cases[] = {
      {"", R"("")"},
      {"LS", R"("LS")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"'single'", R"("'single'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0byte", 8), R"("nul\x00byte")"},
      {"\x1b[31mred", R"("\x1b[31mred")"},
      {"del\x7f", R"("del\x7f")"},
      {"caf\xc3\xa9 \xc3\x97 \xe2\x80\x94", "\"caf\xc3\xa9 \xc3\x97 \xe2\x80\x94\""},  // printable kept
      {"\xf0\x9f\x9a\x80", "\"\xf0\x9f\x9a\x80\""},                                  // emoji kept
      {"\xc2\x85", R"("\u0085")"},                                                   // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                                                   // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},                                               // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},                                               // format char
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                                       // tag character
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},                                       // noncharacter
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                                          // real U+FFFD kept
      {"bad\xff", R"("bad\xff")"},
      {"\xc3", R"("\xc3")"},                  // cut sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe2\x82x", R"("\xe2\x82x")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in.size();
  }
}

}  // namespace
}  // namespace zorvan::base
