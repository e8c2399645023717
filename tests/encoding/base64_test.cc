#include "encoding/base64.h"

#include <gtest/gtest.h>

#include "support/status.h"

namespace encoding {
namespace {

constexpr auto kStd = Base64Variant::kStandard;
constexpr auto kRawStd = Base64Variant::kStandardUnpadded;
constexpr auto kURL = Base64Variant::kURLSafe;
constexpr auto kRawURL = Base64Variant::kURLSafeUnpadded;

TEST(Base64, EncodesRfc4648VectorsInEveryVariant) {
  struct Case {
    std::string_view input;
    std::string_view padded;
    std::string_view unpadded;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const Case& c : cases) {
    for (auto variant : {kStd, kURL}) {
      EXPECT_EQ(Base64Encode(c.input, variant), c.padded);
      auto decoded = Base64Decode(c.padded, variant);
      ASSERT_OK(decoded) << c.padded;
      EXPECT_EQ(ToString(*decoded), c.input);
    }
    for (auto variant : {kRawStd, kRawURL}) {
      EXPECT_EQ(Base64Encode(c.input, variant), c.unpadded);
      auto decoded = Base64Decode(c.unpadded, variant);
      ASSERT_OK(decoded) << c.unpadded;
      EXPECT_EQ(ToString(*decoded), c.input);
    }
  }
}

TEST(Base64, AlphabetsDifferInTheLastTwoCharacters) {
  const Bytes bytes{0xfb, 0xff, 0xbf};
  EXPECT_EQ(Base64Encode(bytes, kStd), "+/+/");
  EXPECT_EQ(Base64Encode(bytes, kURL), "-_-_");
  EXPECT_FALSE(Base64Decode("+/+/", kURL).ok());
  EXPECT_FALSE(Base64Decode("-_-_", kStd).ok());
}

TEST(Base64, RefusesEverySpellingButTheCanonicalOne) {
  struct Case {
    std::string_view text;
    Base64Variant variant;
    std::string_view why;
  };
  const Case cases[] = {
      {"Zg", kStd, "padding missing"},
      {"Zg=", kStd, "padding short"},
      {"Zg===", kStd, "padding long"},
      {"Zm9v====", kStd, "padding after a full group"},
      {"Zg=a", kStd, "padding inside"},
      {"====", kStd, "padding only"},
      {"Zh==", kStd, "non-zero unused bits, one byte"},
      {"Zm9=", kStd, "non-zero unused bits, two bytes"},
      {"Zg==", kRawURL, "padding in the unpadded variant"},
      {"Zm8=", kRawStd, "padding in the unpadded variant"},
      {"Zh", kRawURL, "non-zero unused bits, unpadded"},
      {"Zm9", kRawURL, "non-zero unused bits, unpadded two bytes"},
      {"Z", kRawURL, "a length that no byte count gives"},
      {"Zm9vY", kRawURL, "a length that no byte count gives"},
      {"Zm9v Yg", kRawURL, "space"},
      {"Zm9v\nYg", kRawURL, "line break"},
      {"Zm9vYg\r\n", kRawURL, "trailing line break"},
      {"Zm9v+g", kRawURL, "standard character in the URL-safe alphabet"},
      {"Zm9v_g", kRawStd, "URL-safe character in the standard alphabet"},
      {"Zm9v\xc3\xa9", kRawURL, "non-ASCII"},
      {std::string_view("Zm9v\0g", 6), kRawURL, "NUL"},
  };
  for (const Case& c : cases) {
    auto decoded = Base64Decode(c.text, c.variant);
    ASSERT_FALSE(decoded.ok()) << c.why;
    EXPECT_TRUE(decoded.error().Is(kInvalidBase64)) << c.why;
  }
}

TEST(Base64, URLSafeTokenOf32BytesIs43Characters) {
  Bytes token(32);
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(i * 7 + 3);
  std::string text = Base64Encode(token, kRawURL);
  ASSERT_EQ(text.size(), 43u);
  auto decoded = Base64Decode(text, kRawURL);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, token);

  // The last character carries two unused bits: only a quarter of the alphabet ends a token.
  int accepted = 0;
  for (char last : std::string_view(
           "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")) {
    text.back() = last;
    if (Base64Decode(text, kRawURL).ok()) ++accepted;
  }
  EXPECT_EQ(accepted, 16);
}

TEST(Base64, StandardKeyOf32BytesIs44Characters) {
  Bytes key(32, 0xff);
  std::string text = Base64Encode(key, kStd);
  EXPECT_EQ(text, "//////////////////////////////////////////8=");
  auto decoded = Base64Decode(text, kStd);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, key);
  EXPECT_FALSE(Base64Decode("//////////////////////////////////////////9=", kStd).ok());
}

}  // namespace
}  // namespace encoding
