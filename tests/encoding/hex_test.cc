#include "encoding/hex.h"

#include <gtest/gtest.h>

namespace encoding {
namespace {

TEST(Hex, EncodesLowerCase) {
  EXPECT_EQ(HexEncode(Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
  EXPECT_EQ(HexEncode(""), "");
}

TEST(Hex, DecodeTable) {
  struct Case {
    std::string_view text;
    bool ok;
    Bytes bytes;
  };
  const Case cases[] = {
      {"", true, {}},
      {"00ff10", true, {0x00, 0xff, 0x10}},
      {"ABcd", true, {0xab, 0xcd}},
      {"abc", false, {}},   // odd length
      {"0g", false, {}},    // not a digit
      {"+1", false, {}},    // sign
      {" 01", false, {}},   // white space
      {"01\n", false, {}},  // line break
      {"0x01", false, {}},  // prefix
  };
  for (const Case& c : cases) {
    auto decoded = HexDecode(c.text);
    ASSERT_EQ(decoded.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*decoded, c.bytes) << c.text;
    } else {
      EXPECT_TRUE(decoded.error().Is(kInvalidHex)) << c.text;
    }
  }
}

TEST(Hex, IsLowerHex) {
  EXPECT_TRUE(IsLowerHex("0123456789abcdef"));
  EXPECT_FALSE(IsLowerHex(""));
  EXPECT_FALSE(IsLowerHex("ABCDEF"));
  EXPECT_FALSE(IsLowerHex("abcg"));
}

}  // namespace
}  // namespace encoding
