// The commit of the prepared pull a person approved: the presented hash must be exactly the
// prepare's, the same device and user must still be logged in, and then the engine gets the
// whole expectation the prepare recorded. The commit reads neither the folder nor the service
// itself; the engine re-reads both and refuses when anything changed.
#include <array>

#include "localsync/pull_api_client.h"
#include "mcpserver/answer_words.h"
#include "mcpserver/credential_answers.h"
#include "mcpserver/pull/coordinator.h"

namespace mcpserver::pull {
namespace {

using localsync::PullStatus;

constexpr Words kPrepareRequired{"prepare_required", "prepare_pull"};

struct StatusRow {
  PullStatus status;
  Words words;
};

// The engine's refusals as the tool's words; any other status asks for recovery. A refusal
// whose words the agent can act on (the artifact gone, the workspace too large, an outdated
// client) keeps them, as the restore commit answers them.
constexpr std::array<StatusRow, 17> kEngineStatuses{{
    {PullStatus::kAccessLost, {"access_lost", "choose_artifact"}},
    {PullStatus::kTargetUnavailable, {"access_lost", "choose_artifact"}},
    {PullStatus::kForceRequired, kPrepareRequired},
    {PullStatus::kWorkspaceBusy, {"workspace_busy", "retry_later"}},
    {PullStatus::kIntegrityFailed, kIntegrityFailed},
    {PullStatus::kManifestChanged, kPrepareRequired},
    {PullStatus::kRecoveryRequired, kRecoveryRequired},
    {PullStatus::kRevisionConflict, kPrepareRequired},
    {PullStatus::kWorkspaceInvalid, {"workspace_invalid", "choose_workspace"}},
    {PullStatus::kServerUnavailable, {"retryable", "retry_sync"}},
    {PullStatus::kLocalStateInvalid, {"local_state_invalid", "repair_local_state"}},
    {PullStatus::kUnsafeRemoteManifest, {"unsafe_remote_manifest", "contact_artifact_owner"}},
    {PullStatus::kAuthenticationRequired, {"authentication_required", "begin_login"}},
    {PullStatus::kLocalStateRecoveryRequired, {"local_state_recovery_required", "recover_local_state"}},
    {PullStatus::kWorkspaceControlUnavailable, {"workspace_control_unavailable", "choose_safe_workspace"}},
    {PullStatus::kQuotaExceeded, {"quota_exceeded", "reduce_workspace_size"}},
    {PullStatus::kClientUpgradeRequired, {"client_upgrade_required", "upgrade_client"}},
}};

CommitPullOutput Answer(Words words) {
  CommitPullOutput out;
  out.status = std::string(words.status);
  out.failure_code = std::string(words.failure_code);
  out.next_action = std::string(words.next_action);
  return out;
}

// The sync engine as the runner of one commit.
class EngineRunner final : public PullRunner {
 public:
  explicit EngineRunner(std::unique_ptr<localsync::Engine> engine) : engine_(std::move(engine)) {}
  localsync::Result Pull(const base::Context& ctx, const localsync::PullRequest& request) override {
    return engine_->Pull(ctx, request);
  }
  localsync::Result RecoverPending(const base::Context& ctx, const std::string& workspace_root) override {
    return engine_->RecoverPending(ctx, workspace_root);
  }

 private:
  std::unique_ptr<localsync::Engine> engine_;
};

localsync::PullRequest RequestOf(const PreparedPull& prepared, const credentialstore::Installation& installation) {
  const PullConfirmation& c = prepared.confirmation;
  localsync::PullRequest request;
  request.workspace_root = prepared.root;
  request.artifact_slug = c.artifact_slug;
  request.force = c.force;
  localsync::PullExpectation& e = request.expectation.emplace();
  e.workspace_identity = prepared.identity;
  e.device_id = installation.device_id.String();
  e.principal_user_id = installation.user_id.String();
  e.permission = prepared.permission;
  e.has_local = prepared.has_local;
  e.workspace = prepared.workspace;
  e.workspace_via_lease = prepared.workspace_via_lease;
  e.lease_status = prepared.lease_status;
  e.local_revision = c.local_revision;
  e.local_manifest_hash = c.local_manifest_hash;
  e.snapshot_manifest_hash = c.snapshot_manifest_hash;
  e.target_revision = c.target_revision;
  e.target_manifest_hash = c.target_manifest_hash;
  e.edit_journal = prepared.journal;
  return request;
}

}  // namespace

CommitPullOutput CommitPullResult(const PreparedPull& prepared, const localsync::Result& result) {
  if (result.status == PullStatus::kPulled) {
    const content::Manifest& target = prepared.target.manifest;
    if (result.schema_version != localsync::kPullResultSchema ||
        result.artifact_slug != prepared.confirmation.artifact_slug || result.revision != prepared.target.revision ||
        result.manifest_hash != target.hash() || result.file_count != target.file_count() ||
        result.total_bytes != target.total_bytes()) {
      return Answer(kIntegrityFailed);
    }
    CommitPullOutput out = Answer(Words{"pulled", "done"});
    out.artifact_slug = result.artifact_slug;
    out.revision = result.revision;
    out.manifest_hash = result.manifest_hash;
    out.file_count = result.file_count;
    out.total_bytes = result.total_bytes;
    out.backup_created = !result.backup.empty();
    // What of the folder's access its new tree could not be given.
    out.cause = result.cause;
    return out;
  }
  for (const StatusRow& row : kEngineStatuses) {
    if (row.status != result.status) continue;
    CommitPullOutput out = Answer(row.words);
    out.cause = result.cause;
    return out;
  }
  return Answer(kRecoveryRequired);
}

CommitPullOutput PullCoordinator::Commit(const base::Context& ctx, const CommitPullInput& input) {
  std::lock_guard lock(mu_);
  if (!prepared_ || !AcceptConfirmationHash(input.confirmation_hash, prepared_->hash)) {
    prepared_.reset();
    return Answer(kPrepareRequired);
  }
  // A lost login keeps the prepared pull: the same hash works once the device is back.
  LoadedInstallation loaded = LoadCurrentInstallation(ctx, options_.credentials.get());
  if (loaded.failure.failed()) return Answer(CredentialWords(loaded.failure));
  // From here on the prepared pull is used up, whatever the outcome.
  PreparedPull prepared = std::move(*prepared_);
  prepared_.reset();
  const credentialstore::Installation& installation = *loaded.installation;
  if (installation.device_id != prepared.installation.device_id ||
      installation.user_id != prepared.installation.user_id) {
    return Answer(kPrepareRequired);
  }
  std::shared_ptr<PullRunner> runner = options_.runner;
  if (runner == nullptr) {
    base::Result<std::shared_ptr<PullRunner>> built = NewPullRunner(installation);
    if (!built.ok()) return Answer(kRecoveryRequired);
    runner = std::move(built).value();
  }
  if (ctx.Done()) return Answer(Words{"retryable", "retry_sync"});
  return CommitPullResult(prepared, runner->Pull(ctx, RequestOf(prepared, installation)));
}

base::Result<std::shared_ptr<PullRunner>> PullCoordinator::NewPullRunner(
    const credentialstore::Installation& installation) const {
  ASSIGN_OR_RETURN(std::unique_ptr<localsync::Engine> built,
                   NewToolEngine(options_, installation, "pull", options_.bindings != nullptr));
  return std::shared_ptr<PullRunner>(std::make_shared<EngineRunner>(std::move(built)));
}

}  // namespace mcpserver::pull
