/*
 * Checks how a build's distribution, host and origins are turned into a runtime profile, and which
 * combinations are refused. A table drives the pure function runtimeProfile, which takes every
 * setting as an argument. Later tests compare CurrentRuntimeProfile and ResolveRuntimeProfile,
 * which take only a host and use this build's own settings, with that function, with each other
 * and with the MORVANE_EXPECTED_ macros, so those macros must be defined when the test is
 * compiled.
 */
#include "buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include "support/status.h"

namespace buildinfo {
namespace {

using credentialstore::Host;
using credentialstore::LocalProfile;

constexpr std::string_view kTestOrigin = "https://m420.example.test";
constexpr std::string_view kProdOrigin = "https://prod.example.com";

// One call of runtimeProfile and its expected answer. When ok is false the last two fields are
// never compared, so refused rows leave them at their defaults.
struct ProfileCase {
  std::string_view name;
  std::string_view distribution, host, server_url, app_origin;
  bool ok;
  LocalProfile local_profile = LocalProfile::kDudorazed;
  bool features = false;  // native notifications and the development override
};

// The rows show two rules. "production" accepts whatever origins it is given, even "" and "not a
// url", while "m420-test" needs both the server URL and the app origin to equal the test origin
// exactly, so a trailing slash is enough to be refused. Names are matched with their case:
// "Production" and "DudoRazed" fail.
constexpr ProfileCase kProfileCases[] = {
    {"production codex", "production", "codex", kProdOrigin, kProdOrigin, true, LocalProfile::kCodex, true},
    {"production ignores origins", "production", "dudorazed", "", "not a url", true, LocalProfile::kDudorazed, true},
    {"test dudorazed", "m420-test", "dudorazed", kTestOrigin, kTestOrigin, true, LocalProfile::kDudorazedTest, false},
    {"test codex", "m420-test", "codex", kTestOrigin, kTestOrigin, true, LocalProfile::kCodexTest, false},
    {"test app origin differs", "m420-test", "codex", kTestOrigin, kProdOrigin, false},
    {"test app origin trailing slash", "m420-test", "codex", kTestOrigin, "https://m420.example.test/", false},
    {"test server url differs", "m420-test", "codex", kProdOrigin, kTestOrigin, false},
    {"empty distribution", "", "codex", kProdOrigin, kProdOrigin, false},
    {"unknown distribution", "Production", "codex", kProdOrigin, kProdOrigin, false},
    {"host in capitals", "production", "DudoRazed", kProdOrigin, kProdOrigin, false},
    {"empty host", "production", "", kProdOrigin, kProdOrigin, false},
    {"local profile as host", "production", "codex-m420-test", kProdOrigin, kProdOrigin, false},
};

TEST(RuntimeProfile, FollowsTheDistribution) {
  for (const auto& c : kProfileCases) {
    SCOPED_TRACE(c.name);
    // The test origin is the same for every row, so a row varies only the other four arguments.
    auto got = runtimeProfile(c.distribution, c.host, c.server_url, c.app_origin, kTestOrigin);
    if (!c.ok) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(kErrInvalidDistributionProfile));
      continue;
    }
    // ASSERT ends the test here, because the lines below read the profile through got.
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->distribution_profile, c.distribution);
    EXPECT_EQ(ToString(got->server_host), c.host);
    EXPECT_EQ(got->local_host_profile, c.local_profile);
    // Both origins must come back exactly as given, including the ones production does not check.
    EXPECT_EQ(got->server_url, c.server_url);
    EXPECT_EQ(got->app_origin, c.app_origin);
    EXPECT_EQ(got->native_notification_available, c.features);
    EXPECT_EQ(got->allow_development_server_override, c.features);
  }
}

TEST(RuntimeProfile, UnsetTestOriginAdmitsNoTestBuild) {
  // With all three origins empty they equal one another, so a plain comparison would let this
  // build through; an empty test origin has to be refused by itself.
  EXPECT_TRUE(runtimeProfile("m420-test", "codex", "", "", "").error().Is(kErrInvalidDistributionProfile));
}

TEST(RuntimeProfile, ThisBuildsSettings) {
  const Settings& settings = Current();
  EXPECT_EQ(settings.version, MORVANE_EXPECTED_VERSION);
  EXPECT_EQ(settings.distribution_profile, MORVANE_EXPECTED_DISTRIBUTION_PROFILE);
  EXPECT_EQ(settings.server_url, MORVANE_EXPECTED_SERVER_URL);

  // A build the tests run in is a build that can start: its settings make a valid profile.
  ASSERT_OK_AND_ASSIGN(RuntimeProfile current, CurrentRuntimeProfile("codex"));
  // The same settings passed by hand must give the same local profile as the startup path.
  ASSERT_OK_AND_ASSIGN(RuntimeProfile pure, runtimeProfile(settings.distribution_profile, "codex", settings.server_url,
                                                           settings.app_origin, settings.test_service_origin));
  EXPECT_EQ(current.local_host_profile, pure.local_host_profile);
  EXPECT_EQ(current.distribution_profile, MORVANE_EXPECTED_DISTRIBUTION_PROFILE);
  EXPECT_EQ(current.server_url, MORVANE_EXPECTED_SERVER_URL);
}

TEST(RuntimeProfile, StartupResolutionNamesTheFaultyPart) {
  EXPECT_TRUE(CurrentRuntimeProfile("DudoRazed").error().Is(kErrInvalidDistributionProfile));
  EXPECT_TRUE(CurrentRuntimeProfile("").error().Is(kErrInvalidDistributionProfile));
  // For the same bad host the two functions answer with different errors: Resolve names the host,
  // Current the whole profile.
  EXPECT_TRUE(ResolveRuntimeProfile("DudoRazed").error().Is(credentialstore::kErrInvalidHost));
  EXPECT_TRUE(ResolveRuntimeProfile("").error().Is(credentialstore::kErrInvalidHost));
  ASSERT_OK_AND_ASSIGN(RuntimeProfile resolved, ResolveRuntimeProfile("dudorazed"));
  ASSERT_OK_AND_ASSIGN(RuntimeProfile current, CurrentRuntimeProfile("dudorazed"));
  EXPECT_EQ(resolved.server_host, Host::kDudorazed);
  EXPECT_EQ(resolved.local_host_profile, current.local_host_profile);
  EXPECT_EQ(resolved.server_url, current.server_url);
}

TEST(BuildSettings, DevelopmentVersions) {
  EXPECT_TRUE(IsDevelopmentVersion(""));
  EXPECT_TRUE(IsDevelopmentVersion("dev"));
  EXPECT_FALSE(IsDevelopmentVersion("0.4.20"));
  EXPECT_FALSE(IsDevelopmentVersion("DEV"));
  // Ties the build's flag to its version string, so it holds for development and release builds
  // alike.
  EXPECT_EQ(IsDevelopmentBuild(), IsDevelopmentVersion(MORVANE_EXPECTED_VERSION));
}

TEST(BuildSettings, PlatformOfThisBuild) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(PlatformLabel(), "Linux");
  EXPECT_EQ(PlatformName(), "linux-amd64");
#else
  // Other platforms are only required to have some label.
  EXPECT_FALSE(PlatformLabel().empty());
#endif
}

}  // namespace
}  // namespace buildinfo
