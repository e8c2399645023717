// App directory resolution from the environment, set-up and the write preflight.
#include "watchdaemon/app_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "credentialstore/profile.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "watchdaemon/errors.h"

namespace watchdaemon {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The tables speak of POSIX paths; where the system's absolute paths begin with a drive, those
// that begin with "/" are on drive C: instead, values and answers alike.
bool Drives() { return platform::NativePolicy().flavor() == platform::PathFlavor::kWindows; }

std::string Value(std::string_view posix) {
  return Drives() && posix.starts_with('/') ? "C:" + std::string(posix) : std::string(posix);
}

std::string Answer(std::string_view posix) {
  if (!Drives() || !posix.starts_with('/')) return std::string(posix);
  std::string path = "C:" + std::string(posix);
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

platform::EnvLookup Lookup(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return Value(it->second);
  };
}

constexpr std::string_view kUnavailable = "Morvane app directory unavailable";
constexpr std::string_view kPluginUnavailable = "Morvane plugin data directory unavailable";

TEST(AppDirectoryTest, PluginAppDirectories) {
  struct Case {
    std::string_view name;
    std::string_view host;
    std::string_view profile;
    Env env;
    std::string_view app;
    std::string_view legacy;
    std::string_view error;  // message; empty: success
  };
  const Env local{{"LOCALAPPDATA", "/local"}};
  const Case cases[] = {
      {"dudorazed plug-in data", "dudorazed", "dudorazed",
       {{"RERIRAZER_PLUGIN_DATA", "/data/"}, {"LOCALAPPDATA", "/local"}},
       "/data/morvane/hosts/dudorazed", "/local/Morvane", ""},
      {"legacy unknown", "dudorazed", "dudorazed", {{"RERIRAZER_PLUGIN_DATA", "/data"}},
       "/data/morvane/hosts/dudorazed", "", ""},
      {"second variable", "dudorazed", "dudorazed", {{"RERIRAZER_PLUGIN_DATA", ""}, {"CLAUDE_PLUGIN_DATA", "/c//x/."}},
       "/c/x/morvane/hosts/dudorazed", "", ""},
      {"codex ignores the dudorazed variable", "codex", "codex",
       {{"RERIRAZER_PLUGIN_DATA", "/data"}, {"PLUGIN_DATA", ""}, {"CLAUDE_PLUGIN_DATA", "/claude"}, {"LOCALAPPDATA", "/l"}},
       "/claude/morvane/hosts/codex", "", ""},
      {"test profile plug-in data", "dudorazed", "dudorazed-m420-test",
       {{"RERIRAZER_PLUGIN_DATA", "/data"}, {"LOCALAPPDATA", "/local"}},
       "/data/morvane/hosts/dudorazed-m420-test", "", ""},
      {"trailing space wins over a valid second", "dudorazed", "dudorazed",
       {{"RERIRAZER_PLUGIN_DATA", "/data "}, {"CLAUDE_PLUGIN_DATA", "/claude"}}, "", "", kPluginUnavailable},
      {"leading tab", "codex", "codex", {{"PLUGIN_DATA", "\t/data"}}, "", "", kPluginUnavailable},
      {"relative", "codex", "codex", {{"PLUGIN_DATA", "data"}}, "", "", kPluginUnavailable},
      {"NUL", "codex", "codex", {{"PLUGIN_DATA", std::string("/da\0ta", 6)}}, "", "", kPluginUnavailable},
      {"no plug-in data", "codex", "codex", local, "/local/Morvane/hosts/codex", "", ""},
      {"no plug-in data, dudorazed", "dudorazed", "dudorazed", local, "/local/Morvane", "", ""},
      {"nothing usable, production", "dudorazed", "dudorazed", {}, "", "", ""},
      {"nothing usable, codex", "codex", "codex", {{"LOCALAPPDATA", "AppData/Local"}}, "", "", ""},
      {"nothing usable, test profile", "dudorazed", "dudorazed-m420-test", {}, "", "", kUnavailable},
      {"relative base, test profile", "codex", "codex-m420-test", {{"LOCALAPPDATA", "AppData/Local"}}, "", "",
       kUnavailable},
  };
  for (const Case& c : cases) {
    auto got = PluginAppDirectoriesForLocalProfile(c.host, c.profile, Lookup(c.env));
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_OK(got) << c.name;
    EXPECT_EQ(got->app_directory, Answer(c.app)) << c.name;
    EXPECT_EQ(got->legacy_app_directory, Answer(c.legacy)) << c.name;
  }
}

TEST(AppDirectoryTest, ProfileAndHostMismatchesAreRefused) {
  const Env env{{"LOCALAPPDATA", "/local"}};
  for (auto [host, profile] : {std::pair{"codex", "dudorazed-m420-test"}, std::pair{"dudorazed", "codex"},
                               std::pair{"claude", "dudorazed"}, std::pair{"dudorazed", "Dudorazed"}}) {
    auto got = PluginAppDirectoriesForLocalProfile(host, profile, Lookup(env));
    ASSERT_FALSE(got.ok()) << host << " " << profile;
    EXPECT_TRUE(got.error().Is(credentialstore::kErrInvalidLocalProfile)) << host << " " << profile;
  }
}

TEST(AppDirectoryTest, ProfileHostAndDefaultDirectories) {
  auto env = Lookup({{"LOCALAPPDATA", "/local/"}});
  EXPECT_EQ(DefaultAppDirectory(env).value(), Answer("/local/Morvane"));
  EXPECT_EQ(AppDirectoryForLocalProfile("dudorazed", env).value(), Answer("/local/Morvane"));
  EXPECT_EQ(AppDirectoryForLocalProfile("codex", env).value(), Answer("/local/Morvane/hosts/codex"));
  EXPECT_EQ(AppDirectoryForLocalProfile("dudorazed-m420-test", env).value(), Answer("/local/Morvane/hosts/dudorazed-m420-test"));
  EXPECT_EQ(AppDirectoryForLocalProfile("codex-m420-test", env).value(), Answer("/local/Morvane/hosts/codex-m420-test"));
  EXPECT_EQ(AppDirectoryForHost("codex", env).value(), Answer("/local/Morvane/hosts/codex"));
  EXPECT_TRUE(AppDirectoryForLocalProfile("claude", env).error().Is(credentialstore::kErrInvalidLocalProfile));
  EXPECT_TRUE(AppDirectoryForHost("claude", env).error().Is(credentialstore::kErrInvalidHost));
  EXPECT_EQ(AppDirectoryForHost(credentialstore::Host::kCodex, env).value(), Answer("/local/Morvane/hosts/codex"));
  EXPECT_EQ(AppDirectoryForLocalProfile(credentialstore::LocalProfile::kDudorazed, env).value(), Answer("/local/Morvane"));
  EXPECT_TRUE(PluginAppDirectoriesForLocalProfile(credentialstore::Host::kCodex,
                                                  credentialstore::LocalProfile::kDudorazedTest, env)
                  .error()
                  .Is(credentialstore::kErrInvalidLocalProfile));
  // Without LOCALAPPDATA the XDG state directory stands in for it, but not on Windows, where that
  // variable alone names it.
  auto xdg = DefaultAppDirectory(Lookup({{"XDG_STATE_HOME", "/state"}, {"HOME", "/home/u"}}));
  if (Drives()) {
    EXPECT_EQ(xdg.error().message(), kUnavailable);
  } else {
    EXPECT_EQ(xdg.value(), Answer("/state/Morvane"));
  }
  for (const Env& bad : {Env{}, Env{{"LOCALAPPDATA", "AppData/Local"}}}) {
    EXPECT_EQ(DefaultAppDirectory(Lookup(bad)).error().message(), kUnavailable);
    EXPECT_EQ(AppDirectoryForLocalProfile("codex", Lookup(bad)).error().message(), kUnavailable);
  }
}

class PreflightTest : public ::testing::Test {
 protected:
  std::string Path(std::string_view relative) const { return dir_.Join(relative); }
  bool HasProbe(const std::string& directory) const {
    for (const std::string& name : support::List(directory)) {
      if (name.rfind(".morvane-probe-", 0) == 0) return true;
    }
    return false;
  }
  support::TempDir dir_;
};

TEST_F(PreflightTest, PassesAndLeavesNoProbe) {
  const std::string app = Path("a/app");
  ASSERT_TRUE(preflightAppDirectory(app + "/").ok());
  EXPECT_EQ(platform::Lstat(app)->mode, 0700u);
  EXPECT_FALSE(HasProbe(app));
  EXPECT_TRUE(support::List(app).empty());
}

TEST_F(PreflightTest, ReadOnlyDirectoryIsMadeWritable) {
  support::MakeDir(Path("app"));
  ASSERT_TRUE(platform::Chmod(Path("app"), 0500).ok());
  ASSERT_TRUE(preflightAppDirectory(Path("app")).ok());
  EXPECT_EQ(platform::Lstat(Path("app"))->mode, 0700u);
}

TEST_F(PreflightTest, BadDirectoriesFailCreation) {
  support::WriteFile(Path("file"), "x");
  for (const std::string& bad : {std::string(), std::string("relative/app"), Path("file"), Path("file/app")}) {
    auto status = preflightAppDirectory(bad);
    ASSERT_FALSE(status.ok()) << bad;
    EXPECT_TRUE(status.error().Is(kErrAppDirectoryCreate)) << bad;
  }
}

class FailingRandom final : public crypto::RandomSource {
 public:
  base::Status Fill(std::span<std::uint8_t>) override { return crypto::kRandomUnavailable; }
};

TEST_F(PreflightTest, AFailedProbeIsAWriteFailureAndIsRemoved) {
  const std::string app = Path("app");
  ProbeCreator refuse = [](const std::string&, std::string_view) -> base::Result<platform::TempFile> {
    return base::Error::New("no room");
  };
  // A probe handle that cannot be written to.
  ProbeCreator read_only = [](const std::string& directory, std::string_view pattern) -> base::Result<platform::TempFile> {
    ASSIGN_OR_RETURN(platform::TempFile made, platform::CreateTemp(directory, pattern, 0600));
    RETURN_IF_ERROR(made.file.Close());
    ASSIGN_OR_RETURN(platform::File reopened, platform::OpenRegularNoFollow(made.path));
    return platform::TempFile{std::move(reopened), made.path};
  };
  FailingRandom no_random;
  struct Case {
    std::string_view name;
    ProbeCreator create;
    crypto::RandomSource& random;
  };
  const Case cases[] = {
      {"creation refused", refuse, crypto::SystemRandom()},
      {"write refused", read_only, crypto::SystemRandom()},
      {"no random bytes", {}, no_random},
  };
  for (const Case& c : cases) {
    auto status = preflightAppDirectory(app, c.create, c.random);
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_TRUE(status.error().Is(kErrAppDirectoryWrite)) << c.name;
    EXPECT_FALSE(HasProbe(app)) << c.name;
  }
}

}  // namespace
}  // namespace watchdaemon
