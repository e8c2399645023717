#include <gtest/gtest.h>

#include "unicode/unicode.h"

namespace unicode {
namespace {

struct MappingCase {
  std::string_view input;
  std::string_view full_fold;
  std::string_view simple_fold;
  std::string_view upper;
  std::string_view lower;
  std::string_view why;
};

const MappingCase kMappings[] = {
    {"ABC xyz 123", "abc xyz 123", "abc xyz 123", "ABC XYZ 123", "abc xyz 123", "ASCII"},
    {"Stra\xc3\x9f" "e", "strasse", "stra\xc3\x9f" "e", "STRASSE", "stra\xc3\x9f" "e", "sharp s"},
    {"\xe1\xba\x9e", "ss", "\xc3\x9f", "\xe1\xba\x9e", "\xc3\x9f", "capital sharp s"},
    {"\xc4\xb0", "i\xcc\x87", "\xc4\xb0", "\xc4\xb0", "i", "capital I with dot: not Turkic"},
    {"\xc4\xb1", "\xc4\xb1", "\xc4\xb1", "I", "\xc4\xb1", "dotless i"},
    {"\xce\xa3\xcf\x83\xcf\x82", "\xcf\x83\xcf\x83\xcf\x83", "\xcf\x83\xcf\x83\xcf\x83",
     "\xce\xa3\xce\xa3\xce\xa3", "\xcf\x83\xcf\x83\xcf\x82", "sigma and final sigma"},
    {"\xef\xac\x81", "fi", "\xef\xac\x81", "FI", "\xef\xac\x81", "fi ligature"},
    {"\xe2\x84\xaa", "k", "k", "\xe2\x84\xaa", "k", "Kelvin sign"},
    {"\xc7\x85", "\xc7\x86", "\xc7\x86", "\xc7\x84", "\xc7\x86", "title-case digraph"},
    {"\xe1\xbe\x88", "\xe1\xbc\x80\xce\xb9", "\xe1\xbe\x80", "\xe1\xbc\x88\xce\x99", "\xe1\xbe\x80",
     "Greek capital with prosgegrammeni"},
    {"\xc5\x89", "\xca\xbcn", "\xc5\x89", "\xca\xbcN", "\xc5\x89", "n preceded by apostrophe"},
    {"\xea\xad\xb0", "\xe1\x8e\xa0", "\xe1\x8e\xa0", "\xe1\x8e\xa0", "\xea\xad\xb0", "Cherokee folds to upper"},
    {"\xe4\xb8\xad\xf3\xb0\x80\x80", "\xe4\xb8\xad\xf3\xb0\x80\x80", "\xe4\xb8\xad\xf3\xb0\x80\x80",
     "\xe4\xb8\xad\xf3\xb0\x80\x80", "\xe4\xb8\xad\xf3\xb0\x80\x80", "caseless"},
};

TEST(Casing, MappingTable) {
  for (const MappingCase& c : kMappings) {
    EXPECT_EQ(FullCaseFold(c.input).value(), c.full_fold) << c.why;
    EXPECT_EQ(SimpleCaseFold(c.input).value(), c.simple_fold) << c.why;
    EXPECT_EQ(ToUpper(c.input).value(), c.upper) << c.why;
    EXPECT_EQ(ToLower(c.input).value(), c.lower) << c.why;
  }
}

TEST(Casing, FullFoldingMakesPathsThatDifferOnlyInCaseCollide) {
  EXPECT_EQ(FullCaseFold("Stra\xc3\x9f" "e.txt").value(), FullCaseFold("STRASSE.TXT").value());
  EXPECT_EQ(FullCaseFold("Readme.md").value(), FullCaseFold("README.md").value());
  EXPECT_NE(FullCaseFold("\xc3\xa9").value(), FullCaseFold("e\xcc\x81").value());  // not normalized
}

TEST(Casing, RefusesInvalidUTF8) {
  for (auto result : {FullCaseFold("\xff"), SimpleCaseFold("\xff"), ToUpper("\xff"), ToLower("\xff")}) {
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().Is(kInvalidUTF8));
  }
}

// The ASCII rules of schemes, media types and typed answers: only A-Z change, and bytes that are
// not UTF-8 pass through.
TEST(Casing, ASCIIRulesTouchOnlyASCIILetters) {
  EXPECT_EQ(ToLowerASCII("HTTPS Yes @[`{ 09"), "https yes @[`{ 09");
  EXPECT_EQ(ToLowerASCII("\xc3\x89T\xff"), "\xc3\x89t\xff");
  EXPECT_EQ(ToLowerASCII("\xe2\x84\xaa"), "\xe2\x84\xaa");  // the Kelvin sign is no ASCII K
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFoldASCII("\xc3\x89", "\xc3\xa9"));
  EXPECT_FALSE(EqualFoldASCII("http", "https"));
}

TEST(Casing, CanonicalFoldRuneIsTheSmallestOfTheOrbit) {
  struct Case {
    char32_t input;
    char32_t canonical;
  };
  const Case cases[] = {
      {U'a', U'A'},     {U'A', U'A'},       {U'k', U'K'},       {0x212A, U'K'},
      {U's', U'S'},     {0x017F, U'S'},     {0x03C2, 0x03A3},   {0x03C3, 0x03A3},
      {0x00DF, 0x00DF}, {0x1E9E, 0x00DF},   {0x0130, 0x0130},   {0x0131, 0x0131},
      {0x01C6, 0x01C4}, {0x03B9, 0x0345},   {0xAB70, 0x13A0},   {U'1', U'1'},
      {U'\\', U'\\'},   {0x4E2D, 0x4E2D},   {0x110000, 0x110000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(CanonicalFoldRune(c.input)),
              static_cast<std::uint32_t>(c.canonical))
        << std::hex << static_cast<std::uint32_t>(c.input);
  }
}

}  // namespace
}  // namespace unicode
