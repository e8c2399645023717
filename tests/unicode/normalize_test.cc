#include <gtest/gtest.h>

#include "support/status.h"
#include "unicode/unicode.h"

namespace unicode {
namespace {

TEST(NFC, ComposesReordersAndKeepsExclusions) {
  struct Case {
    std::string_view input;
    std::string_view nfc;
    std::string_view why;
  };
  const Case cases[] = {
      {"", "", "empty"},
      {"e\xcc\x81", "\xc3\xa9", "e + U+0301 composes to U+00E9"},
      {"\xc3\xa9", "\xc3\xa9", "already composed"},
      {"\xe2\x84\xab", "\xc3\x85", "singleton U+212B becomes U+00C5"},
      {"\xe1\x84\x80\xe1\x85\xa1", "\xea\xb0\x80", "Hangul jamo compose to U+AC00"},
      {"q\xcc\x87\xcc\xa3", "q\xcc\xa3\xcc\x87", "marks put in canonical order"},
      {"\xe0\xa5\x98", "\xe0\xa4\x95\xe0\xa4\xbc", "composition exclusion U+0958 stays decomposed"},
      {"\xef\xac\x81", "\xef\xac\x81", "compatibility ligature untouched"},
      {std::string_view("a\0e\xcc\x81", 5), std::string_view("a\0\xc3\xa9", 4), "NUL inside"},
      {"\xf3\xb0\x80\x80", "\xf3\xb0\x80\x80", "private use"},
  };
  for (const Case& c : cases) {
    auto nfc = ToNFC(c.input);
    ASSERT_OK(nfc) << c.why;
    EXPECT_EQ(*nfc, c.nfc) << c.why;
    EXPECT_EQ(IsNFC(c.input), c.input == c.nfc) << c.why;
    EXPECT_TRUE(IsNFC(*nfc)) << c.why;
  }
}

TEST(NFC, RefusesInvalidUTF8) {
  auto nfc = ToNFC("e\xcc");
  ASSERT_FALSE(nfc.ok());
  EXPECT_TRUE(nfc.error().Is(kInvalidUTF8));
  EXPECT_FALSE(IsNFC("e\xcc"));
}

}  // namespace
}  // namespace unicode
