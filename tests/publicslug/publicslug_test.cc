#include "publicslug/publicslug.h"

#include <gtest/gtest.h>

#include "support/status.h"

namespace publicslug {
namespace {

constexpr ID kCounting = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr std::string_view kCountingText = "AAECAwQFBgcICQoL";

TEST(DecodeWithPrefix, DecodesEveryPrefixInUse) {
  for (std::string_view prefix : {"a_", "t_", "tu_", "tc_", "i_"}) {
    SCOPED_TRACE(prefix);
    auto id = DecodeWithPrefix(prefix, std::string(prefix) + std::string(kCountingText));
    ASSERT_OK(id);
    EXPECT_EQ(*id, kCounting);
  }
  auto url_safe = DecodeWithPrefix("t_", "t_-_-_-_-_-_-_-_-_");
  ASSERT_TRUE(url_safe.ok());
  EXPECT_EQ((*url_safe)[0], 0xfb);
}

constexpr std::string_view kBadPrefixes[] = {"", "_", "a", "A_", "T_", "t1_", "t-_", "a_b", "\xc3\xa9_"};

TEST(DecodeWithPrefix, RefusesMalformedPrefixes) {
  for (std::string_view prefix : kBadPrefixes) {
    SCOPED_TRACE(prefix);
    auto id = DecodeWithPrefix(prefix, std::string(prefix) + std::string(kCountingText));
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().message(), "invalid public slug prefix");
  }
}

constexpr std::string_view kBadTaskSlugs[] = {
    "t_AAECAwQFBgcICQo",     // 15 characters
    "t_AAECAwQFBgcICQoLM",   // 17 characters
    "t_AAECAwQFBgcIC+oL",    // "+" of the standard alphabet
    "t_AAECAwQFBgcIC/oL",    // "/" of the standard alphabet
    "t_AAECAwQFBgcICQo=",    // padding
    "t_AAECAwQFBgcI CQo",    // space
    "a_AAECAwQFBgcICQoL",    // another prefix
    "tuAAECAwQFBgcICQoL",    // prefix without its "_"
    "T_AAECAwQFBgcICQoL",    // prefix in capitals
    "",
};

TEST(DecodeWithPrefix, RefusesMalformedSlugs) {
  for (std::string_view slug : kBadTaskSlugs) {
    SCOPED_TRACE(slug);
    auto id = DecodeWithPrefix("t_", slug);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().message(), "invalid public slug");
  }
}

TEST(Decode, ArtifactSlugsOnly) {
  auto id = Decode("a_AAECAwQFBgcICQoL");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, kCounting);
  for (std::string_view slug : {"t_AAECAwQFBgcICQoL", "a_AAECAwQFBgcICQo", "a_AAECAwQFBgcICQo!"}) {
    SCOPED_TRACE(slug);
    auto bad = Decode(slug);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "invalid Voraveva slug");
  }
}

TEST(DecodeWithPrefix, CoreTakesThePrefixAsGiven) {
  auto id = decodeWithPrefix("X-", "X-AAECAwQFBgcICQoL", "bad id");
  ASSERT_TRUE(id.ok());
  auto bad = decodeWithPrefix("X-", "X-AAECAwQFBgcICQo", "bad id");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "bad id");
}

}  // namespace
}  // namespace publicslug
