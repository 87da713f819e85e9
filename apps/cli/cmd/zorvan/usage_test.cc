// The usage text's layout, checked by its rules rather than against a copy.
#include "usage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zorvan/endpoints.h"

namespace zorvan::cmd {
namespace {

// Returns the lines without their line feeds. Text after the last line feed is not returned, but
// the check at the end reports it.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  EXPECT_EQ(start, text.size()) << "the text must end with a line feed";
  return out;
}

size_t Chars(std::string_view s) {
  size_t n = 0;
  // Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx: the dash
  // in the title is three bytes and counts as one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Checks one section whose entries start with two blanks, have their
// description at column `column` (1-based) and break synopses longer than
// `fits`. Counts its entries into `entries`.
void CheckSection(const std::vector<std::string>& lines, size_t& i, size_t column, size_t fits,
                  int& entries) {
  // `i` is moved past the section and ends on the empty line after it, or at the end of the text.
  // A failed ASSERT leaves this function but not the calling test, which then goes on from
  // wherever `i` stood.
  const std::string indent(column - 1, ' ');
  entries = 0;
  while (i < lines.size() && !lines[i].empty()) {
    const std::string& line = lines[i];
    SCOPED_TRACE("line " + std::to_string(i + 1) + ": " + line);
    ASSERT_EQ(line.rfind("  ", 0), 0u);
    ASSERT_NE(line[2], ' ');
    ++entries;
    // The synopsis ends where two blanks begin, or at the end of the line.
    size_t end = line.find("  ", 2);
    // The search began at index 2, so the length is end - 2. A synopsis with two blanks inside it
    // would be cut short here.
    std::string synopsis = line.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    if (synopsis.size() > fits) {
      EXPECT_EQ(end, std::string::npos) << "a long synopsis ends its line";
      ++i;
      ASSERT_LT(i, lines.size());
      ASSERT_EQ(lines[i].rfind(indent, 0), 0u) << "its description starts on the next line";
      EXPECT_NE(lines[i][column - 1], ' ');
    } else {
      ASSERT_NE(end, std::string::npos) << "a short synopsis has its description beside it";
      // `column` counts from 1 and string positions from 0, so column 32 is index 31.
      EXPECT_EQ(line.find_first_not_of(' ', end), column - 1) << "description column";
    }
    ++i;
    // Further description lines.
    while (i < lines.size() && lines[i].rfind(indent, 0) == 0) {
      // A new entry has its first letter at index 2 and cannot match the full indent, which is how
      // it is told from a further description line.
      EXPECT_NE(lines[i][column - 1], ' ');
      ++i;
    }
  }
}

TEST(Usage, Layout) {
  const auto lines = Lines(kUsage);
  // Has to stop the test, since fixed lines are read next. The same number stands in the comment
  // in usage.h.
  ASSERT_EQ(lines.size(), 107u);
  EXPECT_EQ(lines[0], "zorvan \xe2\x80\x94 rent GPU machines and connect to them.");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Usage:");
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].empty()) {
      EXPECT_NE(lines[i].back(), ' ') << "trailing blank on line " << i + 1;
    }
    EXPECT_EQ(lines[i].find('\t'), std::string::npos) << "tab on line " << i + 1;
    EXPECT_LE(Chars(lines[i]), 90u) << "line " << i + 1;
  }
  EXPECT_FALSE(lines.back().empty()) << "no empty line after the last entry";

  // The first entry follows the title, an empty line and "Usage:".
  size_t i = 3;
  int entries = 0;
  CheckSection(lines, i, 32, 26, entries);
  EXPECT_EQ(entries, 34);
  const char* headers[] = {"Launch flags:", "Stop flags:", "Environment:"};
  const int counts[] = {14, 1, 2};
  for (int s = 0; s < 3; ++s) {
    // Covers both reads below, the empty line at i and the heading at i + 1.
    ASSERT_LT(i + 1, lines.size());
    EXPECT_EQ(lines[i], "");
    EXPECT_EQ(lines[i + 1], headers[s]);
    i += 2;
    CheckSection(lines, i, 20, 15, entries);
    EXPECT_EQ(entries, counts[s]) << headers[s];
  }
  // Nothing may follow the last section.
  EXPECT_EQ(i, lines.size());
}

TEST(Usage, NamesTheBuiltInEndpoints) {
  const auto lines = Lines(kUsage);
  ASSERT_EQ(lines.size(), 107u);
  // 31 and 19 are the description columns 32 and 20 counted from 0.
  EXPECT_EQ(lines[3].substr(31), "Save an API key from " + std::string(endpoints::kSiteHost) +
                                     "/app/settings/keys");
  EXPECT_EQ(lines.back().substr(19), "point at a different control plane (default " +
                                         std::string(endpoints::kDefaultAPI) + ")");
}

}  // namespace
}  // namespace zorvan::cmd
