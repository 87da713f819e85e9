#include "base/tabwriter.h"

#include <cerrno>
#include <cstring>

#include "base/output.h"
#include "base/utf8.h"

namespace zorvan::base {

namespace {

// Characters that change how a line reads without being control characters:
// the line and paragraph separators, which some terminals and most pasted-into
// programs take as a line break, and the bidirectional embeddings, overrides
// and isolates, which can reorder what is shown. Right-to-left letters
// themselves are plain text and pass.
bool MovesText(char32_t r) {
  return r == 0x2028 || r == 0x2029 || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

std::string Safe(std::string_view text, bool keep_lines) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Rune r = DecodeRune(text, i);
    const bool kept = keep_lines && (r.value == '\n' || r.value == '\t');
    if (!r.valid || ((IsControl(r.value) || MovesText(r.value)) && !kept)) {
      AppendRune(out, kRuneError);
    } else {
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

}  // namespace

std::string SafeCell(std::string_view text) { return Safe(text, false); }

std::string SafeLines(std::string_view text) { return Safe(text, true); }

void TabWriter::Row(std::vector<std::string> cells) {
  std::vector<Cell> line;
  line.reserve(cells.empty() ? 1 : cells.size());
  for (auto& c : cells) {
    std::string safe = SafeCell(c);
    size_t w = RuneCount(safe);
    line.push_back({std::move(safe), w});
  }
  // A line always has at least one (possibly empty) cell.
  if (line.empty()) line.push_back({});
  lines_.push_back(std::move(line));
}

void TabWriter::Row(std::initializer_list<std::string_view> cells) {
  std::vector<std::string> v;
  v.reserve(cells.size());
  for (auto c : cells) v.emplace_back(c);
  Row(std::move(v));
}

// Column `widths.size()` over lines [line0, line1): every run of lines that
// have a cell in this column (one that is not their last) is a block with
// one width; the columns to its right are formatted within the block.
void TabWriter::Format(std::string& out, size_t line0, size_t line1,
                       std::vector<size_t>& widths) const {
  const size_t column = widths.size();
  for (size_t cur = line0; cur < line1; ++cur) {
    if (column + 1 >= lines_[cur].size()) continue;
    // A block begins: write the lines before it.
    WriteLines(out, line0, cur, widths);
    line0 = cur;
    size_t width = static_cast<size_t>(opts_.min_width);
    for (; cur < line1; ++cur) {
      const auto& line = lines_[cur];
      if (column + 1 >= line.size()) break;
      width = std::max(width, line[column].width + static_cast<size_t>(opts_.padding));
    }
    widths.push_back(width);
    Format(out, line0, cur, widths);
    widths.pop_back();
    line0 = cur;
    if (cur == line1) break;
  }
  WriteLines(out, line0, line1, widths);
}

void TabWriter::WriteLines(std::string& out, size_t line0, size_t line1,
                           const std::vector<size_t>& widths) const {
  for (size_t i = line0; i < line1; ++i) {
    const auto& line = lines_[i];
    for (size_t j = 0; j < line.size(); ++j) {
      const Cell& c = line[j];
      const bool padded = j < widths.size();
      const size_t pad = padded && widths[j] > c.width ? widths[j] - c.width : 0;
      if (opts_.align_right && !c.text.empty()) {
        out.append(pad, opts_.pad_char);
        out += c.text;
      } else {
        out += c.text;
        out.append(pad, opts_.pad_char);
      }
    }
    out += '\n';
  }
}

std::string TabWriter::Take() {
  std::string out;
  std::vector<size_t> widths;
  Format(out, 0, lines_.size(), widths);
  lines_.clear();
  return out;
}

Status TabWriter::Flush(std::FILE* out) {
  std::string text = Take();
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
    return Fail(WriteError(errno != 0 ? errno : EIO));
  }
  if (std::fflush(out) != 0) return Fail(WriteError(errno != 0 ? errno : EIO));
  return Ok();
}

}  // namespace zorvan::base
