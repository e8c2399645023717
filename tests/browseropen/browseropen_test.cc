#include <gtest/gtest.h>

#include "browseropen/browseropen.h"
#include "support/status.h"

namespace browseropen {
namespace {

struct Case {
  std::string_view raw;
  std::string_view want;  // empty: refused
};

constexpr Case kCases[] = {
    {"https://morvane.example.com/a/t_x?tab=1#top", "https://morvane.example.com/a/t_x?tab=1#top"},
    {"HTTP://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
    {"https://h/a b", "https://h/a%20b"},
    {"https://h/?", "https://h/?"},
    {"https://user@morvane.example.com/", ""},
    {"https://user:pw@morvane.example.com/", ""},
    {"https://@morvane.example.com/", ""},
    {"file:///etc/passwd", ""},
    {"javascript:alert(1)", ""},
    {"https:morvane.example.com", ""},
    {"https:///path", ""},
    {" https://morvane.example.com", ""},
    {"https://morvane.example.com/\n", ""},
    {"", ""},
};

TEST(BrowserURL, AcceptsOnlyWebURLsWithAHostAndNoCredentials) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.raw);
    auto got = browserURL(c.raw);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().message(), "invalid browser URL");
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A cancelled context lets the opener start nothing, so the order of the checks shows: a bad URL
// is refused before the system is asked, a good one is handed on.
TEST(Open, RefusesBadURLsBeforeAskingTheSystem) {
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  for (std::string_view raw : {"https://user@morvane.example.com/", "file:///etc/passwd"}) {
    SCOPED_TRACE(raw);
    auto status = Open(ctx, raw);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "invalid browser URL");
  }
  auto handed_on = Open(ctx, "https://morvane.example.com/");
  ASSERT_FALSE(handed_on.ok());
  EXPECT_TRUE(handed_on.error().Is(base::kCanceled));
}

}  // namespace
}  // namespace browseropen
