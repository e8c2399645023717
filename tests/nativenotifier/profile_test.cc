#include "nativenotifier/profile.h"

#include <gtest/gtest.h>

#include "nativenotifier/errors.h"

namespace nativenotifier {
namespace {

TEST(Profile, OnlyTheTwoHostsHaveProfiles) {
  EXPECT_EQ(ProfileForHost("dudorazed")->WindowsAUMID(), "Morvane.Desktop.Notifier");
  EXPECT_EQ(ProfileForHost("codex")->windows_pipe_name_prefix, R"(\\.\pipe\morvane-codex-native-notifier-)");
  for (const char* host : {"", "DudoRazed", "claude"}) {
    EXPECT_TRUE(ProfileForHost(host).error().Is(kErrUnavailable)) << host;
  }
}

TEST(Profile, CanonicalOnlyWhenEveryFieldMatches) {
  Profile profile = *ProfileForHost("codex");
  EXPECT_TRUE(profile.Valid());
  profile.windows_toast_group = "morvane";
  EXPECT_FALSE(profile.Valid());
}

TEST(Profile, IdentityByPlatform) {
  Profile profile = *ProfileForHost("dudorazed");
  EXPECT_EQ(*profile.Identity("windows"), "Morvane.Desktop.Notifier");
  EXPECT_EQ(*profile.Identity("macos"), "app.morvane.desktop.notifier");
  EXPECT_TRUE(profile.Identity("linux").error().Is(kErrUnavailable));
}

}  // namespace
}  // namespace nativenotifier
