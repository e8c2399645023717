// The restore commit against the in-memory service: a folder bound at revision 2 restores
// revision 1, which the service makes revision 3 and the folder then receives through the pull.
#include <gtest/gtest.h>

#include "apiclient/errors.h"
#include "localsync/control_cleanup.h"
#include "pull_harness.h"
#include "support/status.h"

namespace localsync {
namespace {

using testing::Content;
using testing::PullHarness;
using testing::Tree;

class RestoreEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bench.BindAt(2);
    bench.service.GrantLease(bench.WorkspaceID());
  }

  std::optional<Journal> PendingJournal() {
    auto control = ExistingControl(bench.Root());
    if (!control.ok()) return std::nullopt;
    auto journal = LoadJournal(*control);
    if (!journal.ok()) return std::nullopt;
    return *journal;
  }

  void ExpectRestored(const Result& r) {
    ASSERT_EQ(r.status, PullStatus::kRestored) << EncodeResult(r);
    EXPECT_EQ(r.schema_version, kRestoreResultSchema);
    EXPECT_EQ(r.revision, 3);
    EXPECT_EQ(r.next_action, NextAction::kDone);
    EXPECT_EQ(bench.service.revision_count(std::string(testing::kSlug)), 3);
    EXPECT_EQ(bench.service.ManifestOf(std::string(testing::kSlug), 3).hash(),
              bench.service.ManifestOf(std::string(testing::kSlug), 1).hash());
    bench.ExpectState(3);
    EXPECT_FALSE(bench.service.LeaseHeld(bench.WorkspaceID()));
    EXPECT_EQ(bench.service.release_count(), 1);
    bench.ExpectNoLeftovers();
  }

  testing::TempDir dir;
  PullHarness bench{dir.path()};
};

TEST_F(RestoreEngineTest, RestoresTheSourceAsTheNextRevisionAndGivesTheLeaseBack) {
  Result r = bench.Restore(bench.RestoreRequest(1));
  ExpectRestored(r);
  EXPECT_EQ(Content(bench.Root()), testing::WithProtected(PullHarness::Revision1()));
  EXPECT_TRUE(r.backup.empty());
  EXPECT_TRUE(testing::Exists(bench.Root() + "/.git/config"));
}

TEST_F(RestoreEngineTest, ForcedRestoreKeepsTheLocalChangesInABackup) {
  testing::Overwrite(bench.Root() + "/index.html", "<p>mine</p>");
  Result r = bench.Restore(bench.RestoreRequest(1));
  ExpectRestored(r);
  EXPECT_FALSE(r.backup.empty());
  EXPECT_EQ(testing::ReadFile(bench.Root() + "/" + r.backup + "/index.html"), "<p>mine</p>");
}

TEST_F(RestoreEngineTest, RefusesAMalformedOrStaleRequestBeforeWritingAnything) {
  struct Case {
    const char* name;
    std::function<void(RestoreCommitRequest&)> change;
    PullStatus status;
  };
  const Case cases[] = {
      {"upper-case hash", [](auto& r) { r.confirmation_hash = std::string(64, 'C'); }, PullStatus::kPrepareRequired},
      {"key without ck_", [](auto& r) { r.restore_idempotency_key = "restore-key"; }, PullStatus::kPrepareRequired},
      {"key too long", [](auto& r) { r.restore_idempotency_key = "ck_" + std::string(126, 'k'); },
       PullStatus::kPrepareRequired},
      {"nil lease", [](auto& r) { r.lease_id = std::string(kNilUUID); }, PullStatus::kPrepareRequired},
      {"epoch 0", [](auto& r) { r.lease_epoch = 0; }, PullStatus::kPrepareRequired},
      {"force on a clean folder", [](auto& r) { r.force = true; }, PullStatus::kPrepareRequired},
      {"another snapshot", [](auto& r) { r.snapshot_manifest_hash = std::string(64, 'a'); },
       PullStatus::kPrepareRequired},
      {"another lease epoch", [](auto& r) { r.lease_epoch += 1; }, PullStatus::kLeaseLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreCommitRequest request = bench.RestoreRequest(1);
    c.change(request);
    Result r = bench.Restore(request);
    EXPECT_EQ(r.status, c.status) << EncodeResult(r);
    EXPECT_EQ(r.schema_version, kRestoreResultSchema);
    EXPECT_FALSE(PendingJournal().has_value());
    EXPECT_EQ(bench.service.revision_count(std::string(testing::kSlug)), 2);
  }
  EXPECT_TRUE(bench.service.LeaseHeld(bench.WorkspaceID()));
}

// How the service's refusals of the server restore end the operation.
TEST_F(RestoreEngineTest, ServerRestoreRefusalsEndOrKeepTheJournal) {
  struct Case {
    const char* code;
    int http;
    PullStatus status;
    NextAction action;
    bool journal_kept;
    int releases;
  };
  const Case cases[] = {
      {"lease_lost", 409, PullStatus::kLeaseLost, NextAction::kRequestEdit, false, 0},
      {"blob_missing", 409, PullStatus::kBlobMissing, NextAction::kContactArtifactOwner, false, 0},
      {"revision_conflict", 409, PullStatus::kPrepareRequired, NextAction::kPrepareRestore, false, 0},
      // The artifact may have moved on without this restore: the lease goes back, and a pull of
      // what the service holds is next.
      {"not_found", 404, PullStatus::kAccessLost, NextAction::kPreparePull, false, 1},
      {"access_lost", 403, PullStatus::kAccessLost, NextAction::kPreparePull, false, 1},
      {"replay_window_expired", 410, PullStatus::kPrepareRequired, NextAction::kPreparePull, false, 1},
      {"idempotency_mismatch", 409, PullStatus::kRecoveryRequired, NextAction::kRecoverWorkspace, true, 0},
      {"internal", 503, PullStatus::kServerUnavailable, NextAction::kRetrySync, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    testing::TempDir scratch;
    PullHarness b(scratch.path());
    b.BindAt(2);
    b.service.GrantLease(b.WorkspaceID());
    b.service.FailNext("RestoreRevision", testing::APIRefusal(c.http, c.code));
    Result r = b.Restore(b.RestoreRequest(1));
    EXPECT_EQ(r.status, c.status) << EncodeResult(r);
    EXPECT_EQ(r.next_action, c.action);
    EXPECT_EQ(r.schema_version, kRestoreResultSchema);
    auto control = ExistingControl(b.Root());
    EXPECT_EQ(control.ok(), c.journal_kept);
    if (control.ok()) {
      auto journal = LoadJournal(*control);
      ASSERT_TRUE(journal.ok());
      EXPECT_EQ(journal->phase, JournalPhase::kRestoreRequested);
    }
    EXPECT_EQ(b.service.release_count(), c.releases);
    EXPECT_EQ(Content(b.Root()), testing::WithProtected(PullHarness::Revision2()));
  }
}

TEST_F(RestoreEngineTest, ALostAnswerIsReplayedWithTheSameKeyAndDeadline) {
  bench.service.FailNext("RestoreRevision", testing::APIRefusal(503, "internal"), /*after_effect=*/true);
  RestoreCommitRequest request = bench.RestoreRequest(1);
  Result first = bench.Restore(request);
  EXPECT_EQ(first.status, PullStatus::kServerUnavailable);
  std::optional<Journal> journal = PendingJournal();
  ASSERT_TRUE(journal.has_value());
  EXPECT_EQ(journal->phase, JournalPhase::kRestoreRequested);
  EXPECT_EQ(journal->restore_idempotency_key, request.restore_idempotency_key);
  // The lease's expiry (five minutes on) plus six days.
  EXPECT_EQ(journal->replay_not_after, "2026-08-19T10:05:00Z");
  // Whatever a re-commit says, the journal decides.
  RestoreCommitRequest other = request;
  other.confirmation_hash = std::string(64, 'd');
  ExpectRestored(bench.Restore(other));
}

// The server restore's answer lost, then its replay refused: the refusal says nothing of the
// restore made first, which the artifact's revisions show; the restore goes on as made, and a
// second commit makes no other revision.
TEST_F(RestoreEngineTest, ARefusedReplayOfAMadeRestoreGoesOnAsMade) {
  struct Case {
    const char* code;
    int http;
  };
  const Case cases[] = {{"not_found", 404},       {"access_lost", 403},
                        {"lease_lost", 409},      {"revision_conflict", 409},
                        {"blob_missing", 409},    {"replay_window_expired", 410}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    testing::TempDir scratch;
    PullHarness b(scratch.path());
    b.BindAt(2);
    b.service.GrantLease(b.WorkspaceID());
    b.service.FailNext("RestoreRevision", testing::APIRefusal(503, "internal"), /*after_effect=*/true);
    RestoreCommitRequest request = b.RestoreRequest(1);
    EXPECT_EQ(b.Restore(request).status, PullStatus::kServerUnavailable);
    b.service.FailNext("RestoreRevision", testing::APIRefusal(c.http, c.code));
    Result r = b.Restore(request);
    EXPECT_EQ(r.status, PullStatus::kRestored) << EncodeResult(r);
    EXPECT_EQ(r.revision, 3);
    EXPECT_EQ(b.service.revision_count(std::string(testing::kSlug)), 3);
    b.ExpectState(3);
    EXPECT_EQ(Content(b.Root()), testing::WithProtected(PullHarness::Revision1()));
    EXPECT_EQ(b.Restore(request).status, PullStatus::kPrepareRequired);
    EXPECT_EQ(b.service.revision_count(std::string(testing::kSlug)), 3);
  }
}

// The restore pull's completion applied with its answer lost, then refused when sent again: the
// restore finishes rather than rolling back to a pull the service no longer holds pending.
TEST_F(RestoreEngineTest, ARefusedResendOfAnAppliedCompletionFinishesTheRestore) {
  bench.service.FailNext("CompletePull", base::Error(apiclient::kRequestFailed), /*after_effect=*/true);
  RestoreCommitRequest request = bench.RestoreRequest(1);
  EXPECT_EQ(bench.Restore(request).status, PullStatus::kServerUnavailable);
  bench.service.FailNext("CompletePull", testing::APIRefusal(404, "not_found"));
  ExpectRestored(bench.Restore(request));
}

TEST_F(RestoreEngineTest, AFolderChangedAfterTheServerRestoreWaitsForANewConfirmation) {
  bench.service.FailNext("RestoreRevision", testing::APIRefusal(503, "internal"), /*after_effect=*/true);
  RestoreCommitRequest request = bench.RestoreRequest(1);
  EXPECT_EQ(bench.Restore(request).status, PullStatus::kServerUnavailable);
  testing::Overwrite(bench.Root() + "/index.html", "<p>typed meanwhile</p>");
  Result paused = bench.Restore(request);
  EXPECT_EQ(paused.status, PullStatus::kPrepareRequired);
  EXPECT_EQ(paused.next_action, NextAction::kPrepareRestore);
  std::optional<Journal> journal = PendingJournal();
  ASSERT_TRUE(journal.has_value());
  EXPECT_EQ(journal->phase, JournalPhase::kRestoreLocalConfirmationRequired);
  EXPECT_TRUE(journal->confirmation_hash.empty());
  EXPECT_EQ(journal->target_revision, 3);
  // Without a request (a pull meeting the journal) nothing moves.
  EXPECT_EQ(bench.Pull(false, "").status, PullStatus::kPrepareRequired);
  EXPECT_EQ(PendingJournal(), journal);

  // A continuation that does not match the journal changes nothing.
  struct Case {
    const char* name;
    std::function<void(RestoreCommitRequest&)> change;
  };
  const Case refused[] = {
      {"another source", [](auto& r) { r.source_revision = 2; }},
      {"another key", [](auto& r) { r.restore_idempotency_key = "ck_other"; }},
      {"another epoch", [](auto& r) { r.lease_epoch += 1; }},
      {"63-digit hash", [](auto& r) { r.confirmation_hash = std::string(63, 'e'); }},
      {"not forced over changes", [](auto& r) { r.force = false; }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    RestoreCommitRequest again = bench.RestoreRequest(1);
    again.confirmation_hash = std::string(64, 'e');
    c.change(again);
    EXPECT_EQ(bench.Restore(again).status, PullStatus::kPrepareRequired);
    EXPECT_EQ(PendingJournal(), journal);
  }
  RestoreCommitRequest confirmed = bench.RestoreRequest(1);
  confirmed.confirmation_hash = std::string(64, 'e');
  ASSERT_TRUE(confirmed.force);
  Result r = bench.Restore(confirmed);
  ExpectRestored(r);
  EXPECT_EQ(testing::ReadFile(bench.Root() + "/" + r.backup + "/index.html"), "<p>typed meanwhile</p>");
}

TEST_F(RestoreEngineTest, HandsOverAnEditLeaseTakenForTheRestore) {
  apiclient::LeaseCondition lease = *bench.service.LeaseOf(bench.WorkspaceID());
  Journal edit = testing::SampleJournal(JournalKind::kEdit, JournalPhase::kEditAcquired);
  edit.workspace_id = bench.WorkspaceID();
  edit.lease_id = lease.lease_id.String();
  edit.lease_epoch = lease.lease_epoch;
  edit.principal_user_id = std::string(testing::kInstallUser);
  edit.resume_action = "prepare_restore";
  auto control = CreateControl(bench.Root());
  ASSERT_TRUE(control.ok());
  auto written = WriteJournal(*control, edit);
  ASSERT_OK(written);

  // Without the expectation naming it, the edit journal is another operation.
  EXPECT_EQ(bench.Restore(bench.RestoreRequest(1)).status, PullStatus::kRecoveryRequired);

  RestoreCommitRequest request = bench.RestoreRequest(1);
  RestoreExpectation& e = request.expectation.emplace();
  auto local = LoadBaseline(bench.Root());
  auto scan = localpublish::Scanner().Scan(bench.Root());
  ASSERT_TRUE(local.ok() && scan.ok());
  e.workspace_identity = scan->identity;
  e.device_id = std::string(testing::kDevice);
  e.principal_user_id = std::string(testing::kInstallUser);
  e.permission = Permission::kOwner;
  e.workspace = *bench.service.WorkspaceRecord(bench.WorkspaceID());
  e.local_revision = 2;
  e.local_manifest_hash = local->manifest.hash();
  e.snapshot = scan->manifest;
  e.current = {2, bench.service.ManifestOf(std::string(testing::kSlug), 2)};
  e.source = {1, bench.service.ManifestOf(std::string(testing::kSlug), 1)};
  e.edit_journal = edit;

  RestoreCommitRequest commenter = request;
  commenter.expectation->permission = Permission::kCommenter;
  EXPECT_EQ(bench.Restore(commenter).status, PullStatus::kManifestChanged);
  bench.service.SetPermission(std::string(testing::kSlug), Permission::kCommenter);
  EXPECT_EQ(bench.Restore(request).status, PullStatus::kEditRequired);
  bench.service.SetPermission(std::string(testing::kSlug), Permission::kOwner);
  EXPECT_EQ(PendingJournal(), edit);

  ExpectRestored(bench.Restore(request));
}

TEST_F(RestoreEngineTest, APullMeetingAnInterruptedRestoreFinishesIt) {
  bench.service.FailNext("RestoreRevision", testing::APIRefusal(503, "internal"), /*after_effect=*/true);
  EXPECT_EQ(bench.Restore(bench.RestoreRequest(1)).status, PullStatus::kServerUnavailable);
  Result r = bench.Pull(false, "");
  ASSERT_EQ(r.status, PullStatus::kRestored) << EncodeResult(r);
  EXPECT_EQ(r.schema_version, kRestoreResultSchema);
  bench.ExpectState(3);
  EXPECT_FALSE(bench.service.LeaseHeld(bench.WorkspaceID()));
}

}  // namespace
}  // namespace localsync
