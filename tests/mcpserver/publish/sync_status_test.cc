// The sync status of a folder as a table of situations: no state, foreign state, the caller's
// right, the registration and the lease, a pending journal of each kind, failed reads. It takes
// no lock, so a held workspace lock changes nothing.
#include <gtest/gtest.h>

#include "credentialstore/memory_backend.h"
#include "crypto/hash.h"
#include "fakeservice/faults.h"
#include "localsync/control.h"
#include "localsync/control_cleanup.h"
#include "localsync/state.h"
#include "mcpserver/publish/sync_status.h"
#include "platform/special_files.h"
#include "platform/wine.h"
#include "publish_fixture.h"

namespace mcpserver::publish {
namespace {

using fakeservice::Fault;
using testing::PublishTest;

// Used in two ways below: as a workspace, device or user id that must not match the folder's own,
// and as a well-formed lease id in journals where the value itself is not compared.
constexpr const char* kOtherUUID = "0d9e8f7a-6b5c-4d3e-8f1a-2b3c4d5e6f70";

// Publishes one folder for real and then asks a separate SyncCoordinator about it. Tests bend the
// folder's stored state, the service's answers or the journal, and compare the status that comes
// back with the table.
class SyncStatusTest : public PublishTest {
 protected:
  // The order matters: the publish is what writes the baseline that LoadBaseline reads. If the
  // publish fails, the fatal assertion leaves SetUp before value() is called on a missing
  // baseline, and gtest does not run the test body.
  void SetUp() override {
    PublishTest::SetUp();
    Write("index.html", "x");
    published_ = Publish(*NewCoordinator());
    ASSERT_EQ(published_.status, "published");
    // The untouched snapshot from the first publish. WriteState derives its variants from it and
    // the Situations loop writes it back, so it must not be changed in place.
    local_ = localsync::LoadBaseline(Root()).value();
    sync_ = std::make_shared<SyncCoordinator>(fake_.origin(), testing::LoopbackHTTP(), store_);
  }

  SyncStatusOutput Status(const std::string& root) { return sync_->GetStatus(ctx_, root); }
  SyncStatusOutput Status() { return Status(Root()); }

  // Changes a copy of local_, so two calls do not add up: the second starts again from the
  // published snapshot. The assertion is fatal for this helper alone; the calling test goes on
  // after a failed write.
  void WriteState(const std::function<void(localsync::State&)>& change) {
    localsync::LocalBaseline changed = local_;
    change(changed.state);
    ASSERT_TRUE(localsync::WriteBaseline(Root(), changed).ok());
  }

  // A pending journal of this folder, as another operation would leave it.
  void Park(localsync::Journal journal) {
    // The control area has to exist before a journal can be written into it. As in WriteState, a
    // failure here returns from Park and not from the test.
    auto control = localsync::CreateControl(Root());
    ASSERT_TRUE(control.ok());
    ASSERT_TRUE(localsync::WriteJournal(*control, journal).ok());
  }
  // Fills the identity fields from the folder's own baseline, so the journal counts as this
  // folder's until a test changes one of them. Fields that belong to one kind of journal, such as
  // the lease or the deletion hash, are left for the caller to add.
  localsync::Journal JournalBase(localsync::JournalKind kind, localsync::JournalPhase phase) const {
    localsync::Journal j;
    j.operation_id = "op_CCCCCCCCCCCCCCCCCCCCCC";
    j.kind = kind;
    j.phase = phase;
    j.server_origin = local_.state.server_origin;
    j.artifact_slug = local_.state.artifact_slug;
    j.workspace_id = local_.state.workspace_id;
    j.device_id = local_.state.device_id;
    j.idempotency_key = "ck_pending";
    // Matches the revision of the one publish in SetUp. The edit journals override it with 0.
    j.base_revision = 1;
    return j;
  }

  // Joins the two fields into one string so that a table row holds a single expectation and a
  // mismatch shows both halves.
  std::string Words(const SyncStatusOutput& out) { return out.status + " " + out.next_action; }

  CommitPublishOutput published_;
  localsync::LocalBaseline local_;
  std::shared_ptr<SyncCoordinator> sync_;
};

TEST_F(SyncStatusTest, FolderInStepWithTheService) {
  // The workspace lock is not taken, so holding it changes nothing.
  auto held = localsync::NewLockManager(dir_.path() + "/locks")->Acquire(fake_.origin(), local_.state.workspace_id);
  ASSERT_TRUE(held.ok());
  // Drops the requests of the publish in SetUp, so Steps() below lists just what the status call
  // sent.
  fake_.ClearRequests();
  SyncStatusOutput out = Status();
  // Both revisions are 1, since SetUp published once and nothing moved the service on. The two
  // empty strings and "unchecked" are part of the expected answer, as the whole JSON is compared.
  SyncStatusOutput expected{"morvane.sync-status/v1", "metadata_ready", "", published_.artifact_slug, 1, 1,
                            "unchecked", "owner", "idle", "none", "", "inspect_local_changes"};
  EXPECT_EQ(out.ToJson(), expected.ToJson());
  // Fixes the order of the reads as well as their number: artifact, then registration, then lease.
  EXPECT_EQ(Steps(), (std::vector<std::string>{"artifact", "workspace", "lease"}));
}

// The rows share one fixture and run in order. The loop undoes faults, the permission and the
// local state, but not a new revision on the service, so "service ahead" has to stay last: after
// it the remote revision is 2, and the earlier rows expect 1 or 0.
TEST_F(SyncStatusTest, Situations) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string words;
    std::string permission;
    std::int64_t remote;
    // Whether the status call gets as far as reading the workspace registration. It does for an
    // owner whose artifact could be read; a commenter or viewer, a failed artifact read and a
    // rejected local state all end without that request.
    bool reads_registration;
  } cases[] = {
      {"owner, registration in step", [] {}, "metadata_ready inspect_local_changes", "owner", 1, true},
      {"local ahead", [&] { WriteState([](localsync::State& s) { s.baseline_revision = 5; }); },
       "baseline_stale choose_pull_or_restore", "owner", 1, true},
      {"registration never synced",
       [&] {
         // Creates a second registration on the service that no publish has gone through, then
         // points the folder's state at it. The artifact is still at revision 1, yet the baseline
         // counts as stale because this registration has not reached it.
         auto fresh = Service().RegisterWorkspaceDurable(ctx_, published_.artifact_slug, "x", "ck_fresh",
                                                         apiclient::WorkspaceRegistrationMode::kCreateOrReplay);
         // Capturing fresh by reference works because WriteState runs the change before it
         // returns.
         WriteState([&](localsync::State& s) { s.workspace_id = fresh->id.String(); });
       },
       "baseline_stale choose_pull_or_restore", "owner", 1, true},
      {"commenter",
       [&] {
         // Lowers the caller's own right on the service. A commenter still gets the metadata
         // answer, but without a registration read.
         fake_.Control("grant_artifact", {{"slug", published_.artifact_slug}, {"user_id", installation_.user_id}, {"permission", "commenter"}});
       },
       "metadata_ready inspect_local_changes", "commenter", 1, false},
      {"viewer",
       [&] {
         // The artifact read succeeds here, so the permission and revision 1 are reported although
         // the status is access_lost. Compare "artifact gone", where both stay empty.
         fake_.Control("grant_artifact", {{"slug", published_.artifact_slug}, {"user_id", installation_.user_id}, {"permission", "viewer"}});
       },
       "access_lost choose_artifact", "viewer", 1, false},
      {"artifact gone", [&] { WriteState([](localsync::State& s) { s.artifact_slug = "a_AAAAAAAAAAAAAAAA"; }); },
       "access_lost choose_artifact", "", 0, false},
      {"registration gone", [&] { WriteState([](localsync::State& s) { s.workspace_id = kOtherUUID; }); },
       "workspace_invalid choose_workspace", "owner", 1, true},
      {"service down", [&] { fake_.InjectFault("GET", "/api/artifacts/" + published_.artifact_slug, Fault::Status(503, "down")); },
       "retryable retry_later", "", 0, false},
      {"lease unreadable",
       [&] { fake_.InjectFault("GET", "/api/artifacts/" + published_.artifact_slug + "/lease", Fault::Status(500, "x")); },
       "retryable retry_later", "owner", 1, true},
      {"credential refused",
       [&] { fake_.InjectFault("GET", "/api/artifacts/" + published_.artifact_slug, Fault::Status(401, "unauthenticated")); },
       "authentication_required begin_login", "", 0, false},
      {"state of another service", [&] { WriteState([](localsync::State& s) { s.server_origin = "https://other.example.com"; }); },
       "local_state_invalid repair_local_state", "", 0, false},
      {"state of another device", [&] { WriteState([](localsync::State& s) { s.device_id = kOtherUUID; }); },
       "local_state_invalid repair_local_state", "", 0, false},
      {"service ahead", [&] { PublishElsewhere(published_.artifact_slug); }, "pull_required prepare_pull", "owner", 2, true},
  };
  // One round is arrange, ask, compare and restore. The expectations are not fatal, so a failing
  // row still reaches the restore steps and does not spoil the next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Must come after arrange, which may itself talk to the service: the row with a fresh
    // registration would otherwise have its own request counted.
    fake_.ClearRequests();
    SyncStatusOutput out = Status();
    EXPECT_EQ(RequestsOf("workspace").size(), c.reads_registration ? 1u : 0u);
    EXPECT_EQ(Words(out), c.words);
    // What was learned before a failure is kept: with an unreadable lease the status is retryable,
    // but permission and revision still come from the artifact read.
    EXPECT_EQ(out.permission, c.permission);
    EXPECT_EQ(out.remote_revision, c.remote);
    EXPECT_EQ(out.local_content_state, "unchecked");
    EXPECT_EQ(out.pending_operation, "none");
    // This and the next two steps undo the three things a row may change: injected faults, the
    // caller's permission and the stored baseline. A row that changes something else needs its own
    // clean-up or a place at the end.
    fake_.ClearFaults();
    fake_.Control("grant_artifact", {{"slug", published_.artifact_slug}, {"user_id", installation_.user_id}, {"permission", "owner"}});
    ASSERT_TRUE(localsync::WriteBaseline(Root(), local_).ok());
  }
}

// Separates a folder with no state, which needs a target, from a path that cannot be a synced
// folder at all, which is a local error with a cause in words.
TEST_F(SyncStatusTest, FoldersThatCannotBeAskedAbout) {
  // An existing, empty folder without any sync state. It is not an error, so its cause is expected
  // to be empty further down.
  support::MakeDir(dir_.Join("never"));
  EXPECT_EQ(Words(Status(dir_.Join("never"))), "target_required choose_artifact");
  // A path that holds no folder has no records to repair: what stands there is named.
  support::WriteFile(dir_.Join("afile"), "x");
  SyncStatusOutput file = Status(dir_.Join("afile"));
  EXPECT_EQ(Words(file), "local_state_invalid repair_local_state");
  EXPECT_EQ(file.cause, "workspace_root is a file, not a folder: name a folder (a new, empty one to pull into)");
  SyncStatusOutput missing = Status(dir_.Join("missing"));
  EXPECT_EQ(Words(missing), "local_state_invalid repair_local_state");
  EXPECT_EQ(missing.cause, "nothing exists at workspace_root: create it as an empty folder, or name an existing folder");
  EXPECT_EQ(Status(dir_.Join("never")).cause, "");
  // Wine makes no symbolic link.
  if (!platform::WineVersion() && platform::CreateSymlink(dir_.Join("nowhere"), dir_.Join("dangling")).ok()) {
    // The link target "nowhere" is not created, so the link dangles. The cause must name the link,
    // rather than say that nothing exists at the path.
    SyncStatusOutput link = Status(dir_.Join("dangling"));
    EXPECT_EQ(Words(link), "local_state_invalid repair_local_state");
    EXPECT_EQ(link.cause,
              "workspace_root is a symbolic link to something that does not exist, and links are not followed: name a "
              "real folder");
  }
  // A relative path, an empty one and the file system root are all refused before any state is
  // looked for.
  EXPECT_EQ(Words(Status("site")), "local_state_invalid repair_local_state");
  EXPECT_EQ(Words(Status("")), "local_state_invalid repair_local_state");
  EXPECT_EQ(Words(Status("/")), "local_state_invalid repair_local_state");

  // A new memory backend holds no credential, which makes the coordinator below logged out while
  // folder and service stay the same.
  auto logged_out = credentialstore::ForLocalProfile(credentialstore::LocalProfile::kDudorazed,
                                                     std::make_shared<credentialstore::MemoryBackend>());
  SyncCoordinator anonymous(fake_.origin(), testing::LoopbackHTTP(), *logged_out);
  EXPECT_EQ(Words(anonymous.GetStatus(ctx_, Root())), "authentication_required begin_login");
  // The path is judged before the login: a bad root gives the local error even to a caller without
  // credentials.
  EXPECT_EQ(Words(anonymous.GetStatus(ctx_, "site")), "local_state_invalid repair_local_state");
}

// A pending journal decides the answer by itself. Variants are made by copying a complete journal
// and changing the few fields under test, so each copy has to come after its source is filled.
TEST_F(SyncStatusTest, PendingJournalsAreReportedWithoutAskingTheService) {
  using localsync::JournalKind;
  using localsync::JournalPhase;
  localsync::Journal watch = JournalBase(JournalKind::kWatch, JournalPhase::kWatchDeletionPending);
  watch.manifest_hash = local_.state.manifest_hash;
  watch.preserve_paths = {"gone.txt"};
  // The hash is taken over the JSON array text of the paths, so it has to change together with
  // preserve_paths in the line above.
  watch.deletion_hash = crypto::Sha256Hex(R"(["gone.txt"])");

  localsync::Journal edit = JournalBase(JournalKind::kEdit, JournalPhase::kEditAcquired);
  edit.base_revision = 0;
  // The logged-in user, which makes the edit the caller's own. The foreign copy differs in this
  // field alone and turns from edit_acquired_publish into workspace_busy.
  edit.principal_user_id = installation_.user_id;
  edit.resume_action = "prepare_publish";
  edit.lease_id = kOtherUUID;
  edit.lease_epoch = 3;
  edit.lease_handle_hash = std::string(64, 'b');
  localsync::Journal foreign_edit = edit;
  foreign_edit.principal_user_id = kOtherUUID;
  localsync::Journal requested = edit;
  requested.phase = JournalPhase::kEditRequestTerminal;
  // A request that has ended holds no lease, so the lease fields copied from edit are cleared: the
  // nil UUID, epoch 0 and an empty handle hash.
  requested.lease_id = std::string(localsync::kNilUUID);
  requested.lease_epoch = 0;
  requested.lease_handle_hash.clear();
  requested.request_public_id = "lr_AAAAAAAAAAAAAAAAAAAAAA";
  requested.expires_at = "2026-05-01T10:00:00Z";
  requested.edit_terminal_status = "declined";
  localsync::Journal requested_elsewhere = requested;
  // Device and user both differ, yet the expected answer remains "declined request_edit". An ended
  // request does not keep the folder busy for others, unlike an acquired edit or an interrupted
  // publish.
  requested_elsewhere.device_id = kOtherUUID;
  requested_elsewhere.principal_user_id = kOtherUUID;

  localsync::Journal publish = JournalBase(JournalKind::kPublish, JournalPhase::kPublishPrepared);
  publish.manifest_hash = local_.state.manifest_hash;
  localsync::Journal publish_elsewhere = publish;
  publish_elsewhere.device_id = kOtherUUID;
  localsync::Journal requested_on_another_service = requested;
  // Differs from requested in the origin alone. That outweighs the ended request: the state is
  // invalid and the pending operation is reported as "unknown".
  requested_on_another_service.server_origin = "https://elsewhere.example";

  // The kind is pull, but with the restore fields filled in the status must name the pending
  // operation "restore". Revision 1 is the source and 2 the target.
  localsync::Journal restore_pull = JournalBase(JournalKind::kPull, JournalPhase::kPullBeginning);
  restore_pull.target_revision = 2;
  restore_pull.source_revision = 1;
  restore_pull.manifest_hash = local_.state.manifest_hash;
  restore_pull.dirty_manifest_hash = local_.state.manifest_hash;
  restore_pull.confirmation_hash = std::string(64, 'c');
  restore_pull.restore_idempotency_key = "ck_restore";
  restore_pull.replay_not_after = "2026-05-01T10:00:00Z";
  restore_pull.lease_id = kOtherUUID;
  restore_pull.lease_epoch = 1;
  restore_pull.pull_principal_user_id = installation_.user_id;
  restore_pull.staging_name = "staging-root";
  restore_pull.old_root_name = "old-root";
  restore_pull.token_hash = std::string(64, 'd');

  struct Case {
    const char* name;
    localsync::Journal journal;
    std::string words;
    std::string pending;
  } cases[] = {
      {"parked deletion", watch, "deletion_confirmation_required prepare_publish", "watch"},
      {"edit for a publish", edit, "edit_acquired_publish prepare_publish", "edit"},
      // Another host's or login's operation keeps the folder busy until it goes on with it there.
      {"edit of another user", foreign_edit, "workspace_busy retry_later", "edit"},
      {"declined edit request", requested, "declined request_edit", "edit"},
      {"declined on the other profile or login", requested_elsewhere, "declined request_edit", "edit"},
      // Another service's ended intent is left to it: the folder is one of that service's.
      {"declined on another service", requested_on_another_service, "local_state_invalid repair_local_state",
       "unknown"},
      {"interrupted publish", publish, "recovery_required recover_workspace", "publish"},
      {"publish interrupted on the other profile", publish_elsewhere, "workspace_busy retry_later", "publish"},
      {"pull half of a restore", restore_pull, "recovery_required recover_workspace", "restore"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Park(c.journal);
    fake_.ClearRequests();
    SyncStatusOutput out = Status();
    EXPECT_EQ(Words(out), c.words);
    EXPECT_EQ(out.pending_operation, c.pending);
    // Unknown lease and revision 0 follow from not asking the service; the empty Steps() below
    // confirms that no request was sent.
    EXPECT_EQ(out.lease_status, "unknown");
    EXPECT_EQ(out.remote_revision, 0);
    EXPECT_EQ(Steps(), std::vector<std::string>{});
    // Clears the way for the next row. A journal left behind would be answered for in place of the
    // one under test, so a failure ends the whole test.
    ASSERT_TRUE(localsync::RemoveJournal(localsync::ExistingControl(Root()).value()).ok());
  }
}

}  // namespace
}  // namespace mcpserver::publish
