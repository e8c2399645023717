// `pull` with a configured runner (how results are printed and what the runner is asked) and
// with the default engine (what stops it before the engine runs).
#include <gtest/gtest.h>

#include <functional>

#include "cli/cli.h"
#include "harness.h"
#include "localsync/control.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "platform/special_files.h"
#include "platform/wine.h"
#include "support/temp_dir.h"

namespace cli {
namespace {

using localsync::NextAction;
using localsync::PullStatus;
using testing::RunCommand;

class ScriptedPull final : public PullRunner {
 public:
  // `effect`, when given, is what the pull does to the disk before it answers.
  explicit ScriptedPull(localsync::Result result, std::function<void(const std::string& root)> effect = {})
      : result_(std::move(result)), effect_(std::move(effect)) {}
  localsync::Result Pull(const base::Context&, const localsync::PullRequest& request) override {
    requests.push_back(request);
    if (effect_) effect_(request.workspace_root);
    return result_;
  }
  std::vector<localsync::PullRequest> requests;

 private:
  localsync::Result result_;
  std::function<void(const std::string& root)> effect_;
};

localsync::Result Pulled(std::string backup) {
  localsync::Result r;
  r.status = PullStatus::kPulled;
  r.artifact_slug = "a_AAAAAAAAAAAAAAAA";
  r.revision = 7;
  r.manifest_hash = std::string(64, 'c');
  r.file_count = 3;
  r.total_bytes = 19;
  r.backup = std::move(backup);
  r.room_url = "https://morvane.example.com/artifacts/a_AAAAAAAAAAAAAAAA";
  r.next_action = NextAction::kDone;
  return r;
}

TEST(Pull, ResultsAsTextOrOneJSONLine) {
  const std::string hash(64, 'c');
  localsync::Result refused = Pulled("");
  refused.status = PullStatus::kForceRequired;
  refused.next_action = NextAction::kConfirmForcePull;
  // A pull given up over an unreadable journal names where it kept what it found.
  localsync::Result given_up = localsync::Failure(PullStatus::kRevisionConflict, NextAction::kRetryPull);
  given_up.backup = ".artifact/backup/k";
  // What the engine answers when the process is interrupted mid-pull, and when the service is
  // out of reach.
  const localsync::Result cut_short = localsync::Failure(PullStatus::kServerUnavailable, NextAction::kRetryRecovery);
  // Kept in more than one place: each is named, the first-named one staying where it was.
  localsync::Result kept_twice = Pulled("../site.kept-1");
  kept_twice.backups = {".artifact/backup/own", "../site.kept-1"};
  localsync::Result given_up_aside = given_up;
  given_up_aside.backup = "../site.kept-2";
  given_up_aside.backups = {"../site.kept-2", ".artifact/backup/k"};
  // An artifact with no revision yet.
  localsync::Result nothing = localsync::Failure(PullStatus::kUpToDate, NextAction::kDone);
  nothing.artifact_slug = "a_AAAAAAAAAAAAAAAA";
  // Beside the action word, what a person types next.
  const std::string force_line =
      "pull 未完成：force_required；下一步：confirm_force_pull（确认可以覆盖本地改动后，加上 --force 再运行；"
      "被覆盖的内容会先备份）\n";
  const std::string retry_line = "pull 未完成：revision_conflict；下一步：retry_pull（再次运行同一条命令）\n";
  struct Row {
    const char* name;
    localsync::Result result;
    bool json;
    int code;
    std::string out;
    std::string err;
    bool interrupted = false;
  };
  const Row rows[] = {
      {"pulled", Pulled(""), false, 0, "产出物 a_AAAAAAAAAAAAAAAA 已安全拉取到修订版 7。\n", ""},
      {"pulled with a backup", Pulled(".artifact/backup/x<&>"), false, 0,
       "产出物 a_AAAAAAAAAAAAAAAA 已安全拉取到修订版 7。\n原本地内容备份：.artifact/backup/x<&>\n", ""},
      {"pulled, json", Pulled(""), true, 0,
       R"({"schema_version":"morvane.pull-result/v1","status":"pulled","artifact_slug":"a_AAAAAAAAAAAAAAAA","revision":7,"manifest_hash":")" +
           hash + R"(","file_count":3,"total_bytes":19,"backup":"","next_action":"done"})" "\n",
       ""},
      {"pulled with a backup, json", Pulled(".artifact/backup/x<&>"), true, 0,
       R"({"schema_version":"morvane.pull-result/v1","status":"pulled","artifact_slug":"a_AAAAAAAAAAAAAAAA","revision":7,"manifest_hash":")" +
           hash + R"(","file_count":3,"total_bytes":19,"backup":".artifact/backup/x\u003c\u0026\u003e","next_action":"done"})" "\n",
       ""},
      {"pulled, kept in two places", kept_twice, false, 0,
       "产出物 a_AAAAAAAAAAAAAAAA 已安全拉取到修订版 7。\n原本地内容备份：.artifact/backup/own\n原本地内容备份：../site.kept-1\n",
       ""},
      {"pulled, kept in two places, json", kept_twice, true, 0,
       R"({"schema_version":"morvane.pull-result/v1","status":"pulled","artifact_slug":"a_AAAAAAAAAAAAAAAA","revision":7,"manifest_hash":")" +
           hash +
           R"(","file_count":3,"total_bytes":19,"backup":"../site.kept-1","backups":[".artifact/backup/own","../site.kept-1"],"next_action":"done"})" "\n",
       ""},
      {"given up, kept in two places", given_up_aside, false, 1, "",
       retry_line + "原本地内容备份：../site.kept-2\n原本地内容备份：.artifact/backup/k\n"},
      {"given up, kept in two places, json", given_up_aside, true, 1,
       R"({"schema_version":"morvane.pull-result/v1","status":"revision_conflict","backup":"../site.kept-2","backups":["../site.kept-2",".artifact/backup/k"],"next_action":"retry_pull"})" "\n",
       ""},
      {"nothing to pull", nothing, false, 0, "产出物 a_AAAAAAAAAAAAAAAA 还没有任何修订版，没有需要拉取的内容。\n", ""},
      {"nothing to pull, json", nothing, true, 0,
       R"({"schema_version":"morvane.pull-result/v1","status":"up_to_date","next_action":"done"})" "\n", ""},
      {"refused by the engine", refused, false, 1, "", force_line},
      {"refused by the engine, json", refused, true, 1,
       R"({"schema_version":"morvane.pull-result/v1","status":"force_required","next_action":"confirm_force_pull"})" "\n", ""},
      {"given up", given_up, false, 1, "", retry_line + "原本地内容备份：.artifact/backup/k\n"},
      {"given up, json", given_up, true, 1,
       R"({"schema_version":"morvane.pull-result/v1","status":"revision_conflict","backup":".artifact/backup/k","next_action":"retry_pull"})" "\n",
       ""},
      // Why, as doctor finds it at the same address (where no service answers in these tests).
      {"service out of reach", cut_short, false, 1, "",
       "pull 未完成：server_unavailable；下一步：retry_recovery（再次运行同一条命令）\n"
       "诊断详情：request health endpoint: HTTP transport failed（http://127.0.0.1:8080）\n"},
      {"service out of reach, json", cut_short, true, 1,
       R"({"schema_version":"morvane.pull-result/v1","status":"server_unavailable","next_action":"retry_recovery"})" "\n",
       "诊断详情：request health endpoint: HTTP transport failed（http://127.0.0.1:8080）\n"},
      {"no artifact named for an unbound folder", localsync::Failure(PullStatus::kTargetRequired, NextAction::kChooseArtifact),
       false, 1, "", "pull 未完成：target_required；下一步：choose_artifact（用 --artifact a_… 指定要拉取的产出物）\n"},
      {"records of the folder it cannot use",
       localsync::Failure(PullStatus::kLocalStateInvalid, NextAction::kRepairLocalState), false, 1, "",
       "pull 未完成：local_state_invalid；下一步：repair_local_state（换一个新的或空的文件夹，用 --workspace 指定它再运行）\n"},
      {"a half-finished operation it could not recover", localsync::RecoveryRequired(), false, 1, "",
       "pull 未完成：recovery_required；下一步：recover_workspace（再次运行同一条命令，完成上次中断的操作）\n"},
      {"stopped by an interrupt", cut_short, false, 1, "", "pull 已停止；再次运行同一条 artifact pull 命令即可完成。\n", true},
      {"stopped by an interrupt, json", cut_short, true, 1,
       R"({"schema_version":"morvane.pull-result/v1","status":"stopped","next_action":"retry_pull"})" "\n", "", true},
      // An answer the interrupt did not make is said as it is.
      {"refused while interrupted", refused, false, 1, "", force_line, true},
      {"pulled while interrupted", Pulled(""), false, 0, "产出物 a_AAAAAAAAAAAAAAAA 已安全拉取到修订版 7。\n", "", true},
  };
  for (const Row& row : rows) {
    Config config = testing::TestConfig();
    config.pull_runner = std::make_shared<ScriptedPull>(row.result);
    std::vector<std::string> args = {"pull", "--workspace", "site"};
    if (row.json) args.push_back("--json");
    base::Context interrupted = base::Context::Background().WithCancel();
    interrupted.Cancel();
    auto outcome = RunCommand(args, config, row.interrupted ? interrupted : base::Context::Background());
    EXPECT_EQ(outcome.code, row.code) << row.name;
    EXPECT_EQ(outcome.out, row.out) << row.name;
    EXPECT_EQ(outcome.err, row.err) << row.name;
  }
}

TEST(Pull, AConfiguredRunnerIsAskedAsGivenWithoutLoginOrServerChecks) {
  Config config = testing::TestConfig();
  auto runner = std::make_shared<ScriptedPull>(Pulled(""));
  config.pull_runner = runner;
  config.credential_store = nullptr;
  config.server_url = "not a url";
  auto outcome = RunCommand({"pull", "--workspace", " rel/../site ", "--artifact", "a_x", "--force"}, config);
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  ASSERT_EQ(runner->requests.size(), 1u);
  EXPECT_EQ(runner->requests[0].workspace_root, " rel/../site ");
  EXPECT_EQ(runner->requests[0].artifact_slug, "a_x");
  EXPECT_TRUE(runner->requests[0].force);
  EXPECT_FALSE(runner->requests[0].expectation.has_value());

  runner->requests.clear();
  EXPECT_EQ(RunCommand({"pull"}, config).code, 0);
  ASSERT_EQ(runner->requests.size(), 1u);
  EXPECT_EQ(runner->requests[0].workspace_root, platform::WorkingDirectory().value());
  EXPECT_EQ(runner->requests[0].artifact_slug, "");
  EXPECT_FALSE(runner->requests[0].force);
}

// What stands at the folder's path, when that is no folder to pull into, is named as the cause of
// a refusal of the folder, after the result, on standard error even beside --json (as doctor's
// details are), and what to type beside the action word says what to do about it: make the
// missing parent (with the command that makes it), name another folder for a file or a link. A
// "~" after "=", which no shell expands, is pointed out. The engine's own cause of a refusal of
// what another account holds is named when the path holds a folder, and the JSON line carries it.
TEST(Pull, WhatStandsAtTheFoldersPathIsNamedAsTheCause) {
  support::TempDir dir;
  support::WriteFile(dir.Join("afile"), "x");
  const bool links = !platform::WineVersion() && platform::CreateSymlink(dir.Join("nowhere"), dir.Join("dangling")).ok();
  const std::string parent = platform::NativePolicy().Clean(dir.Join("nope/deeper"));
  const localsync::Result unusable =
      localsync::Failure(PullStatus::kWorkspaceControlUnavailable, NextAction::kChooseSafeWorkspace);
  const localsync::Result invalid = localsync::Failure(PullStatus::kLocalStateInvalid, NextAction::kRepairLocalState);
  localsync::Result held = unusable;
  held.cause = "../.artifact-txn-0 is owned by user 1001 (alice): another user of this computer has an unfinished "
               "operation on this folder";
  const std::string unusable_line = "pull 未完成：workspace_control_unavailable；下一步：choose_safe_workspace";
  const std::string invalid_line = "pull 未完成：local_state_invalid；下一步：repair_local_state";
  const std::string other_folder = "（用 --workspace 换一个新的或空的文件夹）\n";
  const std::string json =
      R"({"schema_version":"morvane.pull-result/v1","status":"workspace_control_unavailable","next_action":"choose_safe_workspace"})" "\n";
  const std::string here = platform::WorkingDirectory().value();
  struct Row {
    const char* name;
    std::vector<std::string> args;
    localsync::Result result;
    std::string out;
    std::string err;
    bool link = false;
  };
  const Row rows[] = {
      {"parent missing", {"--workspace", dir.Join("nope/deeper/site")}, unusable, "",
       unusable_line + "（先建好上级文件夹：" + platform::MakeDirectoriesCommand(parent) + "，再次运行同一条命令）\n" +
           "诊断详情：上级文件夹不存在：" + parent + "\n"},
      {"parent missing, json", {"--workspace", dir.Join("nope/deeper/site"), "--json"}, unusable, json,
       "诊断详情：上级文件夹不存在：" + parent + "\n"},
      {"a tilde no shell expanded", {"--workspace=~/work/site"}, unusable, "",
       unusable_line + "（用 --workspace 写出文件夹的完整路径再运行）\n"
                       "诊断详情：文件夹不存在：~/work/site（写在 = 之后的 ~ 不会被 shell 展开）\n"},
      {"a file", {"--workspace", dir.Join("afile")}, invalid, "",
       invalid_line + other_folder + "诊断详情：" + dir.Join("afile") + " 是文件，不是文件夹\n"},
      {"a link to nothing", {"--workspace", dir.Join("dangling")}, invalid, "",
       invalid_line + other_folder + "诊断详情：" + dir.Join("dangling") + " 是符号链接，它指向的位置不存在\n", true},
      // The folder is there: the command cannot tell why the engine could not use it.
      {"present", {"--workspace", here}, unusable, "", unusable_line + "（用 --workspace 换一个只有本用户能改动的文件夹）\n"},
      {"held by another account", {"--workspace", here}, held, "",
       unusable_line + "（用 --workspace 换一个只有本用户能改动的文件夹）\n诊断详情：" + held.cause + "\n"},
      {"held by another account, json", {"--workspace", here, "--json"}, held,
       R"({"schema_version":"morvane.pull-result/v1","status":"workspace_control_unavailable","cause":")" + held.cause +
           R"(","next_action":"choose_safe_workspace"})" "\n",
       "诊断详情：" + held.cause + "\n"},
      {"parent missing, another failure", {"--workspace", dir.Join("nope/deeper/site")},
       localsync::Failure(PullStatus::kAuthenticationRequired, NextAction::kBeginLogin), "",
       "pull 未完成：authentication_required；下一步：begin_login（运行 artifact login）\n"},
  };
  for (const Row& row : rows) {
    if (row.link && !links) continue;
    Config config = testing::TestConfig();
    config.pull_runner = std::make_shared<ScriptedPull>(row.result);
    std::vector<std::string> args = {"pull"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    auto outcome = RunCommand(args, config);
    EXPECT_EQ(outcome.code, 1) << row.name;
    EXPECT_EQ(outcome.out, row.out) << row.name;
    EXPECT_EQ(outcome.err, row.err) << row.name;
  }
}

// An artifact refused for the folder never sends the person back to the --artifact they typed: a
// folder that holds another artifact says which, and where the one asked for goes instead; one
// synced with another service says that; an artifact this login cannot pull says so. Only a pull
// that named none is asked to name one.
TEST(Pull, ARefusedArtifactNamesWhatTheFolderHoldsAndWhereTheOtherGoes) {
  const std::string a = "a_AAAAAAAAAAAAAAAA";
  const std::string b = "a_BBBBBBBBBBBBBBBB";
  localsync::Result holds_a = localsync::Failure(PullStatus::kTargetUnavailable, NextAction::kChooseArtifact);
  holds_a.artifact_slug = a;
  const localsync::Result unavailable = localsync::Failure(PullStatus::kTargetUnavailable, NextAction::kChooseArtifact);
  const std::string line = "pull 未完成：target_unavailable；下一步：choose_artifact";
  const std::string other_service = line + "（这个文件夹是从另一个 Voraveva Server 拉取的：用 --workspace 换一个新的或空的文件夹）\n";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    localsync::Result result;
    std::string err;
  };
  const Row rows[] = {
      {"another artifact's folder", {"--artifact", b}, holds_a,
       line + "（这个文件夹存放的是产出物 " + a + "：要拉取 " + b + "，用 --workspace 换一个新的或空的文件夹；要更新 " + a +
           "，去掉 --artifact 再运行）\n"},
      {"the same artifact, of another service", {"--artifact", a}, holds_a, other_service},
      {"no artifact named, another service's folder", {}, holds_a, other_service},
      {"an artifact this login cannot pull", {"--artifact", b}, unavailable,
       line + "（本账号无法拉取产出物 " + b + "：核对这个 slug，或请产出物的所有者把它共享给本账号）\n"},
      {"no artifact named", {}, unavailable, line + "（用 --artifact a_… 指定要拉取的产出物）\n"},
  };
  for (const Row& row : rows) {
    Config config = testing::TestConfig();
    config.pull_runner = std::make_shared<ScriptedPull>(row.result);
    std::vector<std::string> args = {"pull", "--workspace", "site"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    auto outcome = RunCommand(args, config);
    EXPECT_EQ(outcome.code, 1) << row.name;
    EXPECT_EQ(outcome.out, "") << row.name;
    EXPECT_EQ(outcome.err, row.err) << row.name;
  }
}

// The folder a pull made goes again when the pull did not happen, as long as it is the empty
// folder it made and no operation waits beside it; anything else in its place stays.
TEST(Pull, AFolderThePullMadeGoesWhenThePullDoesNotHappen) {
  const localsync::Result failed = localsync::Failure(PullStatus::kServerUnavailable, NextAction::kRetryRecovery);
  auto nothing = [](const std::string&) {};
  struct Row {
    const char* name;
    localsync::Result result;
    std::function<void(const std::string& root)> effect;
    bool kept;
  };
  const Row rows[] = {
      {"failed", failed, nothing, false},
      {"refused", localsync::Failure(PullStatus::kTargetRequired, NextAction::kChooseArtifact), nothing, false},
      {"failed, with a file put in it meanwhile", failed,
       [](const std::string& root) { support::WriteFile(root + "/mine.txt", "x"); }, true},
      {"failed, with its operation waiting beside it", failed,
       [](const std::string& root) { support::MakeDir(localsync::ResolveControl(root)->path); }, true},
      {"pulled", Pulled(""), nothing, true},
  };
  for (const Row& row : rows) {
    support::TempDir dir;
    const std::string root = dir.Join("new");
    Config config = testing::TestConfig();
    config.pull_runner = std::make_shared<ScriptedPull>(row.result, [&](const std::string& given) {
      EXPECT_TRUE(platform::Lstat(given).ok()) << row.name << ": the folder is made before the pull";
      row.effect(given);
    });
    RunCommand({"pull", "--workspace", root}, config);
    EXPECT_EQ(platform::Lstat(root).ok(), row.kept) << row.name;
  }
}

class NoBindings final : public localsync::BindingStore {
 public:
  base::Result<localsync::Binding> Load(const base::Context&, std::string_view) override {
    return base::Error(localsync::kErrBindingMissing);
  }
};

TEST(Pull, TheDefaultEngineNeedsAServerThisDevicesLoginAndABindingStore) {
  auto logged_in = testing::LoggedInStore();
  struct Row {
    const char* name;
    std::shared_ptr<credentialstore::Store> store;
    std::shared_ptr<localsync::BindingStore> bindings;
    std::vector<std::string> args;
    std::string line;
  };
  const Row rows[] = {
      {"no stored login", testing::MemoryStore(), nullptr, {},
       R"("status":"authentication_required","next_action":"begin_login")"},
      {"a login of another device", std::make_shared<testing::InstallationOnlyStore>(false), nullptr, {},
       R"("status":"authentication_required","next_action":"begin_login")"},
      {"not a server address", logged_in, nullptr, {"--server", "mailto:x@y"},
       R"("status":"target_unavailable","next_action":"choose_artifact")"},
      {"plain http to a remote host", logged_in, nullptr, {"--server", "http://morvane.example.com"},
       R"("status":"target_unavailable","next_action":"choose_artifact")"},
      // The test environment names no local app data directory.
      {"no legacy binding store", logged_in, nullptr, {},
       R"("status":"local_state_invalid","next_action":"repair_local_state")"},
      {"no pull-operation secrets", std::make_shared<testing::InstallationOnlyStore>(true), std::make_shared<NoBindings>(), {},
       R"("status":"recovery_required","next_action":"recover_workspace")"},
  };
  for (const Row& row : rows) {
    Config config = testing::TestConfig();
    config.credential_store = row.store;
    config.binding_store = row.bindings;
    config.server_url = "https://morvane.example.com";
    std::vector<std::string> args = {"pull", "--json", "--workspace", "/nonexistent/site"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    auto outcome = RunCommand(args, config);
    EXPECT_EQ(outcome.code, 1) << row.name;
    EXPECT_EQ(outcome.out, R"({"schema_version":"morvane.pull-result/v1",)" + row.line + "}\n") << row.name;
    EXPECT_EQ(outcome.err, "") << row.name;
  }

  Config config = testing::TestConfig();
  auto text = RunCommand({"pull", "--workspace", "/nonexistent/site"}, config);
  EXPECT_EQ(text.code, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "pull 未完成：authentication_required；下一步：begin_login（运行 artifact login）\n");
  // An address the pull cannot use is the person's own --server, never the artifact.
  config.credential_store = logged_in;
  auto address = RunCommand({"pull", "--workspace", "/nonexistent/site", "--artifact", "a_AAAAAAAAAAAAAAAA", "--server",
                             "http://morvane.example.com"},
                            config);
  EXPECT_EQ(address.code, 1);
  EXPECT_EQ(address.err,
            "pull 未完成：target_unavailable；下一步：choose_artifact（用 --server 换一个有效的 Voraveva Server "
            "地址，远程服务须用 https）\n");
}

}  // namespace
}  // namespace cli
