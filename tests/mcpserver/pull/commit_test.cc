// What the commit hands to a runner and how it answers each outcome of the engine, with a
// runner of the test's own; the real engine's outcomes are pull_test.cc's.
#include <gtest/gtest.h>

#include "live_server.h"
#include "pull_fixture.h"

namespace mcpserver::pull {
namespace {

using localsync::PullStatus;
using testing::PullTest;

// Answers each Pull with the scripted `answer` and keeps the request in `seen`, so a test can both
// choose the engine's outcome and check what the commit asked for. It touches no folder, which is
// why a test may prepare and commit the same empty copy many times over.
class ScriptedRunner final : public PullRunner {
 public:
  localsync::Result Pull(const base::Context&, const localsync::PullRequest& request) override {
    seen = request;
    return answer;
  }
  // Leaves `seen` alone: only a Pull fills it, so an empty `seen` means that no pull was run.
  localsync::Result RecoverPending(const base::Context&, const std::string&) override { return {}; }
  localsync::Result answer;
  std::optional<localsync::PullRequest> seen;
};

// The fixture's store, read as if the call were not cancelled: the commit's own check of the
// context is what a cancelled call must meet, not the store's.
class UncancelledStore final : public credentialstore::Store {
 public:
  // Shares ownership of the wrapped store, which therefore stays alive after the wrapper has taken
  // its place in the options.
  explicit UncancelledStore(std::shared_ptr<credentialstore::Store> inner) : inner_(std::move(inner)) {}
  base::Status DeleteInstallation(const base::Context&) override { return inner_->DeleteInstallation(Background()); }
  base::Result<uuid::UUID> DeviceID(const base::Context&) override { return inner_->DeviceID(Background()); }
  base::Result<credentialstore::Installation> LoadInstallation(const base::Context&) override {
    return inner_->LoadInstallation(Background());
  }
  base::Status SaveInstallation(const base::Context&, const credentialstore::Installation& installation) override {
    return inner_->SaveInstallation(Background(), installation);
  }

 private:
  // Built on first use and kept for the rest of the process, so the reference handed to the inner
  // store outlives each call.
  static const base::Context& Background() {
    static const base::Context background = base::Context::Background();
    return background;
  }
  std::shared_ptr<credentialstore::Store> inner_;
};

class PullCommitTest : public PullTest {
 protected:
  void SetUp() override {
    PullTest::SetUp();
    // The coordinator shares runner_ with the test, so an answer set after this point is still the
    // one the next commit gets.
    pull_ = NewPull([this](PullOptions& o) { o.runner = runner_; });
  }

  // Prepares anew for each answer, because a confirmation hash serves one commit only. The
  // scripted runner installs nothing, so copy_ stays empty and each of these prepares finds the
  // same pull to offer.
  CommitPullOutput CommitWith(const localsync::Result& answer) {
    PreparePullOutput prepared = Prepare(*pull_, copy_, slug_);
    EXPECT_EQ(prepared.status, "prepared");
    runner_->answer = answer;
    return pull_->Commit(ctx_, {prepared.confirmation_hash});
  }

  // The engine's answer to a pull that installed exactly the prepared target.
  localsync::Result Pulled() const {
    // Hash, count and size come from the service's own manifest of revision 1, the one the fixture
    // published, so the commit's comparison with its prepared target succeeds until a test alters
    // a field.
    auto target = Service().GetManifest(ctx_, slug_, 1);
    localsync::Result r;
    r.status = PullStatus::kPulled;
    r.artifact_slug = slug_;
    r.revision = 1;
    r.manifest_hash = target->manifest.hash();
    r.file_count = target->manifest.file_count();
    r.total_bytes = target->manifest.total_bytes();
    r.next_action = localsync::NextAction::kDone;
    r.room_url = "https://elsewhere.example/room";
    return r;
  }

  std::shared_ptr<ScriptedRunner> runner_ = std::make_shared<ScriptedRunner>();
  std::shared_ptr<PullCoordinator> pull_;
};

TEST_F(PullCommitTest, TheRunnerGetsEverythingThePrepareSaw) {
  PreparePullOutput prepared = Prepare(*pull_, copy_, slug_);
  runner_->answer = Pulled();
  ASSERT_EQ(pull_->Commit(ctx_, {prepared.confirmation_hash}).status, "pulled");
  // Asserted rather than expected, since the next line dereferences the optional.
  ASSERT_TRUE(runner_->seen.has_value());
  const localsync::PullRequest& r = *runner_->seen;
  EXPECT_EQ(r.workspace_root, copy_);
  EXPECT_EQ(r.artifact_slug, slug_);
  EXPECT_FALSE(r.force);
  ASSERT_TRUE(r.expectation.has_value());
  const localsync::PullExpectation& e = *r.expectation;
  // Resolved again from the path here, independently of the prepare, so the expectation must name
  // this very folder.
  EXPECT_EQ(e.workspace_identity, localsync::ResolveControl(copy_)->identity);
  EXPECT_EQ(e.principal_user_id, installation_.user_id);
  EXPECT_EQ(e.permission, localsync::Permission::kOwner);
  // Nothing was ever pulled into copy_, so there is no local state: the workspace id is the nil
  // UUID, no lease supplies a workspace and the local revision is 0.
  EXPECT_FALSE(e.has_local);
  EXPECT_EQ(e.workspace.workspace_id, localsync::kNilUUID);
  EXPECT_FALSE(e.workspace_via_lease);
  EXPECT_EQ(e.local_revision, 0);
  // A folder without state and without files has the hash of an empty manifest on both sides, as
  // its baseline and as its scanned content. Equal hashes here mean that there is no local change
  // to force over.
  EXPECT_EQ(e.local_manifest_hash, content::Manifest().hash());
  EXPECT_EQ(e.snapshot_manifest_hash, content::Manifest().hash());
  EXPECT_EQ(e.target_revision, 1);
  EXPECT_EQ(e.target_manifest_hash, prepared.manifest_hash);
  EXPECT_FALSE(e.edit_journal.has_value());
}

// A success is believed only if it describes the prepared target; a refusal is turned into the
// tool's own words. The fixture has three files at revision 1, so an answer with revision 2 or
// with a file count of 4 ends as integrity_failed, although the runner said kPulled.
TEST_F(PullCommitTest, EngineOutcomesAsAnswers) {
  struct Case {
    // Applied to a matching answer, so each row departs from the prepared target in one field at
    // most and a failure points at that field's check.
    std::function<void(localsync::Result&)> change;
    std::string words;
    bool backup_created = false;
  } cases[] = {
      {[](localsync::Result&) {}, "pulled done"},
      {[](localsync::Result& r) { r.backup = ".artifact/backup/x"; }, "pulled done", true},
      {[](localsync::Result& r) { r.revision = 2; }, "integrity_failed retry_sync"},
      {[](localsync::Result& r) { r.artifact_slug = "a_AAAAAAAAAAAAAAAA"; }, "integrity_failed retry_sync"},
      {[](localsync::Result& r) { r.manifest_hash = std::string(64, '0'); }, "integrity_failed retry_sync"},
      {[](localsync::Result& r) { r.file_count += 1; }, "integrity_failed retry_sync"},
      {[](localsync::Result& r) { r.total_bytes += 1; }, "integrity_failed retry_sync"},
      {[](localsync::Result& r) { r.schema_version = localsync::kRestoreResultSchema; }, "integrity_failed retry_sync"},
  };
  for (const Case& c : cases) {
    // Made afresh for each row, so that one row's change does not carry over into the next.
    localsync::Result answer = Pulled();
    c.change(answer);
    CommitPullOutput out = CommitWith(answer);
    EXPECT_EQ(out.status + " " + out.next_action, c.words);
    EXPECT_EQ(out.backup_created, c.backup_created);
    // The slug appears in the JSON exactly when the pull succeeded; an answer that failed the
    // comparison must not name an artifact.
    EXPECT_EQ(out.ToJson().Find("artifact_slug") != nullptr, out.status == "pulled");
  }

  // Pairs each engine status with the status and next action the agent gets. Several statuses
  // share one answer: kForceRequired, kManifestChanged and kRevisionConflict all lead back to a
  // new prepare, while kTargetRequired and kRestored, which are no outcome of a pull, end in a
  // recovery.
  struct Refusal {
    PullStatus status;
    std::string words;
  } refusals[] = {
      {PullStatus::kAccessLost, "access_lost choose_artifact"},
      {PullStatus::kForceRequired, "prepare_required prepare_pull"},
      {PullStatus::kWorkspaceBusy, "workspace_busy retry_later"},
      {PullStatus::kIntegrityFailed, "integrity_failed retry_sync"},
      {PullStatus::kManifestChanged, "prepare_required prepare_pull"},
      {PullStatus::kRecoveryRequired, "recovery_required recover_workspace"},
      {PullStatus::kRevisionConflict, "prepare_required prepare_pull"},
      {PullStatus::kWorkspaceInvalid, "workspace_invalid choose_workspace"},
      {PullStatus::kServerUnavailable, "retryable retry_sync"},
      {PullStatus::kLocalStateInvalid, "local_state_invalid repair_local_state"},
      {PullStatus::kUnsafeRemoteManifest, "unsafe_remote_manifest contact_artifact_owner"},
      {PullStatus::kAuthenticationRequired, "authentication_required begin_login"},
      {PullStatus::kLocalStateRecoveryRequired, "local_state_recovery_required recover_local_state"},
      {PullStatus::kWorkspaceControlUnavailable, "workspace_control_unavailable choose_safe_workspace"},
      // A refusal the agent can act on keeps its own words rather than asking for a recovery
      // that no journal needs.
      {PullStatus::kTargetUnavailable, "access_lost choose_artifact"},
      {PullStatus::kQuotaExceeded, "quota_exceeded reduce_workspace_size"},
      {PullStatus::kClientUpgradeRequired, "client_upgrade_required upgrade_client"},
      {PullStatus::kTargetRequired, "recovery_required recover_workspace"},
      {PullStatus::kRestored, "recovery_required recover_workspace"},
  };
  for (const Refusal& c : refusals) {
    localsync::Result answer;
    answer.status = c.status;
    answer.artifact_slug = slug_;
    // The same action for every row, whatever the row expects: kAccessLost must still answer
    // choose_artifact, which shows that the commit derives the action from the status and does not
    // pass on the engine's.
    answer.next_action = localsync::NextAction::kRetryLater;
    CommitPullOutput out = CommitWith(answer);
    EXPECT_EQ(out.status + " " + out.next_action, c.words) << localsync::StatusText(c.status);
    // Compares the whole text, so a further member, such as the slug set in the answer above,
    // would fail the row.
    EXPECT_EQ(mcpserver::testing::Text(out.ToJson()),
              R"({"schema_version":"morvane.pull-commit/v1","status":")" + out.status +
                  R"(","backup_created":false,"next_action":")" + out.next_action + R"("})");
  }
}

TEST_F(PullCommitTest, ACancelledCallNeverReachesTheRunner) {
  pull_ = NewPull([this](PullOptions& o) {
    o.runner = runner_;
    // The right-hand side is evaluated first, so the wrapper receives the store the fixture had
    // put in the options and then replaces it.
    o.credentials = std::make_shared<UncancelledStore>(o.credentials);
  });
  // Prepared with the live context: only the commit is to meet the cancellation.
  PreparePullOutput prepared = Prepare(*pull_, copy_, slug_);
  // A context derived from ctx_, so cancelling it leaves ctx_ usable for the second commit below.
  base::Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  CommitPullOutput out = pull_->Commit(cancelled, {prepared.confirmation_hash});
  EXPECT_EQ(out.status + " " + out.next_action, "retryable retry_sync");
  EXPECT_FALSE(runner_->seen.has_value());
  // The prepared pull was used up all the same.
  EXPECT_EQ(pull_->Commit(ctx_, {prepared.confirmation_hash}).status, "prepare_required");
}

}  // namespace
}  // namespace mcpserver::pull
