#include "base/utf8.h"

#include <gtest/gtest.h>

namespace zorvan::base {
namespace {

TEST(UTF8, DecodeAndCount) {
  struct Case {
    std::string_view in;
    size_t runes;
    bool valid;
  };
  const Case cases[] = {
      {"", 0, true},
      {"abc", 3, true},
      {"\xc3\x97", 1, true},
      {"\xe2\x80\x94x", 2, true},
      {"\xf0\x9f\x9a\x80", 1, true},
      {"\xff\xfe", 2, false},
      {"\xe2\x80", 2, false},        // a cut sequence: each byte one rune
      {"\xed\xa0\x80", 3, false},    // surrogate
      {"\xe0\x80\xaf", 3, false},    // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuneCount(c.in), c.runes) << c.in;
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << c.in;
  }
  Rune r = DecodeRune("\xe2\x80\x94");
  EXPECT_EQ(r.value, U'\u2014');
  EXPECT_EQ(r.size, 3u);
  EXPECT_TRUE(r.valid);
  r = DecodeRune("\xe2\x80");
  EXPECT_EQ(r.value, kRuneError);
  EXPECT_EQ(r.size, 1u);
  EXPECT_FALSE(r.valid);
}

TEST(UTF8, EncodeReplaceAndTrim) {
  EXPECT_EQ(EncodeRune(U'\u00d7'), "\xc3\x97");
  EXPECT_EQ(EncodeRune(0x1F680), "\xf0\x9f\x9a\x80");
  EXPECT_EQ(EncodeRune(0xD800), "\xef\xbf\xbd");
  EXPECT_EQ(EncodeRune(0x110000), "\xef\xbf\xbd");
  EXPECT_EQ(ToValidUTF8("a\xffz\xe2\x80"), "a\xef\xbf\xbdz\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(TrimSpace(" \t\xc2\xa0 3D \xe3\x80\x80\n"), "3D");
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  EXPECT_EQ(ToLower("OFF \xc3\x89t\xc3\xa9"), "off \xc3\xa9t\xc3\xa9");
  EXPECT_EQ(ToUpper("h100\xff"), "H100\xff");
  EXPECT_EQ(PrefixRunes("\xc3\x97\xc3\x97x", 2), "\xc3\x97\xc3\x97");
  EXPECT_EQ(PrefixRunes("ab", 8), "ab");
}

TEST(UTF8, ShortIDKeepsWholeCharacters) {
  struct Case {
    std::string_view id, want;
  };
  const Case cases[] = {
      {"3f2a9c1e-7b4d", "3f2a9c1e"},
      {"abc", "abc"},
      {"", ""},
      // Two-byte characters: 8 of them, 16 bytes, not 4 and a half.
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
      // Three- and four-byte characters mixed with ASCII.
      {"ab\xe6\x97\xa5\xe6\x9c\xac\xf0\x9f\x9a\x80xyz\xe6\x97\xa5", "ab\xe6\x97\xa5\xe6\x9c\xac\xf0\x9f\x9a\x80xyz"},
      // A character cut off at the end of the id is one invalid byte per byte.
      {"1234567\xe6\x97", "1234567\xe6"},
      // Invalid bytes count one each.
      {"\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xf7", "\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8"},
      {"\xc3\xa9\xff\xc3\xa9\xff\xc3\xa9\xff\xc3\xa9\xff\xc3\xa9", "\xc3\xa9\xff\xc3\xa9\xff\xc3\xa9\xff\xc3\xa9\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShortID(c.id), c.want) << c.id;
  }
}

TEST(UTF8, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Nightly Build", "nightly build", true},
      // Greek capitals against the lower-case form with its final sigma,
      // which lower-casing alone would not match.
      {"\xce\x9f\xce\x94\xce\xa5\xce\xa3\xce\xa3\xce\x95\xce\xa5\xce\xa3",
       "\xce\xbf\xce\xb4\xcf\x85\xcf\x83\xcf\x83\xce\xb5\xcf\x85\xcf\x82", true},
      {"\xe2\x84\xaa" "elvin", "kelvin", true},  // the Kelvin sign
      {"\xe1\xba\x9e", "\xc3\x9f", true},        // capital sharp s
      {"\xc3\x9f", "ss", false},                 // simple folding keeps lengths
      {"build", "builds", false},
      {"\xff", "\xfe", false},  // invalid bytes compare as bytes
      {"\xff" "A", "\xff" "a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_NE(ToLower("\xce\xa3"), "\xcf\x82");
}

TEST(UTF8, Classes) {
  EXPECT_TRUE(IsControl(0x00));
  EXPECT_TRUE(IsControl(0x1b));
  EXPECT_TRUE(IsControl(0x7f));
  EXPECT_TRUE(IsControl(0x9b));
  EXPECT_FALSE(IsControl(0xa0));
  EXPECT_FALSE(IsControl(' '));
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint(U'\u00d7'));
  EXPECT_FALSE(IsPrint(U'\u00a0'));
  EXPECT_FALSE(IsPrint(U'\u200b'));
  EXPECT_TRUE(IsSpace(U'\u2003'));
  EXPECT_FALSE(IsSpace(U'\u200b'));
}

}  // namespace
}  // namespace zorvan::base
