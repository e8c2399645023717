// The commit of the prepared restore a person approved: the presented hash must be exactly the
// prepare's, the same device and user must still be logged in, and then the sync engine gets the
// restore with everything the prepare saw as the expectation it must still find. The commit reads
// neither the folder nor the service itself and computes no times.
#include <array>

#include "localsync/pull_api_client.h"
#include "mcpserver/answer_words.h"
#include "mcpserver/credential_answers.h"
#include "mcpserver/restore/coordinator.h"

namespace mcpserver::restore {
namespace {

using localsync::PullStatus;

// Carries an approved restore from the coordinator to the tool's answer. Commit takes the prepared
// restore out under mu_, RequestOf turns it into the engine's request, a RestoreRunner runs it,
// and CommitRestoreResult checks the result against the prepare and puts it into the tool's words.
// Until the runner is called, each refusal that drops the prepared restore also releases its
// lease; a failed login leaves both in place.
constexpr Words kCommitPrepareRequired{"prepare_required", "prepare_restore"};
constexpr Words kCommitRecoveryRequired{"recovery_required", "recover_workspace"};

struct StatusRow {
  PullStatus status;
  Words words;
};

// The engine's answers as the tool's words; any other status asks for recovery.
constexpr std::array<StatusRow, 20> kEngineStatuses{{
    {PullStatus::kAuthenticationRequired, {"authentication_required", "begin_login"}},
    {PullStatus::kAccessLost, {"access_lost", "choose_artifact"}},
    {PullStatus::kTargetUnavailable, {"access_lost", "choose_artifact"}},
    {PullStatus::kWorkspaceInvalid, {"workspace_invalid", "choose_workspace"}},
    {PullStatus::kEditRequired, {"edit_required", "request_edit"}},
    {PullStatus::kWorkspaceBusy, {"workspace_busy", "retry_later"}},
    {PullStatus::kWorkspaceControlUnavailable, {"workspace_control_unavailable", "choose_safe_workspace"}},
    {PullStatus::kLocalStateInvalid, {"local_state_invalid", "repair_local_state"}},
    {PullStatus::kLocalStateRecoveryRequired, {"local_state_recovery_required", "recover_local_state"}},
    {PullStatus::kManifestChanged, kCommitPrepareRequired},
    {PullStatus::kPrepareRequired, kCommitPrepareRequired},
    {PullStatus::kForceRequired, kCommitPrepareRequired},
    {PullStatus::kRevisionConflict, kCommitPrepareRequired},
    {PullStatus::kTargetBindingExpired, {"target_binding_expired", "choose_pull_or_restore"}},
    {PullStatus::kLeaseLost, {"lease_lost", "request_edit"}},
    {PullStatus::kBlobMissing, {"blob_missing", "contact_artifact_owner"}},
    {PullStatus::kServerUnavailable, {"retryable", "retry_sync"}},
    {PullStatus::kIntegrityFailed, kIntegrityFailed},
    {PullStatus::kUnsafeRemoteManifest, {"unsafe_remote_manifest", "contact_artifact_owner"}},
    {PullStatus::kRecoveryRequired, kCommitRecoveryRequired},
}};

CommitRestoreOutput Answer(Words words) {
  CommitRestoreOutput out;
  out.status = std::string(words.status);
  out.failure_code = std::string(words.failure_code);
  out.next_action = std::string(words.next_action);
  return out;
}

// Puts a real engine behind the interface that a runner from the options also implements, and owns
// that engine until the last shared pointer to the runner goes.
class EngineRunner final : public RestoreRunner {
 public:
  explicit EngineRunner(std::unique_ptr<localsync::Engine> engine) : engine_(std::move(engine)) {}
  localsync::Result CommitRestore(const base::Context& ctx, const localsync::RestoreCommitRequest& request) override {
    return engine_->CommitRestore(ctx, request);
  }

 private:
  std::unique_ptr<localsync::Engine> engine_;
};

localsync::RestoreCommitRequest RequestOf(const PreparedRestore& prepared,
                                          const credentialstore::Installation& installation) {
  const pull::RestoreConfirmation& c = prepared.confirmation;
  localsync::RestoreCommitRequest request;
  request.workspace_root = prepared.root;
  request.source_revision = c.source_revision;
  request.source_manifest_hash = c.source_manifest_hash;
  request.snapshot_manifest_hash = c.snapshot_manifest_hash;
  request.confirmation_hash = prepared.confirmation_id;
  request.restore_idempotency_key = prepared.restore_key;
  request.lease_id = prepared.condition.lease_id.String();
  request.lease_epoch = prepared.condition.lease_epoch;
  // Force follows the prepare's dirty flag. When the engine still answers kForceRequired, the
  // table turns that into prepare_required, so the restore has to be prepared again.
  request.force = c.dirty;
  // A recovery goes out without an expectation. This return must stay ahead of the lines below,
  // which read prepared.snapshot unchecked and so need it set for every other restore.
  if (prepared.recovery) return request;
  localsync::RestoreExpectation& e = request.expectation.emplace();
  e.workspace_identity = prepared.snapshot->identity;
  e.device_id = installation.device_id.String();
  e.principal_user_id = installation.user_id.String();
  e.permission = prepared.summary.permission;
  e.workspace = prepared.workspace;
  e.local_revision = c.local_revision;
  e.local_manifest_hash = c.local_manifest_hash;
  e.snapshot = prepared.snapshot->manifest;
  e.current = prepared.current;
  e.source = prepared.source;
  e.edit_journal = prepared.edit_journal;
  return request;
}

}  // namespace

CommitRestoreOutput CommitRestoreResult(const PreparedRestore& prepared, const localsync::Result& result) {
  const pull::RestoreConfirmation& c = prepared.confirmation;
  if (result.status == PullStatus::kRestored) {
    const content::Manifest& source = prepared.source.manifest;
    // The result must carry the source's manifest hash under the revision the prepare foresaw:
    // with source_revision 3 and result_revision 8, it has to name revision 8 and
    // source_manifest_hash. A mismatch becomes an integrity failure that passes on none of the
    // result's values. File count and bytes are compared only outside recovery; for a recovery the
    // engine's own figures are reported.
    if (result.schema_version != localsync::kRestoreResultSchema || result.artifact_slug != c.artifact_slug ||
        result.revision != c.result_revision || result.manifest_hash != c.source_manifest_hash ||
        (!prepared.recovery &&
         (result.file_count != source.file_count() || result.total_bytes != source.total_bytes()))) {
      return Answer(kIntegrityFailed);
    }
    CommitRestoreOutput out = Answer(Words{"restored", "done"});
    out.artifact_slug = result.artifact_slug;
    out.source_revision = c.source_revision;
    out.revision = result.revision;
    out.manifest_hash = result.manifest_hash;
    out.file_count = result.file_count;
    out.total_bytes = result.total_bytes;
    out.backup_created = !result.backup.empty();
    // What of the folder's access its new tree could not be given.
    out.cause = result.cause;
    return out;
  }
  // The first match wins, and a status without a row falls through to the recovery answer below,
  // which carries no cause.
  for (const StatusRow& row : kEngineStatuses) {
    if (row.status != result.status) continue;
    CommitRestoreOutput out = Answer(row.words);
    out.cause = result.cause;
    // A restore the service outran ended without a journal: what is next is a pull of what the
    // service now holds.
    if (result.next_action == localsync::NextAction::kPreparePull) out.next_action = "prepare_pull";
    return out;
  }
  return Answer(kCommitRecoveryRequired);
}

CommitRestoreOutput RestoreCoordinator::Commit(const base::Context& ctx, const CommitRestoreInput& input) {
  // Held until the function returns, the engine call included, so a second commit waits and cannot
  // take the same prepared restore.
  std::lock_guard lock(mu_);
  // The test of prepared_ comes first because the hash comparison reads through it. A hash that
  // does not match releases the prepared lease too.
  if (!prepared_ || !pull::AcceptConfirmationHash(input.confirmation_hash, prepared_->confirmation_id)) {
    ReleasePreparedLease(ctx);
    return Answer(kCommitPrepareRequired);
  }
  // A lost login keeps the prepared restore and its lease: the same hash works once it is back.
  LoadedInstallation loaded = LoadCurrentInstallation(ctx, options_.credentials.get());
  if (loaded.failure.failed()) return Answer(CredentialWords(loaded.failure));
  // Moving from the optional leaves it engaged, so the reset is what makes the restore single use:
  // a second commit with the same hash finds nothing and gets prepare_required. From here the
  // local copy holds what is needed to release the lease, so each early return must do it.
  PreparedRestore prepared = std::move(*prepared_);
  prepared_.reset();
  const credentialstore::Installation& installation = *loaded.installation;
  // The login was read afresh, and RequestOf takes device and user from it; this check ties them
  // to the ones that prepared the restore.
  if (installation.device_id != prepared.installation.device_id ||
      installation.user_id != prepared.installation.user_id) {
    ReleaseRestoreLease(ctx, prepared);
    return Answer(kCommitPrepareRequired);
  }
  std::shared_ptr<RestoreRunner> runner = options_.runner;
  if (runner == nullptr) {
    base::Result<std::shared_ptr<RestoreRunner>> built = NewRestoreRunner(installation);
    if (!built.ok()) {
      ReleaseRestoreLease(ctx, prepared);
      return Answer(kCommitRecoveryRequired);
    }
    runner = std::move(built).value();
  }
  if (ctx.Done()) {
    // ctx is already done, so the release runs under a background context; under the finished one
    // it could be given up before it took effect.
    ReleaseRestoreLease(base::Context::Background(), prepared);
    return Answer(Words{"retryable", "retry_sync"});
  }
  // From here on the lease is the engine's, whatever it answers.
  return CommitRestoreResult(prepared, runner->CommitRestore(ctx, RequestOf(prepared, installation)));
}

// Used only when the options bring no runner, so the engine is built for one commit from the login
// just read; a build failure goes back to Commit, which releases the lease.
base::Result<std::shared_ptr<RestoreRunner>> RestoreCoordinator::NewRestoreRunner(
    const credentialstore::Installation& installation) const {
  ASSIGN_OR_RETURN(std::unique_ptr<localsync::Engine> built,
                   pull::NewToolEngine(options_, installation, "restore", false));
  return std::shared_ptr<RestoreRunner>(std::make_shared<EngineRunner>(std::move(built)));
}

}  // namespace mcpserver::restore
