/*
 * Decodes, encodes, classifies and maps UTF-8 text one rune at a time. The loops advance by the
 * size DecodeRune returns, which is at least 1 inside the text, so they end on any input. Mapped
 * or repaired text is built in a new string, while TrimSpace and PrefixRunes return views into the
 * caller's bytes, which must outlive them. Character categories and case mappings come from ICU's
 * per-code-point functions.
 */
#include "base/utf8.h"

#include <unicode/uchar.h>

namespace zorvan::base {

Rune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0, false};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const size_t n = s.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  const Rune bad{kRuneError, 1, false};
  // The bounds test comes first, so a sequence cut off by the end of s fails instead of reading
  // past it.
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // C0 and C1 are left out, as they could only start overlong forms of values below 0x80. C3 97
  // gives (3 << 6) | 0x17 = 0xD7.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return bad;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return bad;
    char32_t r = ((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    // E0 80 AF passes the continuation checks but gives 0x2F, an overlong form. Refusing takes one
    // byte only, so 80 and AF are decoded next and each counts as invalid too.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return bad;
    return {r, 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return bad;
    char32_t r = ((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    // The lead byte alone does not bound the value: F4 90 80 80 gives 0x110000.
    if (r < 0x10000 || r > kMaxRune) return bad;
    return {r, 4, true};
  }
  return bad;
}

void AppendRune(std::string& out, char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string EncodeRune(char32_t r) {
  std::string s;
  AppendRune(s, r);
  return s;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) i += DecodeRune(s, i).size;
  return count;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.size));
    } else {
      AppendRune(out, kRuneError);
    }
    i += r.size;
  }
  return out;
}

bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

bool IsPrint(char32_t r) {
  // ICU files the ASCII space under space separators, which the switch refuses, so it is let
  // through here; U+00A0 is not.
  if (r == ' ') return true;
  if (r > kMaxRune) return false;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER:
    case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION: case U_START_PUNCTUATION: case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION: case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
    default:
      break;
  }
  if (r < 0x100 || r > kMaxRune) return false;
  // The line and paragraph separators have categories of their own, so the space separator test
  // misses them.
  return u_charType(static_cast<UChar32>(r)) == U_SPACE_SEPARATOR ||
         r == 0x2028 || r == 0x2029;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Rune r = DecodeRune(s, start);
    if (!r.valid || !IsSpace(r.value)) break;
    start += r.size;
  }
  // end moves only past runes that are not white space, so trailing blanks stay outside. Text of
  // blanks alone leaves end at start and gives an empty view.
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    Rune r = DecodeRune(s, i);
    i += r.size;
    if (!r.valid || !IsSpace(r.value)) end = i;
  }
  return s.substr(start, end - start);
}

namespace {
template <class F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.valid) {
      AppendRune(out, static_cast<char32_t>(f(static_cast<UChar32>(r.value))));
    } else {
      // The raw byte is kept, as AppendRune would turn it into U+FFFD; EqualFold relies on this to
      // tell FF from FE.
      out += s[i];
    }
    i += r.size;
  }
  return out;
}
}  // namespace

std::string ToLower(std::string_view s) { return MapRunes(s, u_tolower); }
std::string ToUpper(std::string_view s) { return MapRunes(s, u_toupper); }

std::string FoldCase(std::string_view s) {
  return MapRunes(s, [](UChar32 c) { return u_foldCase(c, U_FOLD_CASE_DEFAULT); });
}

bool EqualFold(std::string_view a, std::string_view b) { return FoldCase(a) == FoldCase(b); }

std::string_view PrefixRunes(std::string_view s, size_t n) {
  size_t i = 0;
  // When n exceeds the rune count the loop stops at the end of s, so i stays a valid length for
  // substr.
  for (size_t k = 0; k < n && i < s.size(); ++k) i += DecodeRune(s, i).size;
  return s.substr(0, i);
}

}  // namespace zorvan::base
