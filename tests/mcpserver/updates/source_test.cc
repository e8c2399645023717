// artifact_prepare_task_update_source's handler against the fake service: one update node of the
// task the last context read named, downloaded once into an owner-only snapshot under
// `update-sources` and verified on every later call; a snapshot that no longer matches is
// reported and left alone, one that stopped between its two renames is set aside and made again
// while it holds nothing but the bundle's files.
#include <gtest/gtest.h>

#include <future>

#include "credentialstore/memory_backend.h"
#include "crypto/hash.h"
#include "fakeservice/fake_service.h"
#include "fakeservice/faults.h"
#include "localsync/legacy_bindings.h"
#include "localsync/lock.h"
#include "mcpserver/task/coordinator.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "support/pattern.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace mcpserver::updates {
namespace {

// Prepares one update node as a local snapshot through a real TaskCoordinator and checks the
// answer, the files on disk, the requests the service saw and what the publish authority grants.
// SetUp signs an installation in and publishes a goal that carries two files. A test then calls
// ReadContext before Prepare, since a preparation without a trusted context is refused. Clearing
// the request log just before a call lets the tests tell a snapshot verified in place, with no
// blob requests, from one downloaded, with one request per file.
const std::string kSourceSlug = "a_DDDDDDDDDDDDDDDD";
constexpr std::int64_t kSourceRevision = 3;
// One file sits in a subdirectory, so that the modes of nested directories are covered too.
const std::vector<fakeservice::FakeSnapshotFile> kSourceFiles = {
    {"index.html", "text/html", "<h1>Report</h1>"}, {"data/figures.csv", "text/csv", "a,b\n1,2\n"}};

// Holds the fake service, an in-memory credential store and one temporary directory for everything
// written. NewCoordinator can be called again to replace coordinator_, and the new one shares the
// store and the publish authority but needs a context read of its own.
class UpdateSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
#ifdef MORVANE_TEST_HOOKS
    // Only builds with test hooks set a transport and a timeout of 10 seconds. Other builds keep
    // the default client.
    http_ = apiclient::HTTPClient{apiclient::TestTransport({}), std::chrono::milliseconds(10'000)};
#endif
    store_ = credentialstore::ForLocalProfile(credentialstore::LocalProfile::kDudorazed,
                                              std::make_shared<credentialstore::MemoryBackend>())
                 .value();
    owner_ = fake_.AddInstallation();
    SignIn(owner_);
    team_ = fake_.AddTeam("Team", {owner_.user_id});
    task_ = fake_.AddTask(team_, "Build", owner_.user_id);
    // Has to precede PublishGoal, whose update refers to this slug and revision.
    fake_.AddArtifactSnapshot(kSourceSlug, kSourceRevision, kSourceFiles);
    update_ = PublishGoal();
    support::MakeDir(dir_.Join("appdir"));
    // Snapshots are not stored in this directory but beside it: with appdir/managed-publish as the
    // root they go under appdir/update-sources.
    coordinator_ = NewCoordinator(dir_.Join("appdir/managed-publish"));
    ASSERT_NE(coordinator_, nullptr);
  }

  std::shared_ptr<TaskCoordinator> NewCoordinator(const std::string& managed_publish_root) {
    Config config;
    config.host = credentialstore::Host::kDudorazed;
    config.server_url = fake_.origin();
    config.http_client = http_;
    config.credential_store = store_;
    config.managed_publish_root = managed_publish_root;
    config.lock_manager = localsync::NewLockManager(dir_.Join("locks")).value();
    config.binding_store = localsync::NewFileBindingStore(dir_.Join("bindings.json")).value();
    // The same authority object goes to each coordinator, so the tests can ask it directly what
    // has been granted.
    config.task_app_publish = authority_;
    std::optional<TaskCoordinator::Options> options = TaskCoordinator::OptionsFor(config);
    // A configuration that yields no options gives a null coordinator, which the callers assert
    // against before use.
    if (!options) return nullptr;
#if defined(MORVANE_TEST_HOOKS)
    // Looks at at_checkpoint_ on each call, so a test can install or clear its hook after the
    // coordinator was built. With no hook set the preparation simply goes on.
    options->update_source_checkpoint = [this](std::string_view at) {
      return at_checkpoint_ ? at_checkpoint_(at) : base::Status(base::Ok());
    };
#endif
    return std::make_shared<TaskCoordinator>(*std::move(options));
  }

  // A goal update under the task's update origin, carrying the files of a snapshot.
  std::string PublishGoal(const std::string& slug = kSourceSlug, std::int64_t revision = kSourceRevision,
                          const std::string& idempotency_key = "ck_source_test") {
    // Uses a client of its own with the owner's credential, so the context read here does not
    // count as one by the coordinator and leaves nothing trusted.
    apiclient::Client client = apiclient::Client::NewAuthenticated(fake_.origin(), http_, owner_.credential).value();
    const uuid::UUID team = uuid::Parse(team_).value();
    task::TaskContextPage page =
        client.GetTaskContext(ctx_, {team, task_, task::TaskContextPurpose::kAgent, 1, ""}).value();
    task::TaskUpdatePublishInput in;
    in.team_id = team;
    in.task_public_id = task_;
    in.parent_public_id = page.update_origin_public_id;
    in.kind = task::TaskUpdateKind::kGoal;
    in.title = "Draft ready";
    in.body = "The figures are in.";
    in.snapshot = task::TaskUpdateSnapshotInput{slug, revision};
    // A test that publishes a second goal passes another key, so the service does not take it for
    // a repeat of the first.
    in.idempotency_key = idempotency_key;
    return client.PublishTaskUpdate(ctx_, in).value().update.public_id;
  }

  void SignIn(const fakeservice::Installation& installation) {
    // The device id is the store's own, so signing in a second installation replaces the
    // credential but keeps the device.
    base::Result<uuid::UUID> device = store_->DeviceID(ctx_);
    ASSERT_TRUE(device.ok());
    ASSERT_TRUE(store_
                    ->SaveInstallation(ctx_, {*device, uuid::Parse(installation.installation_id).value(),
                                              uuid::Parse(installation.user_id).value(), installation.credential})
                    .ok());
  }
  // A failed assertion ends only this helper, and the test that called it goes on.
  void ReadContext() { ASSERT_EQ(coordinator_->GetContext(ctx_, {team_, task_, ""}).status, "ok"); }
  // Uses the update_ of the moment, so assigning that member points later calls at another node.
  PrepareTaskUpdateSourceOutput Prepare() { return coordinator_->Updates().PrepareSource(ctx_, {team_, task_, update_}); }
  static std::string Words(const PrepareTaskUpdateSourceOutput& out) {
    return out.status + " " + out.next_action + " " + out.message;
  }
  int Requests(std::string_view what) const {
    int n = 0;
    // Counts the requests whose path contains the text, whatever their method. The comparison adds
    // 1 or 0.
    for (const fakeservice::LoggedRequest& r : fake_.Requests()) n += r.path.find(what) != std::string::npos;
    return n;
  }
  std::string BlobPath(std::string_view content) const {
    // Blobs are addressed by the SHA-256 of their content, so a test can name the request for a
    // file from its text alone.
    return "/api/teams/" + team_ + "/tasks/" + task_ + "/updates/" + update_ + "/bundle/blobs/" +
           crypto::Sha256Hex(encoding::ByteView(content));
  }
  // Where the node's snapshot goes.
  std::string UpdateDir() const {
    // The origin, the task and the update each become one directory named by a short hash, so
    // nodes of different services or tasks do not share a directory.
    return dir_.Join("appdir/update-sources/" + ShortTaskAppHash(fake_.origin()) + "/" + ShortTaskAppHash(task_) + "/" +
                     ShortTaskAppHash(update_));
  }
  static void Rewrite(const std::string& path, std::string_view content) {
    // The old file is removed first, so the content lands in a new file and not in the one the
    // coordinator made.
    ASSERT_OK(platform::Remove(path));
    support::WriteFile(path, content);
  }
  // Lstat does not follow links, so a link in place of a file would be judged by itself and not by
  // its target.
  static platform::Mode ModeOf(const std::string& path) { return platform::Lstat(path).value().mode; }
  // The update directory of a snapshot root.
  static std::string Parent(const std::string& root) { return platform::NativePolicy().Dir(root); }

  fakeservice::FakeService fake_;
  support::TempDir dir_;
  base::Context ctx_ = base::Context::Background();
  apiclient::HTTPClient http_;
  std::shared_ptr<credentialstore::Store> store_;
  fakeservice::Installation owner_;
  std::string team_;
  std::string task_;
  std::string update_;
  // Outlives a replaced coordinator, and with it the grants recorded here.
  std::shared_ptr<TaskAppPublishAuthority> authority_ = std::make_shared<TaskAppPublishAuthority>();
  std::shared_ptr<TaskCoordinator> coordinator_;
  // Asked at each step of a preparation where the coordinator offers a checkpoint.
  std::function<base::Status(std::string_view)> at_checkpoint_;
};

constexpr std::string_view kSourceChanged =
    "local_update_files_changed stop_for_user_decision "
    "本地精确快照文件已变化，不会覆盖当前文件。请把 execution_root 所在的更新节点文件夹整个移到别处保存，再重新准备该更新节点。";
constexpr std::string_view kSourceReady = "ready work_from_task_update_source 已准备所选更新节点的精确文件快照";

TEST_F(UpdateSourceTest, MadeOnceThenVerified) {
  fake_.ClearRequests();
  EXPECT_EQ(Words(Prepare()), "task_context_required get_task_context 请先读取当前任务的完整可信上下文。");
  // The refusal comes from local state alone, before the service is asked for anything.
  EXPECT_TRUE(fake_.Requests().empty());
  ReadContext();
  fake_.ClearRequests();
  PrepareTaskUpdateSourceOutput ready = Prepare();
  ASSERT_EQ(Words(ready), kSourceReady);
  const std::string sources = dir_.Join("appdir/update-sources");
  const char separator = platform::NativePolicy().Separator();
  // Searching backwards from position 0 can match only there, so this tests for a prefix.
  ASSERT_EQ(ready.execution_root.rfind(sources + separator, 0), 0u) << ready.execution_root;
  // The separator goes into a pattern, where a backslash has to be escaped.
  const std::string step = separator == '/' ? "/" : R"(\\)";
  // Three levels of 16 hex digits, the hashed directories that UpdateDir builds, and then the root
  // with the files.
  EXPECT_TRUE(support::MatchesPattern(ready.execution_root.substr(sources.size()),
                                      "^" + step + "[0-9a-f]{16}" + step + "[0-9a-f]{16}" + step + "[0-9a-f]{16}" + step + "root$"));
  EXPECT_EQ(ready.file_count, 2);
  EXPECT_EQ(ready.manifest_hash.size(), 64u);
  EXPECT_EQ(Requests("/blobs/"), 2);
  for (const fakeservice::FakeSnapshotFile& f : kSourceFiles) {
    EXPECT_EQ(support::ReadFile(ready.execution_root + "/" + f.path), f.content) << f.path;
    EXPECT_EQ(ModeOf(ready.execution_root + "/" + f.path), 0600u) << f.path;
  }
  const std::string update_dir = Parent(ready.execution_root);
  // Takes each level from update-sources down to the bundle's own data directory, since a single
  // directory open to others would expose what lies below it.
  for (const std::string& dir : {sources, Parent(Parent(update_dir)), Parent(update_dir), update_dir,
                                 ready.execution_root, ready.execution_root + "/data"}) {
    EXPECT_EQ(ModeOf(dir), 0700u) << dir;
  }
  EXPECT_EQ(ModeOf(update_dir + "/state.json"), 0600u);
  // The whole text is pinned, in order. It ties the snapshot to one service, team, task, update,
  // user, installation and manifest, and later calls verify against it.
  EXPECT_EQ(support::ReadFile(update_dir + "/state.json"),
            R"({"schema_version":"morvane.task-update-source/v1","server_origin":")" + fake_.origin() +
                R"(","team_id":")" + team_ + R"(","task_public_id":")" + task_ + R"(","update_public_id":")" + update_ +
                R"(","user_id":")" + owner_.user_id + R"(","installation_id":")" + owner_.installation_id +
                R"(","manifest_hash":")" + ready.manifest_hash + R"("})");
  // No temporary names may be left once the preparation has succeeded.
  std::vector<std::string> entries = support::List(update_dir);
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const std::string& e) { return e.find("tmp") != std::string::npos; }),
            0);

  // Remembered: the publish authority grants the root, the node may be named as a parent.
  credentialstore::Installation who;
  // Only the user and installation ids are filled in, and that is enough for the authority to find
  // the binding.
  who.user_id = uuid::Parse(owner_.user_id).value();
  who.installation_id = uuid::Parse(owner_.installation_id).value();
  EXPECT_TRUE(authority_->Binding(credentialstore::Host::kDudorazed, who).has_value());
  std::optional<TrustedUpdateSourceContext> source = coordinator_->Updates().SourceContext();
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->update_public_id, update_);

  // Again: verified in place, nothing downloaded, the bundle still asked of the service.
  fake_.ClearRequests();
  PrepareTaskUpdateSourceOutput again = Prepare();
  EXPECT_EQ(Words(again), kSourceReady);
  EXPECT_EQ(again.execution_root, ready.execution_root);
  EXPECT_EQ(Requests("/blobs/"), 0);
  // The service is still asked for the bundle, so a manifest that has changed there since is
  // noticed.
  EXPECT_EQ(Requests("/bundle/prepare"), 1);

  // A file the bundle does not name does not matter; the next context read withdraws the node.
  support::WriteFile(ready.execution_root + "/notes.txt", "mine");
  EXPECT_EQ(Words(Prepare()), kSourceReady);
  ReadContext();
  EXPECT_FALSE(coordinator_->Updates().SourceContext().has_value());
}

TEST_F(UpdateSourceTest, AChangedSnapshotIsReportedAndLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> change;
  };
  // The edited text has the same 15 bytes as the original, so a check of sizes alone would not
  // notice it. The deleted file leaves index.html intact.
  const Case cases[] = {
      {"one byte changed", [](const std::string& root) { Rewrite(root + "/index.html", "<h1>Rep0rt</h1>"); }},
      {"a file deleted", [](const std::string& root) { ASSERT_OK(platform::Remove(root + "/data/figures.csv")); }},
      {"the bundle changed on the service",
       [this](const std::string&) {
         // Same slug and revision with other files: the copy on disk is untouched, but it no
         // longer matches what the service describes.
         fake_.AddArtifactSnapshot(kSourceSlug, kSourceRevision, {{"index.html", "text/html", "<h1>v2</h1>"}});
       }},
  };
  ReadContext();
  for (const Case& c : cases) {
    // Sets the service's bundle back to the known files, whatever an earlier case made of it.
    fake_.AddArtifactSnapshot(kSourceSlug, kSourceRevision, kSourceFiles);
    PrepareTaskUpdateSourceOutput ready = Prepare();
    ASSERT_EQ(ready.status, "ready") << c.name;
    const std::string update_dir = Parent(ready.execution_root);
    c.change(ready.execution_root);
    // Read after the change, so it holds the altered text, and the comparison below shows that the
    // refused call did not repair it.
    const std::string before = support::ReadFile(ready.execution_root + "/index.html");
    fake_.ClearRequests();
    PrepareTaskUpdateSourceOutput changed = Prepare();
    EXPECT_EQ(Words(changed), kSourceChanged) << c.name;
    // The root is reported with the refusal as well, because the message asks the person to move
    // the folder that contains it.
    EXPECT_EQ(changed.execution_root, ready.execution_root) << c.name;
    EXPECT_EQ(Requests("/blobs/"), 0) << c.name;
    EXPECT_EQ(support::ReadFile(ready.execution_root + "/index.html"), before) << c.name;
    // Start the next case from nothing.
    ASSERT_OK(platform::RemoveAll(update_dir));
  }
}

TEST_F(UpdateSourceTest, ASnapshotStoppedBetweenItsRenamesIsSetAsideOnlyWhileItHoldsNothingButTheBundle) {
  ReadContext();
  PrepareTaskUpdateSourceOutput ready = Prepare();
  ASSERT_EQ(ready.status, "ready");
  const std::string update_dir = Parent(ready.execution_root);
  // What a stop after `root` moved into place and before `state.json` did leaves behind.
  ASSERT_OK(platform::Remove(update_dir + "/state.json"));

  // Anything else in the root is someone's work, and stays where it is.
  struct Case {
    const char* name;
    // Begins with a slash and is appended to the execution root.
    std::string path;
    std::string content;
  };
  const Case cases[] = {
      {"the agent's own file", "/notes.md", "mine"},
      {"an edited bundle file", "/index.html", "<h1>Mine</h1>"},
  };
  for (const Case& c : cases) {
    const std::string path = ready.execution_root + c.path;
    // Stays empty when the case adds a new file. That decides below whether there is something to
    // put back.
    const std::string original = support::Exists(path) ? support::ReadFile(path) : "";
    if (!original.empty()) {
      ASSERT_OK(platform::Remove(path));
    }
    support::WriteFile(path, c.content);
    fake_.ClearRequests();
    EXPECT_EQ(Words(Prepare()), kSourceChanged) << c.name;
    EXPECT_EQ(Requests("/blobs/"), 0) << c.name;
    EXPECT_EQ(support::ReadFile(path), c.content) << c.name;
    // Only the lock and the untouched root are there: nothing was set aside and no state was
    // written for the refused root.
    EXPECT_EQ(support::List(update_dir), (std::vector<std::string>{".prepare.lock", "root"})) << c.name;
    // Undoes the case, so the root again holds exactly the bundle's files, as the next case and
    // the final recovery need.
    ASSERT_OK(platform::Remove(path));
    if (!original.empty()) support::WriteFile(path, original);
  }

  fake_.ClearRequests();
  EXPECT_EQ(Words(Prepare()), kSourceReady);
  // Both files are downloaded again although the leftover copy had the right content: a root
  // without its state is not adopted.
  EXPECT_EQ(Requests("/blobs/"), 2);
  EXPECT_EQ(support::ReadFile(ready.execution_root + "/index.html"), "<h1>Report</h1>");
  // The incomplete copy is kept aside, never deleted.
  std::vector<std::string> entries = support::List(update_dir);
  // The name of the set-aside directory is left open, so it is found as the entry that is none of
  // the known ones.
  const auto aside = std::find_if(entries.begin(), entries.end(), [](const std::string& e) {
    return e != "root" && e != "state.json" && e != ".prepare.lock";
  });
  ASSERT_NE(aside, entries.end());
  EXPECT_EQ(support::ReadFile(update_dir + "/" + *aside + "/index.html"), "<h1>Report</h1>");
  // The copy set aside does not disturb the next verification.
  EXPECT_EQ(Words(Prepare()), kSourceReady);
}

#if defined(MORVANE_TEST_HOOKS)
TEST_F(UpdateSourceTest, AContextReadWhileAPreparationRunsLeavesItNothingToGrant) {
  const std::string other_task = fake_.AddTask(team_, "Other", owner_.user_id);
  ReadContext();
  // The report is written inside the snapshot's root, so the right to publish it depends on the
  // grant for that root.
  const std::string report = Prepare().execution_root + "/out/report.html";
  support::WriteFile(report, "<h1>report</h1>");
  // Withdraws the grant of the preparation above, so that a binding found later could come only
  // from the one held below.
  ReadContext();
  // The next preparation of the node is held once its snapshot verified, before it grants; the
  // other task's context is read meanwhile.
  std::promise<void> held;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Runs on the preparation's thread. The promise can be set only once, so just one preparation
  // may pass this step while the hook is installed.
  at_checkpoint_ = [&](std::string_view at) {
    if (at == "before_grant") {
      held.set_value();
      released.wait();
    }
    return base::Status(base::Ok());
  };
  // The async policy is needed: a deferred call would start only at get(), and the wait below
  // would run out with nothing reached.
  auto running = std::async(std::launch::async, [&] { return Prepare(); });
  // Bounded, so that a preparation which never comes to the checkpoint fails the test instead of
  // hanging it.
  const bool reached = held.get_future().wait_for(support::kWaitBound) == std::future_status::ready;
  const std::string read = reached ? coordinator_->GetContext(ctx_, {team_, other_task, ""}).status : "";
  // Released whether or not the checkpoint was reached, and before any assertion can leave the
  // test. Otherwise the destructor of the future would wait for a thread that is still held.
  release.set_value();
  PrepareTaskUpdateSourceOutput late = running.get();
  // Cleared only after get() has joined the other thread, which reads this member.
  at_checkpoint_ = nullptr;
  ASSERT_TRUE(reached);
  ASSERT_EQ(read, "ok");
  // The snapshot had verified, but the context it was prepared for was replaced before the grant,
  // so the answer is that of a missing context.
  EXPECT_EQ(Words(late), "task_context_required get_task_context 请先读取当前任务的完整可信上下文。");
  credentialstore::Installation who;
  who.user_id = uuid::Parse(owner_.user_id).value();
  who.installation_id = uuid::Parse(owner_.installation_id).value();
  // Neither a binding nor a right to publish the report nor a usable parent may remain from the
  // late preparation.
  EXPECT_FALSE(authority_->Binding(credentialstore::Host::kDudorazed, who).has_value());
  std::vector<publish::PreparePublishFile> files{{report, ""}};
  EXPECT_FALSE(authority_->AuthorizeFiles(files).has_value());
  EXPECT_FALSE(coordinator_->Updates().SourceContext().has_value());

  // Read again, the node's snapshot is granted as before.
  ReadContext();
  EXPECT_EQ(Words(Prepare()), kSourceReady);
  // The same file is accepted now, so the refusal above came from the missing grant and not from
  // the file.
  EXPECT_TRUE(authority_->AuthorizeFiles(files).has_value());
}
#endif

TEST_F(UpdateSourceTest, ASignInAfterTheContextReadNeedsANewRead) {
  ReadContext();
  ASSERT_EQ(Prepare().status, "ready");
  // Another installation of the same user: the user id stays, the installation id and the
  // credential change.
  fakeservice::Installation again = fake_.AddInstallation(owner_.user_id);
  SignIn(again);
  fake_.ClearRequests();
  EXPECT_EQ(Words(Prepare()), "task_context_required get_task_context 当前登录身份已变化，请重新读取任务上下文。");
  // The change of identity is noticed before the bundle is requested, so nothing is fetched under
  // a context read by another installation.
  EXPECT_EQ(Requests("/bundle/"), 0);
  // Read again as the new installation: the same user's snapshot, which still verifies, is taken
  // over for it without a download.
  ReadContext();
  EXPECT_EQ(Words(Prepare()), kSourceReady);
  EXPECT_EQ(Requests("/blobs/"), 0);
  // The state file is rewritten to name the new installation, while the files beside it stay as
  // they were.
  const std::string state = support::ReadFile(UpdateDir() + "/state.json");
  EXPECT_NE(state.find("\"installation_id\":\"" + again.installation_id + "\""), std::string::npos) << state;
}

TEST_F(UpdateSourceTest, FailedDownloadsAndBundles) {
  ReadContext();
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    fakeservice::Fault fault;
    std::string words;
  };
  // Built from the current update_, so the faults hit this node's requests and no other's.
  const std::string prepare_path = "/api/teams/" + team_ + "/tasks/" + task_ + "/updates/" + update_ + "/bundle/prepare";
  using K = fakeservice::Fault::Kind;
  const std::string download_failed = "update_source_download_failed retry_prepare_task_update_source 精确更新节点暂时无法安全准备。";
  // Answers with status 200 and a plain body, so the failure has to be found in the bytes and not
  // in the HTTP status.
  auto blob = [](std::string body) {
    fakeservice::Fault fault;
    fault.kind = K::kRaw;
    fault.status = 200;
    fault.body = std::move(body);
    fault.content_type = "application/octet-stream";
    return fault;
  };
  fakeservice::Fault extra_key;
  extra_key.kind = K::kExtraKey;
  fakeservice::Fault not_found;
  not_found.status = 404;
  not_found.code = "not_found";
  // The first two bodies differ from the manifest in length. The third has the same 15 bytes with
  // one character changed, so only its hash gives it away.
  const Case cases[] = {
      {"one byte more", "GET", BlobPath("<h1>Report</h1>"), blob("<h1>Report</h1>!"), download_failed},
      {"one byte less", "GET", BlobPath("<h1>Report</h1>"), blob("<h1>Report</h1"), download_failed},
      {"other content", "GET", BlobPath("<h1>Report</h1>"), blob("<h1>Rep0rt</h1>"), download_failed},
      {"a manifest the client refuses", "POST", prepare_path, extra_key,
       "service_unavailable retry_prepare_task_update_source 精确更新节点暂时无法准备。"},
      {"the node is unknown", "POST", prepare_path, not_found, "not_found stop_terminal 精确更新节点暂时无法准备。"},
  };
  for (const Case& c : cases) {
    // Leaves each case with its own fault alone, or an earlier broken blob could decide the
    // answer.
    fake_.ClearFaults();
    fake_.InjectFault(c.method, c.path, c.fault);
    EXPECT_EQ(Words(Prepare()), c.words) << c.name;
    // The other file may have arrived intact, but no root appears unless the whole bundle
    // verified.
    EXPECT_FALSE(support::Exists(UpdateDir() + "/root")) << c.name;
    EXPECT_FALSE(support::Exists(UpdateDir() + "/state.json")) << c.name;
  }
  // None of them left a snapshot: the next call downloads everything.
  fake_.ClearFaults();
  fake_.ClearRequests();
  EXPECT_EQ(Words(Prepare()), kSourceReady);
  // Two requests also show that the intact file of a failed attempt is not reused.
  EXPECT_EQ(Requests("/blobs/"), 2);
}

// A node naming a file this system cannot create is refused before anything is downloaded, and the
// person is sent to its publisher: no retry of the same node could get past it. A device name no
// system here may hold (the client refuses the answer naming it); a name only some systems can
// hold, which the others prepare.
TEST_F(UpdateSourceTest, ANodeNamingAFileThisSystemCannotHoldIsRefusedBeforeAnyDownload) {
  const std::string refused =
      "unsafe_remote_manifest stop_for_user_decision "
      "更新节点包含这台电脑无法保存的文件名，无法在本机准备；请联系其发布者修改。";
  ReadContext();
  // Has the shape of a SHA-256 in hex without belonging to any file, which is enough because no
  // blob is ever requested.
  const std::string digest(64, 'b');
  // Replaces the whole answer with a well-formed one whose only fault is the path: aux is a
  // reserved device name on Windows, with or without an extension.
  fake_.InjectFault("POST", "/api/teams/" + team_ + "/tasks/" + task_ + "/updates/" + update_ + "/bundle/prepare",
                    fakeservice::Fault::Raw(200, R"({"manifest":{"files":[{"path":"aux.txt","size":1,"sha256":")" +
                                                     digest + R"(","mime":"text/plain"}]},"manifest_hash":")" +
                                                     digest + R"(","download_token":")" + std::string(43, 'k') +
                                                     R"(","expires_at":"2030-01-01T00:00:00Z","byte_limit":3})"));
  fake_.ClearRequests();
  EXPECT_EQ(Words(Prepare()), refused);
  EXPECT_EQ(Requests("/blobs/"), 0);
  // The refusal comes so early that not even the node's directory was created.
  EXPECT_FALSE(support::Exists(UpdateDir()));

  const std::string slug = "a_EEEEEEEEEEEEEEEE";
  // Windows does not allow a question mark in a file name, while POSIX systems do, so the outcome
  // of this bundle depends on the platform.
  fake_.AddArtifactSnapshot(slug, 1, {{"index.html", "text/html", "<h1>x</h1>"}, {"a?b.txt", "text/plain", "y"}});
  // The fault set above names the previous node's path, so it does not touch requests for this
  // one.
  update_ = PublishGoal(slug, 1, "ck_source_odd");
  ReadContext();
  fake_.ClearRequests();
  PrepareTaskUpdateSourceOutput out = Prepare();
  // On POSIX the name can be stored and the test ends here. The checks below are for the systems
  // that refuse it.
  if (platform::NativePolicy().flavor() == platform::PathFlavor::kPosix) {
    EXPECT_EQ(Words(out), kSourceReady);
    return;
  }
  EXPECT_EQ(Words(out), refused);
  EXPECT_EQ(Requests("/blobs/"), 0);
  EXPECT_FALSE(support::Exists(UpdateDir() + "/root"));
}

TEST_F(UpdateSourceTest, WithoutAManagedPublishRootTheBundleIsPreparedButNotStored) {
  // The replacement has read no context yet, so the read below cannot be left out.
  coordinator_ = NewCoordinator("");
  ASSERT_NE(coordinator_, nullptr);
  ReadContext();
  fake_.ClearRequests();
  EXPECT_EQ(Words(Prepare()),
            "local_state_unavailable retry_prepare_task_update_source 精确更新节点暂时无法安全准备。");
  // The bundle is asked for before the missing storage place stops the call, so the one request is
  // expected.
  EXPECT_EQ(Requests("/bundle/prepare"), 1);
  // This is where the snapshots go with the usual root. Without one, nothing may be written there.
  EXPECT_FALSE(support::Exists(dir_.Join("appdir/update-sources")));
}

}  // namespace
}  // namespace mcpserver::updates
