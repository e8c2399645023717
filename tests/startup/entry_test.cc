// The MCP server's origin: when the development override is read at all, and which overrides
// are taken.
#include "startup/entry.h"

#include <gtest/gtest.h>

#include <string>

namespace startup {
namespace {

const std::string kConfigured = "https://morvane.example.com";

TEST(ResolveMCPServerURL, OverrideOnlyInDevelopmentBuildsThatAllowIt) {
  struct Case {
    std::string version;
    bool allow;
    std::optional<std::string> value;
    std::string want;  // "refused" for an error
    bool reads;
  };
  const Case cases[] = {
      {"0.4.20", true, "https://dev.example.com", kConfigured, false},
      {"dev", false, "https://dev.example.com", kConfigured, false},
      {"dev", true, "https://dev.example.com", "https://dev.example.com", true},
      {"", true, "https://dev.example.com", "https://dev.example.com", true},
      {"Dev", true, "https://dev.example.com", kConfigured, false},
      {"dev", true, std::nullopt, kConfigured, true},
      {"dev", true, "", kConfigured, true},
      // Passed on as written; the client trims and normalises it.
      {"dev", true, " https://dev.example.com/ ", " https://dev.example.com/ ", true},
      {"dev", true, " http://127.0.0.1:9/ ", " http://127.0.0.1:9/ ", true},
      // Judged as the client will read it: white space does not hide a remote plain-http host.
      {"dev", true, "http://192.0.2.2:18777 ", "refused", true},
      {"dev", true, "\thttp://192.0.2.2:18777\n", "refused", true},
      {"dev", true, "HTTP://192.0.2.2", "refused", true},
      // Nothing the client could use: it refuses the value before sending anything.
      {"dev", true, "http://user@192.0.2.2", "http://user@192.0.2.2", true},
      {"dev", true, "http://127.0.0.1:9", "http://127.0.0.1:9", true},
      {"dev", true, "http://localhost:8080", "http://localhost:8080", true},
      {"dev", true, "http://[::1]:8080", "http://[::1]:8080", true},
      {"dev", true, "http://morvane.example.com", "refused", true},
      {"dev", true, "http://127.0.0.1.example.com", "refused", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.value.value_or("<unset>"));
    int reads = 0;
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      ++reads;
      EXPECT_EQ(name, "RIZIZIRU_ZEZ_AZA");
      return c.value;
    };
    auto got = ResolveMCPServerURL(c.version, kConfigured, c.allow, env);
    EXPECT_EQ(got.ok() ? *got : "refused", c.want);
    EXPECT_EQ(reads > 0, c.reads);
  }
}

}  // namespace
}  // namespace startup
