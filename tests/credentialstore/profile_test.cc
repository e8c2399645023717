#include "credentialstore/profile.h"

#include <gtest/gtest.h>

namespace credentialstore {
namespace {

struct ProfileCase {
  std::string_view text;
  LocalProfile profile;
  Host host;
};

constexpr ProfileCase kProfiles[] = {
    {"dudorazed", LocalProfile::kDudorazed, Host::kDudorazed},
    {"codex", LocalProfile::kCodex, Host::kCodex},
    {"dudorazed-m420-test", LocalProfile::kDudorazedTest, Host::kDudorazed},
    {"codex-m420-test", LocalProfile::kCodexTest, Host::kCodex},
};

TEST(LocalProfile, TextsRoundTripAndBelongToTheirHost) {
  for (const auto& c : kProfiles) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseLocalProfile(c.text);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, c.profile);
    EXPECT_EQ(ToString(c.profile), c.text);
    EXPECT_EQ(ServerHost(c.profile), c.host);
    auto host = ServerHost(c.text);
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(*host, c.host);
  }
}

TEST(LocalProfile, EachHostHasAProductionAndATestProfile) {
  EXPECT_EQ(LocalProfileForHost(Host::kDudorazed), LocalProfile::kDudorazed);
  EXPECT_EQ(LocalProfileForHost(Host::kCodex), LocalProfile::kCodex);
  EXPECT_EQ(TestLocalProfileForHost(Host::kDudorazed), LocalProfile::kDudorazedTest);
  EXPECT_EQ(TestLocalProfileForHost(Host::kCodex), LocalProfile::kCodexTest);
  auto by_text = LocalProfileForHost("codex");
  ASSERT_TRUE(by_text.ok());
  EXPECT_EQ(*by_text, LocalProfile::kCodex);
}

constexpr std::string_view kNotProfiles[] = {"", "Codex", "codex ", "codex-m420", "m420-test", "claude",
                                             "codex-m420-test-m420-test"};

TEST(LocalProfile, AnythingElseIsInvalid) {
  for (std::string_view text : kNotProfiles) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(ParseLocalProfile(text).error().Is(kErrInvalidLocalProfile));
    EXPECT_TRUE(ServerHost(text).error().Is(kErrInvalidLocalProfile));
  }
}

TEST(Host, OnlyTheTwoLowerCaseNames) {
  for (std::string_view text : {"dudorazed", "codex"}) {
    auto host = ParseHost(text);
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(ToString(*host), text);
  }
  for (std::string_view text : {"", "DudoRazed", "CODEX", "dudorazed-m420-test", " codex"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(ParseHost(text).error().Is(kErrInvalidHost));
    EXPECT_TRUE(LocalProfileForHost(text).error().Is(kErrInvalidHost));
  }
  EXPECT_EQ(base::Error(kErrInvalidHost).message(), "invalid Morvane host profile");
  EXPECT_EQ(base::Error(kErrInvalidLocalProfile).message(), "invalid Morvane local host profile");
}

}  // namespace
}  // namespace credentialstore
