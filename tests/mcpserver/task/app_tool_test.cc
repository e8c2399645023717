// artifact_prepare_task_app's handler against the fake service: only for the task the last
// context read named and the installation that read it, a snapshot made once and remembered by the
// publish authority, and every later context read withdrawing that grant.
#include <gtest/gtest.h>

#include <future>

#include "credentialstore/memory_backend.h"
#include "fakeservice/fake_service.h"
#include "localsync/legacy_bindings.h"
#include "localsync/lock.h"
#include "mcpserver/task/coordinator.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace mcpserver {
namespace {

// App id shared by the versions this file registers; tests that need a different bundle add a new
// version of this app under another version id and bind it to a task of their own.
const char kToolApp[] = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const char kToolVersion[] = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Runs a real TaskCoordinator against the in-process fake service, with credentials held in memory
// and files under a temporary directory. The fixture keeps its own pointer to the publish
// authority given to the coordinator, so a test can see a grant appear or vanish without going
// through another tool.
class TaskAppToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    store_ = credentialstore::ForLocalProfile(credentialstore::LocalProfile::kDudorazed,
                                              std::make_shared<credentialstore::MemoryBackend>())
                 .value();
    owner_ = fake_.AddInstallation();
    SignIn(owner_);
    team_ = fake_.AddTeam("Team", {owner_.user_id});
    task_ = fake_.AddTask(team_, "Build", owner_.user_id);
    other_task_ = fake_.AddTask(team_, "Other", owner_.user_id);
    // Binds the one-file version to task_ only. other_task_ gets no version of its own, and the
    // first test relies on that when it expects not_found for it.
    fake_.Control("add_app_version", {{"app_id", kToolApp},
                                      {"version_id", kToolVersion},
                                      {"task_public_id", task_},
                                      {"entry", "index.html"},
                                      {"files", {{{"path", "index.html"}, {"content", "<h1>app</h1>"}, {"mime", "text/html"}}}}});
    Config config;
    config.host = credentialstore::Host::kDudorazed;
    config.server_url = fake_.origin();
#ifdef MORVANE_TEST_HOOKS
    config.http_client = apiclient::HTTPClient{apiclient::TestTransport({}), std::chrono::milliseconds(10'000)};
#endif
    config.credential_store = store_;
    config.managed_publish_root = dir_.Join("appdir/managed-publish");
    // Only the parent directory is made here. Snapshots are later expected under appdir/app-tasks,
    // beside managed-publish, and some tests check that app-tasks does not exist after a refusal,
    // so it must not be created in advance.
    support::MakeDir(dir_.Join("appdir"));
    config.lock_manager = localsync::NewLockManager(dir_.Join("locks")).value();
    config.binding_store = localsync::NewFileBindingStore(dir_.Join("bindings.json")).value();
    // The coordinator shares this object with the fixture. With a separate authority, Granted and
    // Authorized would look at one that never receives a grant.
    config.task_app_publish = authority_;
    std::optional<TaskCoordinator::Options> options = TaskCoordinator::OptionsFor(config);
    ASSERT_TRUE(options.has_value());
#if defined(MORVANE_TEST_HOOKS)
    // The hook looks at at_checkpoint_ each time it is called, so a test may set or clear the
    // function after SetUp. While it is empty, each checkpoint succeeds and the preparation runs
    // straight through.
    options->app_checkpoint = [this](std::string_view at) { return at_checkpoint_ ? at_checkpoint_(at) : base::Ok(); };
#endif
    coordinator_ = std::make_shared<TaskCoordinator>(*std::move(options));
  }

  // Saves the installation under the store's own device id, so signing in a second time changes
  // the installation and perhaps the user, but keeps the device. Tests call it again in mid-test
  // to stand for a new sign-in.
  void SignIn(const fakeservice::Installation& installation) {
    base::Result<uuid::UUID> device = store_->DeviceID(ctx_);
    ASSERT_TRUE(device.ok());
    ASSERT_TRUE(store_
                    ->SaveInstallation(ctx_, {*device, uuid::Parse(installation.installation_id).value(),
                                              uuid::Parse(installation.user_id).value(), installation.credential})
                    .ok());
  }
  // Called for its effect as much as for its status: a successful read makes this task the one
  // that may be prepared, and withdraws a grant made earlier.
  std::string Read(const std::string& task) {
    return coordinator_->GetContext(ctx_, {team_, task, ""}).status;
  }
  // Asks for task_ whatever was read last, so after Read(other_task_) this call is the mismatched
  // one.
  PrepareTaskAppOutput Prepare() { return coordinator_->PrepareTaskApp(ctx_, {team_, task_}); }
  // Joins the three fields with single spaces so that one comparison pins the status, the next
  // action and the exact message together.
  static std::string Words(const PrepareTaskAppOutput& out) {
    return out.status + " " + out.next_action + " " + out.message;
  }
  // Looks the grant up for owner_ with just the user and installation ids filled in. A test that
  // signs in as someone else has to ask the authority itself, as the takeover test does.
  bool Granted() {
    credentialstore::Installation installation;
    installation.user_id = uuid::Parse(owner_.user_id).value();
    installation.installation_id = uuid::Parse(owner_.installation_id).value();
    return authority_->Binding(credentialstore::Host::kDudorazed, installation).has_value();
  }
  // Asks whether this one path may be published under the current grant, which is a finer question
  // than Granted: a binding could exist and still not cover the file.
  bool Authorized(const std::string& path) {
    std::vector<publish::PreparePublishFile> files{{path, ""}};
    return authority_->AuthorizeFiles(files).has_value();
  }
  // Counts logged requests whose path contains the text; the comparison adds 1 or 0. The log runs
  // from the start of the test or from the last ClearRequests, so clear it first when only one
  // call is of interest.
  int BundleRequests(std::string_view what) const {
    int n = 0;
    for (const fakeservice::LoggedRequest& r : fake_.Requests()) n += r.path.find(what) != std::string::npos;
    return n;
  }

  fakeservice::FakeService fake_;
  support::TempDir dir_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<credentialstore::Store> store_;
  fakeservice::Installation owner_;
  std::string team_;
  std::string task_;
  std::string other_task_;
  std::shared_ptr<TaskAppPublishAuthority> authority_ = std::make_shared<TaskAppPublishAuthority>();
  std::shared_ptr<TaskCoordinator> coordinator_;
  // Asked at each step of a preparation where the coordinator offers a checkpoint.
  std::function<base::Status(std::string_view)> at_checkpoint_;
};

// The expected texts have the form Words builds: status, next action, message. A change of wording
// in the handler has to be made here too.
constexpr std::string_view kContextRequired =
    "task_context_required get_task_context 请先读取当前任务的完整可信上下文，再准备任务应用。";
constexpr std::string_view kFilesChanged =
    "local_app_files_changed stop_for_user_decision "
    "本地应用包文件与清单不一致，不会覆盖其中的产出。请把 execution_root 所在的任务文件夹整个移到别处保存，再重新准备任务应用。";

TEST_F(TaskAppToolTest, OnlyTheTaskOfTheLastContextReadIsPrepared) {
  // Nothing has been read yet, so even the task's owner is refused.
  EXPECT_EQ(Words(Prepare()), kContextRequired);
  ASSERT_EQ(Read(task_), "ok");
  fake_.ClearRequests();
  PrepareTaskAppOutput ready = Prepare();
  ASSERT_EQ(Words(ready), "ready read_app_entry 应用项目文件已完整校验");
  // rfind with start position 0 can match only at the beginning, so a result of 0 means the root
  // starts with this directory.
  EXPECT_EQ(ready.execution_root.rfind(dir_.Join("appdir/app-tasks/"), 0), 0u) << ready.execution_root;
  EXPECT_EQ(ready.entry, "index.html");
  EXPECT_EQ(ready.file_count, 1);
  // The bundle holds one file, so a first preparation fetches exactly one blob.
  EXPECT_EQ(BundleRequests("/blobs/"), 1);
  EXPECT_TRUE(Granted());

  // The same task again: verified, nothing downloaded, still asked of the service.
  fake_.ClearRequests();
  EXPECT_EQ(Prepare().execution_root, ready.execution_root);
  EXPECT_EQ(BundleRequests("/blobs/"), 0);
  EXPECT_EQ(BundleRequests("/bundle/prepare"), 1);

  // Reading another task's context withdraws the grant and the trust in the first task.
  ASSERT_EQ(Read(other_task_), "ok");
  // The read alone withdraws the grant; no preparation of the other task has been asked for yet.
  EXPECT_FALSE(Granted());
  EXPECT_EQ(Words(Prepare()), kContextRequired);
  // The other task is bound to another app version, which the service has no bundle of.
  PrepareTaskAppOutput other = coordinator_->PrepareTaskApp(ctx_, {team_, other_task_});
  // The status shows that the context check was passed and the service was asked: a task not read
  // last would have given task_context_required. The message is checked apart because it is empty.
  EXPECT_EQ(other.status + " " + other.next_action, "not_found select_task");
  EXPECT_TRUE(other.message.empty());
}

// The new installation belongs to the same user, so a change of installation alone is enough to
// make the earlier read useless. The message differs from the one for a missing read.
TEST_F(TaskAppToolTest, ASignInAfterTheContextReadNeedsANewRead) {
  ASSERT_EQ(Read(task_), "ok");
  fakeservice::Installation again = fake_.AddInstallation(owner_.user_id);
  SignIn(again);
  EXPECT_EQ(Words(Prepare()), "task_context_required get_task_context 当前登录身份已变化，请重新读取任务上下文。");
  // The log was not cleared in this test, so zero covers everything since SetUp: the refusal came
  // before any bundle request went out.
  EXPECT_EQ(BundleRequests("/bundle/"), 0);
  ASSERT_EQ(Read(task_), "ok");
  EXPECT_EQ(Prepare().status, "ready");
}

// A bundle naming a file this system cannot create is refused as one naming a device is, before
// anything is downloaded or written, and the person is sent to the app's publisher: no retry of
// the same bundle could get past it. Where the system can hold the name, it is prepared.
TEST_F(TaskAppToolTest, ABundleThisSystemCannotHoldIsRefusedAsOneNamingADevice) {
  // Adds a task with its own app version, whose bundle pairs the given path with an ordinary
  // index.html. The entry is thus valid in both bundles and the other name alone decides the
  // outcome.
  auto task_with = [&](const char* version, const char* path) {
    std::string task = fake_.AddTask(team_, path, owner_.user_id);
    fake_.Control("add_app_version", {{"app_id", kToolApp},
                                      {"version_id", version},
                                      {"task_public_id", task},
                                      {"entry", "index.html"},
                                      {"files", {{{"path", path}, {"content", "x"}, {"mime", "text/javascript"}},
                                                 {{"path", "index.html"}, {"content", "<h1>app</h1>"}, {"mime", "text/html"}}}}});
    return task;
  };
  // Windows reserves the name aux whatever extension follows, and this bundle is refused on every
  // platform. A question mark is forbidden in Windows file names but is an ordinary character on
  // POSIX, so the second bundle's outcome depends on the system.
  const std::string device = task_with("1b2c3d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d", "aux.js");
  const std::string odd = task_with("2c3d4e5f-6071-4b8c-9d0e-1f2a3b4c5d6e", "a?b.js");
  ASSERT_EQ(Read(device), "ok");
  fake_.ClearRequests();
  const std::string refused = Words(coordinator_->PrepareTaskApp(ctx_, {team_, device}));
  EXPECT_EQ(refused,
            "unsafe_remote_manifest stop_for_user_decision "
            "任务应用包含这台电脑无法保存的文件名，无法在本机准备；请联系应用的发布者修改。");
  EXPECT_EQ(BundleRequests("/blobs/"), 0);
  // The directory of snapshots was not even created, so the names were checked before the first
  // write.
  EXPECT_FALSE(platform::Lstat(dir_.Join("appdir/app-tasks")).ok());

  ASSERT_EQ(Read(odd), "ok");
  fake_.ClearRequests();
  PrepareTaskAppOutput out = coordinator_->PrepareTaskApp(ctx_, {team_, odd});
  // On POSIX the name can be stored and the preparation succeeds, so the test ends here; the
  // checks below hold for the other path flavor.
  if (platform::NativePolicy().flavor() == platform::PathFlavor::kPosix) {
    EXPECT_EQ(out.status, "ready");
    return;
  }
  // Compares with the text recorded for the device name, so that the two refusals cannot drift
  // apart.
  EXPECT_EQ(Words(out), refused);
  EXPECT_EQ(BundleRequests("/blobs/"), 0);
  EXPECT_FALSE(platform::Lstat(dir_.Join("appdir/app-tasks")).ok());
}

// A snapshot that no longer verifies names its folder for the person, and moving that task folder
// away is the way out: the next preparation makes the snapshot afresh.
TEST_F(TaskAppToolTest, AChangedSnapshotIsNeitherOverwrittenNorGranted) {
  ASSERT_EQ(Read(task_), "ok");
  std::string root = Prepare().execution_root;
  // The new content is written under another name and renamed over the original. The root then
  // lists the same names as before, and only the content of index.html differs from the bundle.
  support::WriteFile(root + "/index.html.new", "<h1>mine</h1>");
  ASSERT_TRUE(platform::Rename(root + "/index.html.new", root + "/index.html").ok());
  PrepareTaskAppOutput changed = Prepare();
  EXPECT_EQ(Words(changed), kFilesChanged);
  // The root is returned even on refusal, because the message asks the person to move the folder
  // that contains it.
  EXPECT_EQ(changed.execution_root, root);
  EXPECT_EQ(support::ReadFile(root + "/index.html"), "<h1>mine</h1>");
  // The first preparation ended ready and so held a grant; the failed one must not leave it
  // standing.
  EXPECT_FALSE(Granted());

  // Moves the parent of root, which takes the state file along with the snapshot. Moving root
  // alone would leave the state behind, which is a different case.
  ASSERT_TRUE(platform::Rename(platform::NativePolicy().Dir(root), dir_.Join("kept-task")).ok());
  EXPECT_EQ(Words(Prepare()), "ready read_app_entry 应用项目文件已完整校验");
  EXPECT_EQ(support::ReadFile(root + "/index.html"), "<h1>app</h1>");
  EXPECT_EQ(support::ReadFile(dir_.Join("kept-task/root/index.html")), "<h1>mine</h1>");
}

// Signing in again makes a new installation: the same user's snapshot, whose files still verify,
// is theirs to go on with, the agent's work in it untouched and nothing downloaded again. One of
// another user, or one whose files changed, is named for the person and left as it is.
TEST_F(TaskAppToolTest, ASnapshotOfTheSameUserIsTakenOverByItsNextInstallation) {
  // Both users are members of the shared team, so the other user can read the task's context and
  // the refusal in that case concerns the snapshot, not access to the task.
  fakeservice::Installation other_user = fake_.AddInstallation();
  const std::string shared_team = fake_.AddTeam("Shared", {owner_.user_id, other_user.user_id});
  // Each case makes a snapshot as owner_, optionally changes it, signs in again and prepares once
  // more. A null change leaves the bundle's files as they were downloaded.
  struct Case {
    const char* name;
    std::function<fakeservice::Installation()> sign_in_again;
    std::function<void(const std::string& root)> change;
    bool taken_over;
  } cases[] = {
      {"the same user", [&] { return fake_.AddInstallation(owner_.user_id); }, nullptr, true},
      {"the same user, a bundle file edited", [&] { return fake_.AddInstallation(owner_.user_id); },
       [](const std::string& root) {
         // A failed ASSERT in here returns from the lambda only and the loop goes on, but the test
         // is still marked as failed.
         ASSERT_TRUE(platform::Remove(root + "/index.html").ok());
         support::WriteFile(root + "/index.html", "<h1>mine</h1>");
       },
       false},
      {"another user", [&] { return other_user; }, nullptr, false},
  };
  // One digit is appended to an id that is one character short, giving each case a version of its
  // own: the last group ends in 70, 71, then 72. More than ten cases would make the id too long.
  int version = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before left a different installation signed in, so each round has to start from
    // owner_ again.
    SignIn(owner_);
    const std::string task = fake_.AddTask(shared_team, c.name, owner_.user_id);
    fake_.Control("add_app_version", {{"app_id", kToolApp},
                                      {"version_id", "3d4e5f60-7182-4c9d-8e0f-2a3b4c5d6e7" + std::to_string(version++)},
                                      {"task_public_id", task},
                                      {"entry", "index.html"},
                                      {"files", {{{"path", "index.html"}, {"content", "<h1>app</h1>"}, {"mime", "text/html"}}}}});
    ASSERT_EQ(coordinator_->GetContext(ctx_, {shared_team, task, ""}).status, "ok");
    const std::string root = coordinator_->PrepareTaskApp(ctx_, {shared_team, task}).execution_root;
    ASSERT_FALSE(root.empty());
    // This file is not in the bundle. In the first case it must not stop the snapshot from
    // verifying, and in all three it has to survive the second preparation.
    support::WriteFile(root + "/out/work.html", "<p>mine</p>");
    if (c.change) c.change(root);
    // The state lies beside root, not inside it. Its text is kept so that a refused takeover can
    // be shown to have left it exactly as it was.
    const std::string state_path = platform::NativePolicy().Dir(root) + "/state.json";
    const std::string state_before = support::ReadFile(state_path);

    fakeservice::Installation again = c.sign_in_again();
    SignIn(again);
    // A new sign-in makes the earlier read useless, so without this one the preparation would stop
    // at task_context_required and never reach the snapshot.
    ASSERT_EQ(coordinator_->GetContext(ctx_, {shared_team, task, ""}).status, "ok");
    fake_.ClearRequests();
    PrepareTaskAppOutput out = coordinator_->PrepareTaskApp(ctx_, {shared_team, task});
    EXPECT_EQ(out.execution_root, root);
    EXPECT_EQ(BundleRequests("/blobs/"), 0);
    EXPECT_EQ(support::ReadFile(root + "/out/work.html"), "<p>mine</p>");
    credentialstore::Installation signed_in;
    signed_in.user_id = uuid::Parse(again.user_id).value();
    signed_in.installation_id = uuid::Parse(again.installation_id).value();
    if (!c.taken_over) {
      EXPECT_EQ(Words(out), kFilesChanged);
      EXPECT_EQ(support::ReadFile(state_path), state_before);
      // Asked for the installation now signed in, not for owner_, since that is the one a mistaken
      // takeover would have granted.
      EXPECT_FALSE(authority_->Binding(credentialstore::Host::kDudorazed, signed_in).has_value());
      continue;
    }
    EXPECT_EQ(Words(out), "ready read_app_entry 应用项目文件已完整校验");
    const std::string state_after = support::ReadFile(state_path);
    // Taking over rewrites the state so that it names the new installation.
    EXPECT_NE(state_after.find("\"installation_id\":\"" + again.installation_id + "\""), std::string::npos) << state_after;
    EXPECT_TRUE(authority_->Binding(credentialstore::Host::kDudorazed, signed_in).has_value());
    // The exact listing shows that rewriting the state left no temporary file behind in the task
    // folder.
    EXPECT_EQ(support::List(platform::NativePolicy().Dir(root)), (std::vector<std::string>{".prepare.lock", "root", "state.json"}));
  }
}

// Without state.json the root cannot be matched to a recorded snapshot. It must then be refused
// and kept, not cleared away and downloaded again, because it may hold work found nowhere else.
TEST_F(TaskAppToolTest, ARootWithoutItsStateThatHoldsTheAgentsWorkStaysWhereItIs) {
  ASSERT_EQ(Read(task_), "ok");
  const std::string root = Prepare().execution_root;
  const std::string task_dir = platform::NativePolicy().Dir(root);
  support::WriteFile(root + "/out/work.html", "<p>mine</p>");
  ASSERT_TRUE(platform::Remove(task_dir + "/state.json").ok());
  // Taken after the removal, so the comparison at the end also shows that the refused preparation
  // did not write a new state file.
  const std::vector<std::string> before = support::List(task_dir);
  PrepareTaskAppOutput changed = Prepare();
  EXPECT_EQ(Words(changed), kFilesChanged);
  EXPECT_EQ(changed.execution_root, root);
  EXPECT_EQ(support::ReadFile(root + "/out/work.html"), "<p>mine</p>");
  EXPECT_EQ(support::List(task_dir), before);
}

#if defined(MORVANE_TEST_HOOKS)
// Covers the gap between verifying a snapshot and granting it: a context read that falls in
// between must win, although the preparation began while its own read was still the last.
TEST_F(TaskAppToolTest, AContextReadWhileAPreparationRunsLeavesItNothingToGrant) {
  ASSERT_EQ(Read(task_), "ok");
  const std::string report = Prepare().execution_root + "/out/report.html";
  support::WriteFile(report, "<h1>report</h1>");
  // This second read withdraws the grant of the preparation above, so a grant found later could
  // come only from the one about to be held.
  ASSERT_EQ(Read(task_), "ok");
  // The next preparation of the task is held once its snapshot verified, before it grants; the
  // other task's context is read meanwhile.
  std::promise<void> held;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Runs on the preparing thread. It reports that the point was reached and then blocks until the
  // test lets go. A promise can be set only once, so the hook must be removed before another
  // preparation reaches before_grant.
  at_checkpoint_ = [&](std::string_view at) {
    if (at == "before_grant") {
      held.set_value();
      released.wait();
    }
    return base::Status(base::Ok());
  };
  // The async policy forces a second thread. A deferred call would not start until get(), and the
  // wait below could never see the checkpoint.
  auto running = std::async(std::launch::async, [&] { return Prepare(); });
  // The wait is bounded, so a preparation that ends without reaching the checkpoint fails the test
  // instead of hanging it.
  const bool reached = held.get_future().wait_for(support::kWaitBound) == std::future_status::ready;
  const std::string read = reached ? Read(other_task_) : "";
  // Released before any ASSERT may return. The destructor of a future from std::async waits for
  // its thread, so leaving the test with the preparation still held would block for good.
  release.set_value();
  PrepareTaskAppOutput late = running.get();
  at_checkpoint_ = nullptr;
  ASSERT_TRUE(reached);
  ASSERT_EQ(read, "ok");
  // The snapshot itself had verified; the preparation is turned down because its context read is
  // no longer the last.
  EXPECT_EQ(Words(late), kContextRequired);
  EXPECT_FALSE(Granted());
  EXPECT_FALSE(Authorized(report));

  // Read again, the task's snapshot is granted as before.
  ASSERT_EQ(Read(task_), "ok");
  // Shows that the lost race did no lasting harm: a new read and preparation grant the same
  // snapshot, and the report in it can be published again.
  EXPECT_EQ(Prepare().status, "ready");
  EXPECT_TRUE(Granted());
  EXPECT_TRUE(Authorized(report));
}
#endif

}  // namespace
}  // namespace mcpserver
