#include "serverurl/serverurl.h"

#include <gtest/gtest.h>

#include "support/status.h"
#include "url/url.h"

namespace serverurl {
namespace {

struct Case {
  std::string_view raw;
  std::string_view want;  // the result, or the error text when `fails`
  bool fails = false;
};

constexpr Case kParseCases[] = {
    {"  https://api.example.com/base//  ", "https://api.example.com/base"},
    {"\u00A0https://api.example.com/\u3000", "https://api.example.com"},
    {"HTTPS://api.example.com", "https://api.example.com"},
    {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
    {"https://api.example.com:443/v1/x/", "https://api.example.com:443/v1/x"},
    {"https://h/a%2Fb/", "https://h/a%2Fb"},
    {"ftp://files.example.com", "server URL must use http or https", true},
    {"api.example.com", "server URL must use http or https", true},
    {"https:///path", "server URL must include a host", true},
    {"https:api.example.com", "server URL must include a host", true},
    {"https://user@api.example.com?x=1", "server URL must not include credentials", true},
    {"https://@api.example.com", "server URL must not include credentials", true},
    {"https://api.example.com?x=1", "server URL must not include a query or fragment", true},
    {"https://api.example.com/?", "server URL must not include a query or fragment", true},
    {"https://api.example.com#top", "server URL must not include a query or fragment", true},
    {"https://api.example.com#", "server URL must not include a query or fragment", true},
};

TEST(ParseServerURL, NormalisesOrRefuses) {
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(c.raw);
    auto got = Parse(c.raw);
    if (c.fails) {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ParseServerURL, ParserFailureKeepsItsCause) {
  auto got = Parse("https://api.example.com:80x");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            R"(parse server URL: parse "https://api.example.com:80x": invalid port ":80x" after host)");
  EXPECT_TRUE(got.error().Is(url::kInvalidURL));
}

constexpr std::string_view kCanonical = "HTTPS origin must be canonical";
constexpr std::string_view kInvalid = "invalid HTTPS origin";
constexpr std::string_view kInvalidHost = "invalid HTTPS origin host";
constexpr std::string_view kNotDNS = "HTTPS origin host must be a DNS name";

const Case kOriginCases[] = {
    {"https://morvane.example.com", "https://morvane.example.com"},
    {"https://a-1.b2.example", "https://a-1.b2.example"},
    {"", kCanonical, true},
    {" https://morvane.example.com", kCanonical, true},
    {"https://morvane.example.com\n", kCanonical, true},
    {"https://morvane.example.com/", kInvalid, true},
    {"https://morvane.example.com:443", kInvalid, true},
    {"http://morvane.example.com", kInvalid, true},
    {"HTTPS://morvane.example.com", kInvalid, true},
    {"https:morvane.example.com", kInvalid, true},
    {"https://u@morvane.example.com", kInvalid, true},
    {"https://", kInvalid, true},
    {"https://morvane.example.com?", kInvalid, true},
    {"https://morvane.example.com#", kInvalid, true},
    {"https://morvane.example.com/%2F", kInvalid, true},
    {"https://morvane.example.com:x", kInvalid, true},
    {"https://Morvane.example.com", kInvalidHost, true},
    {"https://192.168.1.10", kInvalidHost, true},
    {"https://010.1.1.1", kInvalidHost, true},
    {"https://[::1]", kInvalidHost, true},
    {"https://morvane.example.com:", kInvalidHost, true},
    {"https://-a.example.com", kInvalidHost, true},
    {"https://a-.example.com", kInvalidHost, true},
    {"https://morvane.example.com.", kInvalidHost, true},
    {"https://a..example", kInvalidHost, true},
    {"https://a_b.example", kInvalidHost, true},
    {"https://caf%C3%A9.example", kInvalidHost, true},
    {"https://localhost", kNotDNS, true},
    {"https://1.2.3", kInvalidHost, true},
    {"https://host.123", kInvalidHost, true},
    {"https://123.example", "https://123.example"},
};

TEST(ParseHTTPSOrigin, AcceptsOnlyCanonicalOrigins) {
  for (const auto& c : kOriginCases) {
    SCOPED_TRACE(c.raw);
    auto got = ParseHTTPSOrigin(c.raw);
    if (c.fails) {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.raw);
    }
  }
}

TEST(ParseHTTPSOrigin, LabelLengthLimit) {
  std::string longest = "https://" + std::string(63, 'a') + ".example";
  EXPECT_TRUE(ParseHTTPSOrigin(longest).ok());
  auto too_long = ParseHTTPSOrigin("https://" + std::string(64, 'a') + ".example");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message(), kInvalidHost);
}

constexpr Case kDisplayCases[] = {
    {"", ""},
    {"   ", ""},
    {"https://user:secret@api.example.com/docs/?token=abc#frag", "https://api.example.com/docs"},
    {" HTTP://api.example.com:8080/ ", "http://api.example.com:8080"},
    {"https://api.example.com/?", "https://api.example.com"},
    {"mailto:someone@example.com", "<invalid>"},
    {"https:///only-path", "<invalid>"},
    {"file:///etc/passwd", "<invalid>"},
    {"https://api.example.com/%zz", "<invalid>"},
};

TEST(ForDisplay, ShowsSchemeHostAndPathOnly) {
  for (const auto& c : kDisplayCases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(ForDisplay(c.raw), c.want);
  }
}

TEST(CarriesCredentialsSafely, HttpsAnywherePlainHttpOnlyOnLoopback) {
  struct Row {
    std::string_view raw;
    bool safe;
  };
  constexpr Row kRows[] = {
      {"https://api.example.com", true},
      {"https://10.0.0.5:8443", true},
      {"http://127.0.0.1:8080", true},
      {" http://127.8.9.10/base/ ", true},
      {"http://localhost:9", true},
      {"http://[::1]:8080", true},
      {"HTTP://LOCALHOST", true},
      {"http://api.example.com", false},
      {"http://10.0.0.5", false},
      {"http://127.0.0.1.example.com", false},
      {"http://localhost.example.com", false},
      {"http://[::2]", false},
      {"ftp://127.0.0.1", false},
      {"", false},
  };
  for (const Row& row : kRows) EXPECT_EQ(CarriesCredentialsSafely(row.raw), row.safe) << row.raw;
}

}  // namespace
}  // namespace serverurl
