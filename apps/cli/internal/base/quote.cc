/*
 * Turns bytes into a readable quoted string one decoded character at a time: invalid bytes are
 * handled first, then the short escapes, then printable text, and what remains becomes a numeric
 * escape.
 */
#include "base/quote.h"

#include <cstdio>

#include "base/utf8.h"

namespace zorvan::base {

namespace {

void Hex(std::string& out, const char* fmt, unsigned v) {
  // Room for the longest escape, \U plus eight digits, and the terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, fmt, v);
  out += buf;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    std::string_view raw = s.substr(i, r.size);
    i += r.size;
    if (!r.valid) {
      // Only one byte is written, so an invalid decode has to advance by one; the cast keeps 0xff
      // from printing as ffffffff.
      Hex(out, "\\x%02x", static_cast<unsigned char>(raw[0]));
      continue;
    }
    const char32_t c = r.value;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrint(c)) {
      out.append(raw);
    } else if (c < ' ' || c == 0x7f) {
      Hex(out, "\\x%02x", static_cast<unsigned>(c));
    } else if (c < 0x10000) {
      Hex(out, "\\u%04x", static_cast<unsigned>(c));
    } else {
      Hex(out, "\\U%08x", static_cast<unsigned>(c));
    }
  }
  out += '"';
  return out;
}

}  // namespace zorvan::base
