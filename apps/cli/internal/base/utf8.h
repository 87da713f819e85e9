// UTF-8 text helpers. Invalid bytes are never an error here: each one reads
// as U+FFFD of size 1, so every byte of a text belongs to exactly one rune.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvan::base {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Rune {
  char32_t value = kRuneError;  // U+FFFD for an invalid byte
  size_t size = 0;              // bytes taken: 1 to 4; 0 only at the end
  bool valid = false;           // false for an invalid byte (value U+FFFD, size 1)
};

// The rune that starts at s[pos]. Overlong forms, surrogates and values above
// U+10FFFF are invalid.
Rune DecodeRune(std::string_view s, size_t pos = 0);

// Appends the UTF-8 form of `r`; a surrogate or out-of-range value appends U+FFFD.
void AppendRune(std::string& out, char32_t r);
std::string EncodeRune(char32_t r);

bool ValidUTF8(std::string_view s);

// Runes in s, an invalid byte counting as one (so a width in characters).
size_t RuneCount(std::string_view s);

// `s` with every invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// C0 controls, DEL and C1 controls (U+0080 to U+009F).
bool IsControl(char32_t r);

// Letters, marks, numbers, punctuation, symbols and the ASCII space: what
// Go's unicode.IsPrint accepts.
bool IsPrint(char32_t r);

// White space: the ASCII blanks \t \n \v \f \r and space, U+0085, U+00A0
// and the Unicode space separators.
bool IsSpace(char32_t r);

// `s` without leading and trailing white space (IsSpace).
std::string_view TrimSpace(std::string_view s);

// Simple case mapping rune by rune (no locale, no length changes); invalid
// bytes are kept as they are.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Simple Unicode case folding rune by rune (no locale, no length changes):
// "ΟΔΥΣΣΕΥΣ" and "οδυσσευς" fold alike, final sigma included. Invalid bytes
// are kept as they are.
std::string FoldCase(std::string_view s);
// Whether `a` and `b` are equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);

// The first `n` runes of s (all of s when it has fewer).
std::string_view PrefixRunes(std::string_view s, size_t n);

// An id as lists, messages and notifications show it: its first 8 characters.
// Characters, not bytes: a cut by bytes could end inside a multi-byte
// character of a non-ASCII id and leave broken UTF-8 behind. An invalid byte
// counts as one character.
inline constexpr size_t kShortIDRunes = 8;
inline std::string_view ShortID(std::string_view id) { return PrefixRunes(id, kShortIDRunes); }

}  // namespace zorvan::base
