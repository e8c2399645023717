// App directory resolution from the environment, set-up and the write preflight.
#include "watchdaemon/app_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "credentialstore/profile.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "support/others_access.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "watchdaemon/daemon_state.h"
#include "watchdaemon/diagnostics.h"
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

// Each entry below `root` with its owner and permission bits.
std::vector<std::string> Snapshot(const std::string& root) {
  std::vector<std::string> out;
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    auto entries = platform::ReadDir(dir);
    if (!entries.ok()) return;
    for (const platform::DirEntry& entry : *entries) {
      const std::string path = platform::NativePolicy().Join({dir, entry.name});
      auto info = platform::Lstat(path);
      if (!info.ok()) continue;
      out.push_back(path + " " + std::to_string(info->uid) + " " + std::to_string(info->mode));
      if (platform::IsRealDirectory(*info)) walk(path);
    }
  };
  walk(root);
  return out;
}

// The daemon's set-up refuses the app directory as it stands, naming `refused` and why, and
// changes nothing below `root`: the preflight, the daemon's lock and the set-up they share.
void ExpectRefusedAsItStands(const std::string& app, const std::string& refused, const std::string& root) {
  const std::vector<std::string> before = Snapshot(root);
  const std::string cause = platform::NotUsersOwn(platform::Stat(refused).value());
  ASSERT_FALSE(cause.empty());
  auto lock = DaemonLock::Acquire(app);
  const std::pair<std::string_view, base::Status> outcomes[] = {
      {"set-up", ensureAppDirectory(app)},
      {"preflight", preflightAppDirectory(app)},
      {"lock", lock.ok() ? base::Ok() : base::Status(lock.error())},
  };
  for (const auto& [what, status] : outcomes) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().Is(kErrAppDirectoryCreate)) << status.error().message();
    EXPECT_NE(status.error().message().find(refused + " " + cause), std::string::npos) << status.error().message();
    EXPECT_EQ(DiagnoseFailure(status.error()), FailureDiagnostic("app_directory_create", "permission_denied"));
    EXPECT_EQ(Snapshot(root), before);
  }
}

// Directories of the app directory's layout made first by another account of this computer, in
// a folder every account may make entries in (as /tmp): neither used nor taken over.
TEST_F(PreflightTest, AppDirectoriesAnotherAccountMadeFirstAreRefusedAsTheyStand) {
  if (auto why = support::NoOtherAccount()) {
    GTEST_SKIP() << *why;
  }
  ASSERT_TRUE(platform::Chmod(dir_.path(), 0755).ok());
  struct Row {
    std::string_view name;
    std::string_view script;   // the other account's, in the shared folder
    std::string_view app;      // the app directory, in the shared folder
    std::string_view refused;  // the directory named
    std::string_view open;     // a folder of the person's, open to all while the script runs
  };
  const Row rows[] = {
      {"the plug-in data folder's app directory, open to all, with a daemon.json anybody may write",
       "mkdir -p pd/morvane/hosts/codex; printf '{}' > pd/morvane/hosts/codex/daemon.json", "pd/morvane/hosts/codex",
       "pd/morvane", ""},
      {"the folder of the plug-in app directories, closed to all others", "mkdir -m 0700 morvane",
       "morvane/hosts/codex-m420-test", "morvane", ""},
      {"the default base's folder, the production DudoRazed app directory itself", "mkdir -m 0755 Morvane",
       "Morvane", "Morvane", ""},
      {"the hosts folder, made while the person's base folder was open", "mkdir -m 0755 Morvane/hosts",
       "Morvane/hosts/codex", "Morvane/hosts", "Morvane"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string shared = Path("shared" + std::to_string(n++));
    support::MakeDir(shared);
    ASSERT_TRUE(platform::Chmod(shared, 01777).ok());
    const std::string open = row.open.empty() ? shared : platform::NativePolicy().Join({shared, row.open});
    support::MakeDir(open);
    ASSERT_TRUE(platform::Chmod(open, 01777).ok());
    ASSERT_TRUE(support::RunShellAsOtherAccount("cd '" + shared + "'\n" + std::string(row.script)));
    if (!row.open.empty()) {
      ASSERT_TRUE(platform::Chmod(open, 0700).ok());
    }
    ExpectRefusedAsItStands(platform::NativePolicy().Join({shared, row.app}),
                            platform::NativePolicy().Join({shared, row.refused}), shared);
  }
}

// The person's own app directory, or a folder above it, found open to changes by others is not
// made private and trusted.
TEST_F(PreflightTest, AppDirectoriesOthersMayChangeAreRefusedAsTheyStand) {
  for (std::string_view refused : {"morvane/hosts/codex", "morvane/hosts", "morvane"}) {
    SCOPED_TRACE(refused);
    const std::string base = Path("pd");
    const std::string app = base + "/morvane/hosts/codex";
    ASSERT_TRUE(ensureAppDirectory(app).ok());
    ASSERT_TRUE(support::LetOthersChange(base + "/" + std::string(refused)));
    ExpectRefusedAsItStands(platform::NativePolicy().Clean(app),
                            platform::NativePolicy().Clean(base + "/" + std::string(refused)), base);
    ASSERT_TRUE(platform::RemoveAll(base).ok());
  }
}

}  // namespace
}  // namespace watchdaemon
