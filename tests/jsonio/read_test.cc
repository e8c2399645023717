#include "jsonio/read.h"

#include <gtest/gtest.h>

#include "jsonio/write.h"

namespace jsonio {
namespace {

const ReadOptions kStrict{.max_bytes = 1 << 20};

TEST(Parse, RoundTripsKeyOrderAndLiterals) {
  auto v = Parse(R"( {"b":1.0,"a":[9007199254740993,-0,1e5],"c":null} )", kStrict);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(Write(*v, Escaping::kHtmlSafe), R"({"b":1.0,"a":[9007199254740993,-0,1e5],"c":null})");
}

}  // namespace
}  // namespace jsonio
