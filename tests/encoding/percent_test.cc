#include "encoding/percent.h"

#include <gtest/gtest.h>

namespace encoding {
namespace {

TEST(Percent, KeepsOnlyUnreservedCharacters) {
  struct Case {
    std::string_view input;
    std::string_view query;
    std::string_view segment;
  };
  const Case cases[] = {
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
      {"a b", "a+b", "a%20b"},
      {"a+b", "a%2Bb", "a%2Bb"},
      {"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d"},
      {"k=v&x;y", "k%3Dv%26x%3By", "k%3Dv%26x%3By"},
      {"%41", "%2541", "%2541"},
      {":@$!*'(),", "%3A%40%24%21%2A%27%28%29%2C", "%3A%40%24%21%2A%27%28%29%2C"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},
      {std::string_view("\0\x7f", 2), "%00%7F", "%00%7F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryEscape(c.input), c.query) << c.input;
    EXPECT_EQ(PathSegmentEscape(c.input), c.segment) << c.input;
  }
}

TEST(Percent, FormEncodeOrdersByKeyAndKeepsRepeatedKeysInOrder) {
  EXPECT_EQ(FormEncode({}), "");
  EXPECT_EQ(FormEncode({{"team_id", "x"}, {"limit", "50"}, {"cursor", "a b/c"}}),
            "cursor=a+b%2Fc&limit=50&team_id=x");
  EXPECT_EQ(FormEncode({{"b", "2"}, {"a", "1"}, {"b", "1"}}), "a=1&b=2&b=1");
  EXPECT_EQ(FormEncode({{"Z", ""}, {"a", ""}}), "Z=&a=");
}

}  // namespace
}  // namespace encoding
