// A tab-aligned column writer with the semantics of Go's text/tabwriter,
// taking each line's cells as separate values.
//
// Every cell of a line but the last belongs to a column. A column's width is
// taken over each run of consecutive lines that have a cell in that column
// (a line with fewer cells ends the run), as the widest of those cells plus
// the padding; cells are padded with blanks to that width, and the last cell
// of each line is written as it is. Widths count characters (runes), not
// bytes.
//
// Any control character inside a cell (C0, DEL, C1), the line and paragraph
// separators (U+2028, U+2029), the bidirectional controls (U+202A-U+202E,
// U+2066-U+2069) and every invalid UTF-8 byte are shown as U+FFFD, so cell
// text can neither break the columns, drive the terminal, nor make a line
// read differently from what it holds.
//
//   TabWriter tw;                        // padding 2, like Go's (0, 0, 2, ' ', 0)
//   tw.Row({"INSTANCE", "NAME", "STATE"});
//   tw.Row({id, name, state});
//   TRY(tw.Flush(stdout));
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorvan::base {

class TabWriter {
 public:
  struct Options {
    int min_width = 0;    // the least width of a column, padding included
    int padding = 2;      // added to the widest cell of a column
    char pad_char = ' ';
    // Pad on the left of each cell instead of the right. As in Go, the last
    // cell of a line stays unpadded: end a row with an empty cell to align
    // its last value too.
    bool align_right = false;
  };

  TabWriter() = default;
  explicit TabWriter(Options opts) : opts_(opts) {}

  // Adds one line made of `cells` (no cell: an empty line).
  void Row(std::vector<std::string> cells);
  void Row(std::initializer_list<std::string_view> cells);

  // The formatted text of every line so far, each ending in a line feed;
  // the writer is then empty again.
  std::string Take();

  // Writes Take() to `out` and flushes it; a failed write is the error.
  Status Flush(std::FILE* out);

 private:
  struct Cell {
    std::string text;  // already made safe
    size_t width = 0;  // in runes
  };
  void Format(std::string& out, size_t line0, size_t line1, std::vector<size_t>& widths) const;
  void WriteLines(std::string& out, size_t line0, size_t line1, const std::vector<size_t>& widths) const;

  Options opts_;
  std::vector<std::vector<Cell>> lines_;
};

// A cell's text as the writer shows it: controls, separators, bidirectional
// controls and invalid bytes as U+FFFD.
// Also the guard for outside text (the control plane's) in a free line.
std::string SafeCell(std::string_view text);

// Text of several lines as a terminal may be shown it: SafeCell's rule, but
// line feeds and tabs kept.
std::string SafeLines(std::string_view text);

}  // namespace zorvan::base
