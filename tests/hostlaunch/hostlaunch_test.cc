// Host launch: the search through packages and folders on a scratch tree standing in for the
// system's, the request's checks, and a real start of the stub host with the environment it gets.
#include "hostlaunch/hostlaunch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "hostlaunch/stub_host.h"
#include "support/temp_dir.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/special_files.h"

namespace hostlaunch {
namespace {

using platform::KnownFolder;

const HostCandidates& CandidatesOf(std::string_view host) {
  for (const HostCandidates& c : CompiledCandidates()) {
    if (c.host == host) return c;
  }
  throw std::runtime_error("no host");
}

// Known folders and packages inside a scratch directory.
class InstallTree {
 public:
  std::string Folder(KnownFolder folder) const {
    static const std::map<KnownFolder, std::string> names = {{KnownFolder::kProgramFiles, "ProgramFiles"},
                                                               {KnownFolder::kUserProgramFiles, "UserPrograms"},
                                                               {KnownFolder::kLocalAppData, "LocalAppData"}};
    return dir_.Join(names.at(folder));
  }
  // A package of `family` with this full name, installed under its own folder.
  std::string AddPackage(const std::string& family, const std::string& full_name) {
    packages_[family].push_back(full_name);
    return dir_.Join("packages/" + full_name);
  }
  void Put(const std::string& path, std::string_view bytes = "binary") { support::WriteFile(path, bytes); }
  InstallQueries Queries() const {
    return {[this](std::string_view family) -> base::Result<std::vector<std::string>> {
              auto it = packages_.find(std::string(family));
              if (it == packages_.end()) return platform::kUnavailable;
              return it->second;
            },
            [this](std::string_view full_name) -> base::Result<std::string> {
              return dir_.Join("packages/" + std::string(full_name));
            },
            [this](KnownFolder folder) -> base::Result<std::string> { return Folder(folder); }};
  }
  std::string Join(std::string_view relative) const { return dir_.Join(relative); }

 private:
  support::TempDir dir_;
  std::map<std::string, std::vector<std::string>> packages_;
};

TEST(ExecutableSearch, FoldersInOrderSkippingEmptyFiles) {
  InstallTree tree;
  EXPECT_TRUE(ResolveExecutable(CandidatesOf("dudorazed"), tree.Queries()).error().Is(kErrHostUnavailable));
  const std::string empty = tree.Folder(KnownFolder::kProgramFiles) + "/Zaduzid/DudoRazed/DudoRazed.exe";
  const std::string second = tree.Folder(KnownFolder::kProgramFiles) + "/DudoRazed/DudoRazed.exe";
  const std::string last = tree.Folder(KnownFolder::kLocalAppData) + "/DudoRazed/DudoRazed.exe";
  tree.Put(empty, "");
  tree.Put(last);
  EXPECT_EQ(ResolveExecutable(CandidatesOf("dudorazed"), tree.Queries()).value(), last);
  tree.Put(second);
  EXPECT_EQ(ResolveExecutable(CandidatesOf("dudorazed"), tree.Queries()).value(), second);
}

TEST(ExecutableSearch, PackagesComeFirstNewestVersionFirst) {
  InstallTree tree;
  const std::string codex = "OpenAI.Codex_2p2nqsd0c76g0";
  tree.Put(tree.Folder(KnownFolder::kLocalAppData) + "/OpenAI/ChatGPT/ChatGPT.exe");
  const std::string desktop = tree.AddPackage("OpenAI.ChatGPT-Desktop_2p2nqsd0c76g0",
                                              "OpenAI.ChatGPT-Desktop_30.0.0.0_x64__2p2nqsd0c76g0");
  tree.Put(desktop + "/app/ChatGPT.exe");
  EXPECT_EQ(ResolveExecutable(CandidatesOf("codex"), tree.Queries()).value(), desktop + "/app/ChatGPT.exe");

  const std::string older = tree.AddPackage(codex, "OpenAI.Codex_26.2.0.0_x64__2p2nqsd0c76g0");
  const std::string newer = tree.AddPackage(codex, "OpenAI.Codex_26.10.0.0_x64__2p2nqsd0c76g0");
  const std::string foreign = tree.AddPackage(codex, "OpenAI.Codex_99.0.0.0_x64__someoneelse00");
  tree.Put(older + "/app/ChatGPT.exe");
  tree.Put(newer + "/app/Codex.exe");
  tree.Put(foreign + "/app/ChatGPT.exe");
  EXPECT_EQ(ResolveExecutable(CandidatesOf("codex"), tree.Queries()).value(), newer + "/app/Codex.exe");
}

TEST(ExecutableSearch, AFamilyOfMoreThan32PackagesYieldsNothing) {
  InstallTree tree;
  const std::string family = "Claude_pzs8sxrjxfjjc";
  for (int i = 0; i < 33; ++i) {
    tree.Put(tree.AddPackage(family, "Claude_1.0." + std::to_string(i) + ".0_x64__pzs8sxrjxfjjc") + "/Claude.exe");
  }
  const std::string folder = tree.Folder(KnownFolder::kLocalAppData) + "/AnthropicClaude/claude.exe";
  tree.Put(folder);
  EXPECT_EQ(ResolveExecutable(CandidatesOf("claude"), tree.Queries()).value(), folder);
}

TEST(PackageOrder, VersionsAreNumbersAndNamesWithoutOneComeLast) {
  std::vector<std::string> names = {
      "App_1.2.3_x64__pub",          "App_26.2.0.0_x64__pub", "App_26.10.0.0_x64__pub",
      "App_26.10.0.0_arm64__pub",    "App_65536.0.0.0__pub",  "App_3.0.0.0_x64__pub",
  };
  SortByPackageVersion(names, "App_pub");
  EXPECT_EQ(names, (std::vector<std::string>{"App_26.10.0.0_x64__pub", "App_26.10.0.0_arm64__pub",
                                             "App_26.2.0.0_x64__pub", "App_3.0.0.0_x64__pub",
                                             "App_65536.0.0.0__pub", "App_1.2.3_x64__pub"}));
  EXPECT_TRUE(PackageBelongsToFamily("App_1.0.0.0_x64__pub", "App_pub"));
  EXPECT_FALSE(PackageBelongsToFamily("App_1.0.0.0_x64__other", "App_pub"));
  EXPECT_FALSE(PackageBelongsToFamily("Apps_1.0.0.0_x64__pub", "App_pub"));
  EXPECT_FALSE(PackageBelongsToFamily("App_1.0.0.0_x64__pub", "App_"));
}

TEST(LaunchEnvironment, TheContextFileIsNamedOnceAndLast) {
  const platform::Environment session = {"PATH=/bin", "morvane_task_context=old", "MORVANE_TASK_CONTEXT=older",
                                         "HOME=/home/u"};
  EXPECT_EQ(LaunchEnvironment(session, "/app/context/t.json"),
            (platform::Environment{"PATH=/bin", "HOME=/home/u", "MORVANE_TASK_CONTEXT=/app/context/t.json"}));
}

// Records commands instead of starting them.
class RecordingRunner final : public CommandRunner {
 public:
  base::Status Run(const base::Context&, const Command& command) override {
    commands.push_back(command);
    return fail ? base::Error::New("exec failed") : base::Ok();
  }
  std::vector<Command> commands;
  bool fail = false;
};

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    support::MakeDir(root_);
    support::WriteFile(context_, "{}");
    tree_.Put(tree_.Folder(KnownFolder::kLocalAppData) + "/DudoRazed/DudoRazed.exe");
  }
  Launcher Make() { return Launcher(runner_, tree_.Queries()); }

  base::Context ctx_ = base::Context::Background();
  InstallTree tree_;
  std::string root_ = tree_.Join("work/task");
  std::string context_ = tree_.Join("app/context/t.json");
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
};

TEST_F(LauncherTest, RefusesRequestsItCannotHonour) {
  ASSERT_TRUE(platform::CreateSymlink(root_, tree_.Join("link")).ok());
  struct Case {
    Request request;
    const base::Sentinel* want;
  };
  const Case cases[] = {
      {{"Claude", root_, context_}, &kErrHostUnavailable},
      {{"vim", root_, context_}, &kErrHostUnavailable},
      {{"dudorazed", root_ + "/", context_}, &kErrInvalidRequest},
      {{"dudorazed", "work/task", context_}, &kErrInvalidRequest},
      {{"dudorazed", tree_.Join("link"), context_}, &kErrInvalidRequest},
      {{"dudorazed", context_, context_}, &kErrInvalidRequest},
      {{"dudorazed", root_, root_}, &kErrInvalidRequest},
      {{"claude", root_, context_}, &kErrHostUnavailable},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Make().Launch(ctx_, c.request).error().Is(*c.want)) << c.request.host << " " << c.request.working_directory;
  }
  EXPECT_TRUE(runner_->commands.empty());
  base::Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  EXPECT_TRUE(Make().Launch(cancelled, {"dudorazed", root_, context_}).error().Is(base::kCanceled));
}

TEST_F(LauncherTest, BuildsTheCommandAndReportsAStartThatFailed) {
  ASSERT_TRUE(Make().Launch(ctx_, {"dudorazed", root_, context_}).ok());
  ASSERT_EQ(runner_->commands.size(), 1u);
  const Command& command = runner_->commands[0];
  EXPECT_EQ(command.executable, tree_.Folder(KnownFolder::kLocalAppData) + "/DudoRazed/DudoRazed.exe");
  EXPECT_TRUE(command.arguments.empty());
  EXPECT_EQ(command.working_directory, root_);
  EXPECT_EQ(command.environment.back(), "MORVANE_TASK_CONTEXT=" + context_);

  runner_->fail = true;
  base::Status failed = Make().Launch(ctx_, {"dudorazed", root_, context_});
  EXPECT_EQ(failed.error().message(), "launch host: exec failed");
}

TEST_F(LauncherTest, TheStartedHostGetsTheSessionAndTheContextFileOnly) {
  const std::string host = tree_.Folder(KnownFolder::kLocalAppData) + "/DudoRazed/DudoRazed.exe";
  stub_host::InstallAt(host);
  Launcher launcher(std::make_shared<ExecCommandRunner>(), tree_.Queries());
  ASSERT_TRUE(launcher.Launch(ctx_, {"dudorazed", root_, context_}).ok());
  std::vector<stub_host::Launch> launches = stub_host::AwaitLaunches(host);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].cwd, root_);
  EXPECT_TRUE(launches[0].args.empty());
  EXPECT_EQ(launches[0].env, LaunchEnvironment(platform::SessionEnvironment(), context_));
  // Whatever else the test's own environment carries stays behind.
  for (const std::string& entry : launches[0].env) {
    const std::string name = entry.substr(0, entry.find('='));
    EXPECT_TRUE(name == "MORVANE_TASK_CONTEXT" || name == "PATH" || name == "HOME" || name == "USER" ||
                name == "LOGNAME" || name.starts_with("LC_") || name.starts_with("LANG") || name == "TZ" ||
                name.starts_with("XDG_") || name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "XAUTHORITY" ||
                name == "DBUS_SESSION_BUS_ADDRESS")
        << name;
  }
}

}  // namespace
}  // namespace hostlaunch
