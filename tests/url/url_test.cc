#include "url/url.h"

#include <gtest/gtest.h>

#include "support/status.h"

namespace url {
namespace {

struct PartsCase {
  std::string_view raw;
  std::string_view scheme, opaque, user, host, hostname, port, path, raw_query, fragment;
  bool force_query = false;
  std::string_view serialized;  // String() of the parsed URL
};

// user: "-" means no user information at all; otherwise the escaped userinfo.
constexpr PartsCase kPartsCases[] = {
    {"HTTPS://Example.com:8443/a/b?x=1#frag", "https", "", "-", "Example.com:8443", "Example.com", "8443", "/a/b",
     "x=1", "frag", false, "https://Example.com:8443/a/b?x=1#frag"},
    {"http://u:p%40ss@host/", "http", "", "u:p%40ss", "host", "host", "", "/", "", "", false, "http://u:p%40ss@host/"},
    {"https://@host", "https", "", "", "host", "host", "", "", "", "", false, "https://@host"},
    {"https://host?", "https", "", "-", "host", "host", "", "", "", "", true, "https://host?"},
    {"https:///path", "https", "", "-", "", "", "", "/path", "", "", false, "https:///path"},
    {"https:host", "https", "host", "-", "", "", "", "", "", "", false, "https:host"},
    {"mailto:someone@example.com", "mailto", "someone@example.com", "-", "", "", "", "", "", "", false,
     "mailto:someone@example.com"},
    {"file:/etc/x", "file", "", "-", "", "", "", "/etc/x", "", "", false, "file:/etc/x"},
    {"https://[::1]:80/x", "https", "", "-", "[::1]:80", "::1", "80", "/x", "", "", false, "https://[::1]:80/x"},
    {"https://host:/x", "https", "", "-", "host:", "host", "", "/x", "", "", false, "https://host:/x"},
    {"https://h/a%2Fb%20c!", "https", "", "-", "h", "h", "", "/a/b c!", "", "", false, "https://h/a%2Fb%20c!"},
    {"https://h/a b", "https", "", "-", "h", "h", "", "/a b", "", "", false, "https://h/a%20b"},
    {"https://h/p#a%20b", "https", "", "-", "h", "h", "", "/p", "", "a b", false, "https://h/p#a%20b"},
    {"//h/p", "", "", "-", "h", "h", "", "/p", "", "", false, "//h/p"},
    {"rel/path?q", "", "", "-", "", "", "", "rel/path", "q", "", false, "rel/path?q"},
    {"https://h/?a?b", "https", "", "-", "h", "h", "", "/", "a?b", "", false, "https://h/?a?b"},
    {"https://caf%C3%A9.example", "https", "", "-", "caf\xC3\xA9.example", "caf\xC3\xA9.example", "", "", "", "",
     false, "https://caf%C3%A9.example"},
};

TEST(URLParse, SeparatesParts) {
  for (const auto& c : kPartsCases) {
    SCOPED_TRACE(c.raw);
    auto parsed = Parse(c.raw);
    ASSERT_OK(parsed);
    const URL& u = *parsed;
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.opaque, c.opaque);
    EXPECT_EQ(u.user ? u.user->String() : "-", c.user);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.Hostname(), c.hostname);
    EXPECT_EQ(u.Port(), c.port);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.raw_query, c.raw_query);
    EXPECT_EQ(u.fragment, c.fragment);
    EXPECT_EQ(u.force_query, c.force_query);
    EXPECT_EQ(u.String(), c.serialized);
  }
}

TEST(URLParse, KeepsAWrittenEncodingOnlyWhenDifferent) {
  auto plain = Parse("https://h/a/b");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->raw_path, "");
  EXPECT_EQ(plain->EscapedPath(), "/a/b");

  auto escaped = Parse("https://h/a%2fb");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(escaped->path, "/a/b");
  EXPECT_EQ(escaped->raw_path, "/a%2fb");
  EXPECT_EQ(escaped->EscapedPath(), "/a%2fb");
}

// Written out, a URL must read back as the same parts: an escaped "/" or "." stays escaped even
// when another byte of the same path has to be escaped.
TEST(URLString, MeansWhatWasParsed) {
  struct Case {
    std::string_view raw;
    std::string_view written;
  };
  constexpr Case cases[] = {
      {"/%2F`", "/%2F%60"},
      {"http://h/%2F`", "http://h/%2F%60"},
      {"https://h/a b/%2e%2e/%2F", "https://h/a%20b/%2e%2e/%2F"},
      {"https://h/%2e%2e/x{", "https://h/%2e%2e/x%7B"},
      {"http:/%2F/h`", "http:/%2F/h%60"},
      {"https://h/p#a%2Fb c", "https://h/p#a%2Fb%20c"},
      {"/%2F", "/%2F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto parsed = Parse(c.raw);
    ASSERT_OK(parsed);
    EXPECT_EQ(parsed->String(), c.written);
    auto again = Parse(parsed->String());
    ASSERT_OK(again);
    EXPECT_EQ(again->host, parsed->host);
    EXPECT_EQ(again->path, parsed->path);
    EXPECT_EQ(again->fragment, parsed->fragment);
    EXPECT_EQ(again->String(), c.written);
  }
  // A path set by a program, not parsed: "//" with no authority before it would read as one.
  URL relative;
  relative.path = "//x";
  EXPECT_EQ(relative.String(), "/%2Fx");
  EXPECT_EQ(Parse(relative.String())->path, "//x");
}

TEST(URLParse, BareHashIsRemembered) {
  auto u = Parse("https://h#");
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(u->force_fragment);
  EXPECT_EQ(u->fragment, "");
  EXPECT_EQ(u->String(), "https://h#");
}

TEST(URLParse, PasswordAbsentDiffersFromEmpty) {
  auto without = Parse("https://user@h");
  auto with_empty = Parse("https://user:@h");
  ASSERT_TRUE(without.ok() && with_empty.ok());
  EXPECT_FALSE(without->user->password.has_value());
  ASSERT_TRUE(with_empty->user->password.has_value());
  EXPECT_EQ(*with_empty->user->password, "");
}

struct ErrorCase {
  std::string_view raw;
  std::string_view message;
};

constexpr ErrorCase kErrorCases[] = {
    {":no-scheme", R"(parse ":no-scheme": missing protocol scheme)"},
    {"https://h/a\nb", R"(parse "https://h/a\x0ab": invalid control character in URL)"},
    {"https://h/%zz", R"(parse "https://h/%zz": invalid URL escape "%zz")"},
    {"https://h/%4", R"(parse "https://h/%4": invalid URL escape "%4")"},
    {"https://ex%41mple.com", R"(parse "https://ex%41mple.com": invalid URL escape "%41")"},
    {"https://a b.com", R"(parse "https://a b.com": invalid character " " in host name)"},
    {"https://h:80x", R"(parse "https://h:80x": invalid port ":80x" after host)"},
    {"https://[::1", R"(parse "https://[::1": missing ']' in host)"},
    {"https://[::1]x", R"(parse "https://[::1]x": invalid port "x" after host)"},
    {"https://us er@h", R"(parse "https://us er@h": invalid userinfo)"},
    {"a:b/c:d", ""},  // a scheme "a" with an opaque part: no error
    {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
    {"https://h/p#%zz", R"(parse "https://h/p#%zz": invalid URL escape "%zz")"},
};

TEST(URLParse, ReportsFaults) {
  for (const auto& c : kErrorCases) {
    SCOPED_TRACE(c.raw);
    auto parsed = Parse(c.raw);
    if (c.message.empty()) {
      EXPECT_TRUE(parsed.ok());
      continue;
    }
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(), c.message);
    EXPECT_TRUE(parsed.error().Is(kInvalidURL));
  }
}

}  // namespace
}  // namespace url
