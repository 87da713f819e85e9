#include "base/tabwriter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace zorvan::base {
namespace {

using Rows = std::vector<std::vector<std::string>>;

std::string Render(const Rows& rows, TabWriter::Options opts = {}) {
  TabWriter tw(opts);
  for (const auto& r : rows) tw.Row(r);
  return tw.Take();
}

TEST(TabWriter, GoSemantics) {
  struct Case {
    const char* name;
    Rows rows;
    std::string want;
  };
  const Case cases[] = {
      {"nothing", {}, ""},
      {"one line", {{"a", "b", "c"}}, "a  b  c\n"},
      {"last cell unpadded",
       {{"ID", "NAME", "STATE"}, {"3f2a9c1e", "train-llm", "running"}, {"b81c4d27", "-", "ended"}},
       "ID        NAME       STATE\n"
       "3f2a9c1e  train-llm  running\n"
       "b81c4d27  -          ended\n"},
      {"last column never widens the others",
       {{"a", "b"}, {"aaa", "a very long last cell"}, {"", "x"}},
       "a    b\n"
       "aaa  a very long last cell\n"
       "     x\n"},
      // A line with fewer cells ends the run of the columns it lacks: the
      // second column is measured separately above and below it.
      {"fewer cells split the column's run",
       {{"a", "bbbbbbbb", "c"}, {"dd", "e", "f"}, {"gg", "h"}, {"i", "j", "k"}},
       "a   bbbbbbbb  c\n"
       "dd  e         f\n"
       "gg  h\n"
       "i   j  k\n"},
      {"a single-cell line splits every column",
       {{"long cell", "x"}, {"total"}, {"a", "y"}},
       "long cell  x\n"
       "total\n"
       "a  y\n"},
      {"empty line", {{"a", "b"}, {}, {"ccc", "d"}}, "a  b\n\nccc  d\n"},
      {"empty cells are padded", {{"", "", "x"}, {"ab", "", "y"}}, "      x\nab    y\n"},
      {"widths count characters, not bytes",
       {{"1 \xc3\x97 H100", "x"}, {"2 x H100", "y"}},
       "1 \xc3\x97 H100  x\n"
       "2 x H100  y\n"},
      {"em dash and emoji are one character each",
       {{"\xe2\x80\x94", "a"}, {"\xf0\x9f\x9a\x80\xf0\x9f\x9a\x80", "b"}, {"xyz", "c"}},
       "\xe2\x80\x94    a\n"
       "\xf0\x9f\x9a\x80\xf0\x9f\x9a\x80   b\n"
       "xyz  c\n"},
      {"a tab inside a cell is shown, not obeyed",
       {{"a\tb", "c"}, {"dddd", "e"}},
       "a\xef\xbf\xbd" "b   c\n"
       "dddd  e\n"},
      {"escape, newline, DEL and C1 controls",
       {{"\x1b[31mred", "\x1b]0;title\x07"}, {"x\ny", "del\x7f c1\xc2\x9b"}},
       "\xef\xbf\xbd[31mred  \xef\xbf\xbd]0;title\xef\xbf\xbd\n"
       "x\xef\xbf\xbdy       del\xef\xbf\xbd c1\xef\xbf\xbd\n"},
      {"invalid bytes become one U+FFFD each", {{"a\xff\xfe", "b"}, {"cccc", "d"}},
       "a\xef\xbf\xbd\xef\xbf\xbd   b\ncccc  d\n"},
      // U+2028, U+2029, then U+202A-U+202E and U+2066-U+2069: each one
      // character wide once shown.
      {"line separators and bidirectional controls",
       {{"a\xe2\x80\xa8" "b\xe2\x80\xa9", "x"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae", "y"},
        {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "z"}},
       "a\xef\xbf\xbd" "b\xef\xbf\xbd   x\n"
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd  y\n"
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd   z\n"},
      // Hebrew and Arabic letters, the marks U+200E/U+200F, and the
      // neighbours of both ranges (U+2027, U+202F, U+2065, U+206A).
      {"right-to-left letters and neighbouring characters kept",
       {{"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85", "a"},
        {"\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "b"}},
       "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85  a\n"
       "\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa     b\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.rows), c.want) << c.name;
  }
}

// Free lines of several lines keep their line feeds and tabs, and nothing
// else the cell guard replaces.
TEST(TabWriter, SafeLinesKeepsOnlyLineFeedsAndTabs) {
  EXPECT_EQ(SafeLines("a\tb\nc\r\x1b[2J\xe2\x80\xa8" "d\xe2\x80\xae" "e\xff"),
            "a\tb\nc\xef\xbf\xbd\xef\xbf\xbd[2J\xef\xbf\xbd" "d\xef\xbf\xbd" "e\xef\xbf\xbd");
  EXPECT_EQ(SafeCell("a\tb\nc"), "a\xef\xbf\xbd" "b\xef\xbf\xbd" "c");
}

TEST(TabWriter, RightAlignmentAndOptions) {
  TabWriter::Options right;
  right.align_right = true;
  // The statement's shape: labels, then figures aligned on the right; an
  // empty last cell makes the figure column a padded one.
  EXPECT_EQ(Render({{"Opening balance", "$12.50", ""}, {"Charges", "-$3.10", ""}, {"Closing", "$9.40", ""}},
                   right),
            "  Opening balance  $12.50\n"
            "          Charges  -$3.10\n"
            "          Closing   $9.40\n");
  // Without the empty cell the last value is not aligned, as in Go.
  EXPECT_EQ(Render({{"a", "1"}, {"bbb", "22"}}, right), "    a1\n  bbb22\n");

  TabWriter::Options wide;
  wide.min_width = 6;
  wide.padding = 1;
  wide.pad_char = '.';
  EXPECT_EQ(Render({{"a", "b"}, {"abcdefg", "c"}}, wide), "a.......b\nabcdefg.c\n");
}

TEST(TabWriter, TakeEmptiesAndFlushWrites) {
  TabWriter tw;
  tw.Row({"x", "y"});
  EXPECT_EQ(tw.Take(), "x  y\n");
  EXPECT_EQ(tw.Take(), "");

  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  tw.Row({"ID", "NAME"});
  tw.Row({"1", "one"});
  ASSERT_TRUE(tw.Flush(f).has_value());
  std::rewind(f);
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n), "ID  NAME\n1   one\n");

  // A stream that cannot be written is an error, not silence.
  std::FILE* ro = std::fopen("/dev/null", "r");
  ASSERT_NE(ro, nullptr);
  tw.Row({"a"});
  EXPECT_FALSE(tw.Flush(ro).has_value());
  std::fclose(ro);
}

}  // namespace
}  // namespace zorvan::base
