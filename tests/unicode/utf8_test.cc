#include <gtest/gtest.h>

#include "unicode/unicode.h"

namespace unicode {
namespace {

TEST(UTF8, ValidationTable) {
  struct Case {
    std::string_view text;
    bool valid;
    std::string_view why;
  };
  const Case cases[] = {
      {"", true, "empty"},
      {"plain ASCII", true, "ASCII"},
      {std::string_view("a\0b", 3), true, "NUL is a character"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true, "two, three and four bytes"},
      {"\xef\xbf\xbf", true, "noncharacter U+FFFF"},
      {"\xf4\x8f\xbf\xbf", true, "U+10FFFF"},
      {"\xc0\x80", false, "overlong NUL"},
      {"\xe0\x80\xaf", false, "overlong slash"},
      {"\xed\xa0\x80", false, "surrogate"},
      {"\xf4\x90\x80\x80", false, "above U+10FFFF"},
      {"\xe2\x82", false, "truncated"},
      {"\x80", false, "stray continuation byte"},
      {"a\xff", false, "byte never used in UTF-8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUTF8(c.text), c.valid) << c.why;
    auto decoded = DecodeUTF8(c.text);
    EXPECT_EQ(decoded.ok(), c.valid) << c.why;
    if (decoded.ok()) {
      EXPECT_EQ(EncodeUTF8(*decoded), c.text) << c.why;
    } else {
      EXPECT_TRUE(decoded.error().Is(kInvalidUTF8)) << c.why;
    }
  }
}

TEST(UTF8, DecodesCodePointsAndEncodesNonScalarsAsReplacement) {
  EXPECT_EQ(DecodeUTF8("a\xc3\xa9\xf0\x9f\x98\x80").value(), (std::u32string{U'a', 0xE9, 0x1F600}));
  EXPECT_EQ(EncodeUTF8(std::u32string{0xD800, 0x110000, U'x'}), "\xef\xbf\xbd\xef\xbf\xbdx");
}

// Decoding one character in place: readers that keep going past a bad byte rely on length 0.
TEST(UTF8, DecodeRuneReadsInPlaceAndMarksABadByte) {
  const std::string_view text = "a\xe2\x82\xac\xe2\x82z";
  EXPECT_EQ(DecodeRune(text, 0).code_point, U'a');
  EXPECT_EQ(DecodeRune(text, 1).code_point, 0x20AC);
  EXPECT_EQ(DecodeRune(text, 1).length, 3u);
  EXPECT_EQ(DecodeRune(text, 2).length, 0u) << "continuation byte";
  EXPECT_EQ(DecodeRune(text, 4).length, 0u) << "sequence cut short by the next character";
  EXPECT_EQ(DecodeRune(text, 4).code_point, kReplacementChar);
  std::string out;
  AppendUTF8(out, 0x1F600);
  AppendUTF8(out, 0xDC00);
  EXPECT_EQ(out, "\xf0\x9f\x98\x80\xef\xbf\xbd");
}

TEST(UTF8, ControlClassIsC0DeleteAndC1) {
  for (std::uint32_t c : {0x00u, 0x09u, 0x1Fu, 0x7Fu, 0x80u, 0x85u, 0x9Fu}) {
    EXPECT_TRUE(IsControl(c)) << c;
  }
  for (std::uint32_t c : {0x20u, 0x7Eu, 0xA0u, 0xADu, 0x200Bu, 0x2028u, 0xFEFFu, 0x110000u}) {
    EXPECT_FALSE(IsControl(c)) << c;
  }
}

}  // namespace
}  // namespace unicode
