/*
 * Checks how doubles become text and how JSON number literals are read, compared and classified
 * without losing digits. FormatDouble's output is read back through LiteralToDouble, which ties
 * the two together. The other tests hand literals over as text, many of them in tables that pair
 * accepted forms with refused ones. Several lie beyond the precision or range of a double, so code
 * that went through a double would fail on them.
 */
#include "jsonio/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace jsonio {
namespace {

TEST(FormatDouble, ShortestRoundTripDigits) {
  struct Case {
    double value;
    const char* text;
  };
  // The cases sit on both sides of the change in notation: 1e-6 and 1e20 are written out in full,
  // while 1e-7 and 1e21 take an exponent.
  const Case cases[] = {
      {1e8, "100000000"},
      {0.1, "0.1"},
      {3.0, "3"},
      {0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {123456789.125, "123456789.125"},
      {9007199254740993.0, "9007199254740992"},  // the nearest double of 2^53 + 1
      {1e20, "100000000000000000000"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<std::string> text = FormatDouble(c.value);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
    // Zero and minus zero compare equal here, so the sign of -0.0 is held by the text check above.
    EXPECT_EQ(LiteralToDouble(*text), c.value);
  }
  // JSON has no literal for NaN or infinity, so there is no text to return.
  EXPECT_FALSE(FormatDouble(NAN).has_value());
  EXPECT_FALSE(FormatDouble(-INFINITY).has_value());
}

TEST(Literals, IntegersRefuseFractionsExponentsAndOverflow) {
  // This is 2^53 + 1, which a double cannot hold, so the digits must be read as an integer.
  EXPECT_EQ(LiteralToInt64("9007199254740993"), 9007199254740993);
  EXPECT_EQ(LiteralToInt64("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(LiteralToInt64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(LiteralToInt64("-0"), 0);
  // The first two are one past either end of the range. "5.0" and "5e0" have whole values but are
  // still refused, because the form decides.
  for (const char* bad : {"9223372036854775808", "-9223372036854775809", "5.0", "5e0", "1E2", "\"5\"", "05", "",
                          "+5", " 5"}) {
    EXPECT_FALSE(LiteralToInt64(bad).has_value()) << bad;
  }
  EXPECT_EQ(LiteralToUint64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  // Minus zero is in range for the unsigned reader, though "-1" below is not.
  EXPECT_EQ(LiteralToUint64("-0"), 0u);
  EXPECT_FALSE(LiteralToUint64("18446744073709551616").has_value());
  EXPECT_FALSE(LiteralToUint64("-1").has_value());
}

TEST(Literals, Doubles) {
  EXPECT_EQ(LiteralToDouble("0.1"), 0.1);
  EXPECT_EQ(LiteralToDouble("1E+2"), 100.0);
  EXPECT_EQ(LiteralToDouble("9007199254740993"), 9007199254740992.0);
  EXPECT_FALSE(LiteralToDouble("1e400").has_value());
  // The exponent alone would fit, but the value is about -1.2e310, so the range check has to
  // consider digits and exponent together. Too large is refused, while too small becomes zero.
  EXPECT_FALSE(LiteralToDouble("-123456789e302").has_value());
  EXPECT_EQ(LiteralToDouble("1e-400"), 0.0);
  std::optional<double> negative_tiny = LiteralToDouble("-0.0000001e-400");
  ASSERT_TRUE(negative_tiny.has_value());
  // A plain comparison cannot tell -0.0 from 0.0, so the sign is tested by itself.
  EXPECT_TRUE(std::signbit(*negative_tiny));
  EXPECT_FALSE(LiteralToDouble("1.").has_value());
}

TEST(Literals, Grammar) {
  for (const char* good : {"0", "-0", "1", "10", "1.5", "-1.05e+10", "1E5", "0e0"}) {
    EXPECT_TRUE(IsNumberLiteral(good)) << good;
  }
  for (const char* bad : {"", "-", "01", "1.", ".1", "1e", "1e+", "+1", "0x10", "1 ", "NaN", "Infinity", "1.5.5"}) {
    EXPECT_FALSE(IsNumberLiteral(bad)) << bad;
  }
}

TEST(Literals, ExactOrder) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // The comparison is exact: "1e400" and "1e401" differ although both overflow a double. The
  // longest exponents do not fit in 64 bits, and 10e99999999999999999998 must still equal
  // 1e99999999999999999999 once the extra digit is carried over.
  const Case cases[] = {
      {"1", "1.0", 0},
      {"10e-1", "1", 0},
      {"0", "-0", 0},
      {"0e5", "-0.0e-3", 0},
      {"1.5", "15e-1", 0},
      {"120", "1.2E2", 0},
      {"0.001", "1e-3", 0},
      {"0.99999999999999999999", "1", -1},
      {"1.00000000000000000001", "1", 1},
      {"9007199254740993", "9007199254740992", 1},
      {"1e400", "1.7976931348623157e308", 1},
      {"-1e400", "-1.7976931348623157e308", -1},
      {"1e-400", "0", 1},
      {"-1e-400", "0", -1},
      {"1e400", "1e401", -1},
      {"1e99999999999999999999", "1e99999999999999999998", 1},
      {"10e99999999999999999998", "1e99999999999999999999", 0},
      {"1e-99999999999999999999", "1e-99999999999999999998", -1},
      {"-5", "3", -1},
      {"123", "1234", -1},
      {"0.5", "0.45", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareLiterals(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, so each row tests both directions, and the result
    // has to be exactly -1, 0 or 1.
    EXPECT_EQ(CompareLiterals(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
}

TEST(Literals, WholeNumbers) {
  // The value decides here, not the form: 1.5e1 is 15 and 12300e-2 is 123, while 1234e-3 below is
  // 1.234. Text that is no number, such as "x", counts as not whole.
  for (const char* whole : {"0", "-0", "2", "2.0", "1e400", "1.5e1", "12300e-2", "-7.000"}) {
    EXPECT_TRUE(IsWholeLiteral(whole)) << whole;
  }
  for (const char* fraction : {"0.5", "0.99999999999999999999", "1.00000000000000000001", "1e-400", "1234e-3", "x"}) {
    EXPECT_FALSE(IsWholeLiteral(fraction)) << fraction;
  }
}

}  // namespace
}  // namespace jsonio
