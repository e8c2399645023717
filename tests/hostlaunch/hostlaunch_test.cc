// Host launch: the search through packages and folders on a scratch tree standing in for the
// system's, the request's checks, and a real start of the stub host with the environment it gets.
#include "hostlaunch/hostlaunch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "hostlaunch/stub_host.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/path_policy.h"
#include "platform/special_files.h"
#include "support/wine.h"

namespace hostlaunch {
namespace {

using platform::KnownFolder;

// Throws for an unknown name, so a misspelt host fails the test that asked instead of searching an
// empty list.
const HostCandidates& CandidatesOf(std::string_view host) {
  for (const HostCandidates& c : CompiledCandidates()) {
    if (c.host == host) return c;
  }
  throw std::runtime_error("no host");
}

// An environment less the variables Wine adds to every child's (its own and the system drive's),
// which a program on Windows itself never sees added.
platform::Environment WithoutWineAdditions(platform::Environment environment) {
  // Outside Wine the list passes through untouched, so there the comparison covers every variable.
  if (!platform::WineVersion()) return environment;
  // The two system names include their "=", so they match exactly, while "WINE" matches any name
  // that starts with it.
  std::erase_if(environment, [](const std::string& entry) {
    return entry.starts_with("WINE") || entry.starts_with("SystemDrive=") || entry.starts_with("SystemRoot=");
  });
  return environment;
}

// `relative` (elements split by '/') under `dir`, as this system writes paths.
std::string Under(const std::string& dir, std::string_view relative) {
  std::vector<std::string_view> elements = {dir};
  // "a/b" adds "a", then "b", and ends with start at 4, past the size of 3. The "<=" lets an empty
  // `relative` or a trailing '/' still add one empty element.
  for (std::size_t start = 0; start <= relative.size();) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    elements.push_back(relative.substr(start, end - start));
    start = end + 1;
  }
  return platform::NativePolicy().Join(elements);
}

// Known folders and packages inside a scratch directory.
class InstallTree {
 public:
  std::string Folder(KnownFolder folder) const {
    static const std::map<KnownFolder, std::string> names = {{KnownFolder::kProgramFiles, "ProgramFiles"},
                                                               {KnownFolder::kUserProgramFiles, "UserPrograms"},
                                                               {KnownFolder::kLocalAppData, "LocalAppData"}};
    // at() throws for a folder missing from the map, so a search that asks for a further known
    // folder needs an entry here first.
    return dir_.Join(names.at(folder));
  }
  // A package of `family` with this full name, installed under its own folder.
  std::string AddPackage(const std::string& family, const std::string& full_name) {
    // This registers the name and writes nothing. Nor is the name checked against the family,
    // which lets a test list a package that does not belong.
    packages_[family].push_back(full_name);
    return Under(dir_.path(), "packages/" + full_name);
  }
  void Put(const std::string& path, std::string_view bytes = "binary") { support::WriteFile(path, bytes); }
  // The three callbacks hold `this`, so the tree must outlive them, and they see packages and
  // files added after they were made. An unregistered family answers kUnavailable, whereas a
  // package path is composed for any name, registered or not.
  InstallQueries Queries() const {
    return {[this](std::string_view family) -> base::Result<std::vector<std::string>> {
              auto it = packages_.find(std::string(family));
              if (it == packages_.end()) return platform::kUnavailable;
              return it->second;
            },
            [this](std::string_view full_name) -> base::Result<std::string> {
              return Under(dir_.path(), "packages/" + std::string(full_name));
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
  // With nothing put in the tree yet, the search has to report the host as unavailable.
  EXPECT_TRUE(ResolveExecutable(CandidatesOf("dudorazed"), tree.Queries()).error().Is(kErrHostUnavailable));
  const std::string empty = Under(tree.Folder(KnownFolder::kProgramFiles), "Zaduzid/DudoRazed/DudoRazed.exe");
  const std::string second = Under(tree.Folder(KnownFolder::kProgramFiles), "DudoRazed/DudoRazed.exe");
  const std::string last = Under(tree.Folder(KnownFolder::kLocalAppData), "DudoRazed/DudoRazed.exe");
  // The zero-byte file stays in place for both lookups below. `last` wins while it is the one file
  // with content; once `second` exists it wins, which shows that the program folder is tried
  // before the local data folder.
  tree.Put(empty, "");
  tree.Put(last);
  EXPECT_EQ(ResolveExecutable(CandidatesOf("dudorazed"), tree.Queries()).value(), last);
  tree.Put(second);
  EXPECT_EQ(ResolveExecutable(CandidatesOf("dudorazed"), tree.Queries()).value(), second);
}

TEST(ExecutableSearch, PackagesComeFirstNewestVersionFirst) {
  InstallTree tree;
  const std::string codex = "OpenAI.Codex_2p2nqsd0c76g0";
  // This folder install is there from the start, so the first expectation shows a package beating
  // it.
  tree.Put(Under(tree.Folder(KnownFolder::kLocalAppData), "OpenAI/ChatGPT/ChatGPT.exe"));
  const std::string desktop = tree.AddPackage("OpenAI.ChatGPT-Desktop_2p2nqsd0c76g0",
                                              "OpenAI.ChatGPT-Desktop_30.0.0.0_x64__2p2nqsd0c76g0");
  tree.Put(Under(desktop, "app/ChatGPT.exe"));
  EXPECT_EQ(ResolveExecutable(CandidatesOf("codex"), tree.Queries()).value(), Under(desktop, "app/ChatGPT.exe"));

  // The desktop package at version 30 stays in the tree, yet 26.10 of the other family is expected
  // to win: versions are compared within one family, and the order of the families counts first.
  const std::string older = tree.AddPackage(codex, "OpenAI.Codex_26.2.0.0_x64__2p2nqsd0c76g0");
  const std::string newer = tree.AddPackage(codex, "OpenAI.Codex_26.10.0.0_x64__2p2nqsd0c76g0");
  // It is listed under the family but ends in another publisher, and version 99 would win on
  // number alone. The expected result shows that such a name is dropped.
  const std::string foreign = tree.AddPackage(codex, "OpenAI.Codex_99.0.0.0_x64__someoneelse00");
  tree.Put(Under(older, "app/ChatGPT.exe"));
  // The two versions carry different executable names, so the result also shows that the newer
  // version counts before the name of the program inside. As text, "26.2" would sort above
  // "26.10".
  tree.Put(Under(newer, "app/Codex.exe"));
  tree.Put(Under(foreign, "app/ChatGPT.exe"));
  EXPECT_EQ(ResolveExecutable(CandidatesOf("codex"), tree.Queries()).value(), Under(newer, "app/Codex.exe"));
}

TEST(ExecutableSearch, AFamilyOfMoreThan32PackagesYieldsNothing) {
  InstallTree tree;
  const std::string family = "Claude_pzs8sxrjxfjjc";
  // Counting from 0 to 32 makes 33 packages, one over the limit. The folder install is expected to
  // win, so an oversized family is dropped whole and not cut down to its first 32.
  for (int i = 0; i < 33; ++i) {
    tree.Put(Under(tree.AddPackage(family, "Claude_1.0." + std::to_string(i) + ".0_x64__pzs8sxrjxfjjc"), "Claude.exe"));
  }
  const std::string folder = Under(tree.Folder(KnownFolder::kLocalAppData), "AnthropicClaude/claude.exe");
  tree.Put(folder);
  EXPECT_EQ(ResolveExecutable(CandidatesOf("claude"), tree.Queries()).value(), folder);
}

TEST(PackageOrder, VersionsAreNumbersAndNamesWithoutOneComeLast) {
  std::vector<std::string> names = {
      "App_1.2.3_x64__pub",          "App_26.2.0.0_x64__pub", "App_26.10.0.0_x64__pub",
      "App_26.10.0.0_arm64__pub",    "App_65536.0.0.0__pub",  "App_3.0.0.0_x64__pub",
  };
  // Version parts compare as numbers, so 26.10 precedes 26.2. A name with three parts, or with a
  // part of 65536, which does not fit in 16 bits, counts as having no version and goes behind
  // 3.0.0.0. Where versions tie or are missing, the name later in text order is expected first:
  // "x64" before "arm64", and "App_65536..." before "App_1.2.3...", the reverse of their input
  // order.
  SortByPackageVersion(names, "App_pub");
  EXPECT_EQ(names, (std::vector<std::string>{"App_26.10.0.0_x64__pub", "App_26.10.0.0_arm64__pub",
                                             "App_26.2.0.0_x64__pub", "App_3.0.0.0_x64__pub",
                                             "App_65536.0.0.0__pub", "App_1.2.3_x64__pub"}));
  EXPECT_TRUE(PackageBelongsToFamily("App_1.0.0.0_x64__pub", "App_pub"));
  EXPECT_FALSE(PackageBelongsToFamily("App_1.0.0.0_x64__other", "App_pub"));
  // The name has to match up to its underscore, so "Apps" is not "App". A family with an empty
  // publisher, as in the next line, matches nothing.
  EXPECT_FALSE(PackageBelongsToFamily("Apps_1.0.0.0_x64__pub", "App_pub"));
  EXPECT_FALSE(PackageBelongsToFamily("App_1.0.0.0_x64__pub", "App_"));
}

TEST(LaunchEnvironment, TheContextFileIsNamedOnceAndLast) {
  const platform::Environment session = {"PATH=/bin", "morvane_task_context=old", "MORVANE_TASK_CONTEXT=older",
                                         "HOME=/home/u"};
  // Both old entries go whatever their letter case, the rest keep their order, and the new entry
  // is added at the end.
  EXPECT_EQ(LaunchEnvironment(session, "/app/context/t.json"),
            (platform::Environment{"PATH=/bin", "HOME=/home/u", "MORVANE_TASK_CONTEXT=/app/context/t.json"}));
}

// Records commands instead of starting them.
class RecordingRunner final : public CommandRunner {
 public:
  // The command is recorded before `fail` is looked at, so a start that is made to fail still
  // shows up in `commands`.
  base::Status Run(const base::Context&, const Command& command) override {
    commands.push_back(command);
    return fail ? base::Error::New("exec failed") : base::Ok();
  }
  std::vector<Command> commands;
  bool fail = false;
};

// Gives the tests a valid request to start from: one installed host, a working directory and a
// context file. A test then spoils one part of it, so a refusal can be put down to that part.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    support::MakeDir(root_);
    support::WriteFile(context_, "{}");
    tree_.Put(Under(tree_.Folder(KnownFolder::kLocalAppData), "DudoRazed/DudoRazed.exe"));
  }
  Launcher Make() { return Launcher(runner_, tree_.Queries()); }

  base::Context ctx_ = base::Context::Background();
  // Members are initialised in the order declared, and `root_` and `context_` call into `tree_`,
  // so it has to stay above them.
  InstallTree tree_;
  std::string root_ = tree_.Join("work/task");
  std::string context_ = tree_.Join("app/context/t.json");
  // Shared with the launchers from Make(), so a test can read the commands after the temporary
  // launcher is gone.
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
};

TEST_F(LauncherTest, RefusesRequestsItCannotHonour) {
  struct Case {
    Request request;
    const base::Sentinel* want;
  };
  // In order: a known host in the wrong case, an unknown one, a trailing slash, a relative
  // directory, a file as the directory, a directory as the context file, and a known host that is
  // not installed in this tree. Host problems and path problems give different errors.
  std::vector<Case> cases = {
      {{"Claude", root_, context_}, &kErrHostUnavailable},
      {{"vim", root_, context_}, &kErrHostUnavailable},
      {{"dudorazed", root_ + "/", context_}, &kErrInvalidRequest},
      {{"dudorazed", "work/task", context_}, &kErrInvalidRequest},
      {{"dudorazed", context_, context_}, &kErrInvalidRequest},
      {{"dudorazed", root_, root_}, &kErrInvalidRequest},
      {{"claude", root_, context_}, &kErrHostUnavailable},
  };
  // Wine makes no symbolic link: that case waits for a run on Windows itself.
  if (!platform::WineVersion()) {
    ASSERT_TRUE(platform::CreateSymlink(root_, tree_.Join("link")).ok());
    cases.push_back({{"dudorazed", tree_.Join("link"), context_}, &kErrInvalidRequest});
  }
  for (const Case& c : cases) {
    EXPECT_TRUE(Make().Launch(ctx_, c.request).error().Is(*c.want)) << c.request.host << " " << c.request.working_directory;
  }
  // None of the refused requests may have reached the runner.
  EXPECT_TRUE(runner_->commands.empty());
  base::Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  // The request itself is valid, so the cancelled context is the one reason left for the error.
  EXPECT_TRUE(Make().Launch(cancelled, {"dudorazed", root_, context_}).error().Is(base::kCanceled));
}

TEST_F(LauncherTest, BuildsTheCommandAndReportsAStartThatFailed) {
  ASSERT_TRUE(Make().Launch(ctx_, {"dudorazed", root_, context_}).ok());
  ASSERT_EQ(runner_->commands.size(), 1u);
  const Command& command = runner_->commands[0];
  EXPECT_EQ(command.executable, Under(tree_.Folder(KnownFolder::kLocalAppData), "DudoRazed/DudoRazed.exe"));
  EXPECT_TRUE(command.arguments.empty());
  EXPECT_EQ(command.working_directory, root_);
  // back() also checks the position: the context file's variable is expected at the end of the
  // environment.
  EXPECT_EQ(command.environment.back(), "MORVANE_TASK_CONTEXT=" + context_);

  runner_->fail = true;
  base::Status failed = Make().Launch(ctx_, {"dudorazed", root_, context_});
  // The launcher keeps the runner's message and puts its own prefix in front.
  EXPECT_EQ(failed.error().message(), "launch host: exec failed");
}

TEST_F(LauncherTest, TheStartedHostGetsTheSessionAndTheContextFileOnly) {
  const std::string host = Under(tree_.Folder(KnownFolder::kLocalAppData), "DudoRazed/DudoRazed.exe");
  // Replaces the placeholder that SetUp wrote at this path with a program that can really run.
  stub_host::InstallAt(host);
  Launcher launcher(std::make_shared<ExecCommandRunner>(), tree_.Queries());
  ASSERT_TRUE(launcher.Launch(ctx_, {"dudorazed", root_, context_}).ok());
  // The stub writes its record from its own process, so the test polls for it. On a timeout
  // AwaitLaunches returns what it has, and the size check below then stops the test before
  // launches[0] is read.
  std::vector<stub_host::Launch> launches = stub_host::AwaitLaunches(host);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].cwd, root_);
  EXPECT_TRUE(launches[0].args.empty());
  // The lists are compared entry by entry, so order counts as well as content. Both sides go
  // through the same filter, which keeps the comparison fair under Wine.
  EXPECT_EQ(WithoutWineAdditions(launches[0].env),
            WithoutWineAdditions(LaunchEnvironment(platform::SessionEnvironment(), context_)));
  // Whatever else the test's own environment carries stays behind: what arrives is the session's
  // (a desktop session's variables on POSIX systems, the user's profile and system folders on
  // Windows).
  const std::set<std::string, std::less<>> session_names = {
      "MORVANE_TASK_CONTEXT", "PATH", "HOME", "USER", "LOGNAME", "TZ", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
      "DBUS_SESSION_BUS_ADDRESS", "ComSpec", "PATHEXT", "windir", "TEMP", "TMP", "APPDATA", "HOMEDRIVE", "HOMEPATH",
      "LOCALAPPDATA", "USERDOMAIN", "USERNAME", "USERPROFILE", "ALLUSERSPROFILE", "ProgramData", "PUBLIC",
      "ProgramFiles", "SystemDrive", "SystemRoot"};
  for (const std::string& entry : WithoutWineAdditions(launches[0].env)) {
    // The name ends at the first "=", so a value containing "=" does no harm. An entry that starts
    // with "=" gives an empty name, which the check below refuses.
    const std::string name = entry.substr(0, entry.find('='));
    EXPECT_TRUE(session_names.contains(name) || name.starts_with("LC_") || name.starts_with("LANG") ||
                name.starts_with("XDG_"))
        << name;
  }
  // The host records its launch before it ends, and Windows keeps a running program's working
  // directory: the tree goes once the host has left it.
  EXPECT_TRUE(support::WaitUntil([&] { return platform::RemoveAll(root_).ok(); }, "the host to leave its directory"));
}

}  // namespace
}  // namespace hostlaunch
