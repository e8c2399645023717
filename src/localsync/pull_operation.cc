// The first half of the pull operation: claiming the workspace, registering it when needed,
// storing the pull secret, beginning the transaction on the service and assembling a verified
// staging tree (and a backup of local changes for a forced pull), each step journaled before it.
// An operation that fails definitely before the workspace root is touched is undone here.
#include <chrono>

#include "localpublish/protected_path.h"
#include "localsync/control_cleanup.h"
#include "localsync/errors.h"
#include "localsync/pull_engine.h"
#include "localsync/pull_steps.h"
#include "localsync/staging_tree.h"
#include "platform/path_policy.h"

namespace localsync {
namespace {

using namespace pull_steps;

bool SameScan(const localpublish::Snapshot& a, const localpublish::Snapshot& b) {
  return a.identity == b.identity && a.manifest.hash() == b.manifest.hash() && a.ignored == b.ignored;
}

Journal FirstJournal(const std::string& origin, const OperationMaterial& material, const PullAuthority& authority,
                     const credentialstore::Installation& installation,
                     const std::optional<PullExpectation>& expectation, bool dirty,
                     const localpublish::Snapshot& snapshot) {
  Journal j;
  j.operation_id = material.operation_id;
  j.kind = JournalKind::kPull;
  j.server_origin = origin;
  j.artifact_slug = authority.artifact_slug;
  j.workspace_id = NoWorkspace(authority.workspace_id) ? std::string(kNilUUID) : authority.workspace_id;
  j.device_id = installation.device_id.String();
  j.idempotency_key = material.idempotency_key;
  j.base_revision = authority.base_revision;
  if (expectation) {
    j.target_revision = expectation->target_revision;
    j.manifest_hash = expectation->target_manifest_hash;
    j.pull_principal_user_id = expectation->principal_user_id;
  }
  bool registering = NoWorkspace(authority.workspace_id);
  j.phase = registering ? JournalPhase::kWorkspaceRegistering : JournalPhase::kPullBeginning;
  j.force = dirty;
  if (dirty) j.dirty_manifest_hash = snapshot.manifest.hash();
  j.staging_name = std::string(kStagingRootName);
  j.old_root_name = std::string(kOldRootName);
  j.durable_registration = registering;
  return j;
}

}  // namespace

Result Engine::StartPull(const base::Context& ctx, bool dirty, std::unique_ptr<WorkspaceLock> lock,
                         const std::optional<Control>& edit_handoff, const std::optional<PullExpectation>& expectation,
                         const Control& control, const credentialstore::Installation& installation,
                         const PullAuthority& authority, const localpublish::Snapshot& snapshot) const {
  if (edit_handoff) {
    auto existing = ExistingControl(control.root);
    if (!existing.ok() || !(*existing == *edit_handoff)) return RecoveryRequired();
  } else if (auto preflight = PreflightControl(control.root); !preflight.ok()) {
    return ControlFailure(preflight.error());
  }
  auto material = NewOperationMaterial();
  if (!material.ok()) return Failure(PullStatus::kServerUnavailable, NextAction::kRetryPull);
  Journal journal = FirstJournal(server_origin_, *material, authority, installation, expectation, dirty, snapshot);

  if (NoWorkspace(authority.workspace_id)) {
    auto created = CreateControl(control.root);
    if (!created.ok()) return ControlFailure(created.error());
    if (!WriteJournal(control, journal).ok()) {
      (void)RemoveJournal(control);
      return RecoveryRequired();
    }
    if (!Checkpoint("workspace_registering").ok()) return RetryRecovery();
    auto workspace = api_->RegisterWorkspaceDurable(ctx, journal.artifact_slug, device_name_,
                                                    journal.idempotency_key, kRegisterCreateOrReplay);
    if (!workspace.ok()) return APIFailure(workspace.error(), NextAction::kChooseArtifact);
    if (!Checkpoint("workspace_registered").ok()) return RetryRecovery();
    if (NoWorkspace(workspace->workspace_id)) return RetryRecovery();
    auto acquired = locks_->Acquire(server_origin_, workspace->workspace_id);
    if (!acquired.ok()) return LockFailure(acquired.error());
    lock = std::move(acquired).value();
    journal.workspace_id = workspace->workspace_id;
    return BeginAndInstall(ctx, control, installation, snapshot, journal, *material, false);
  }

  if (!lock) {
    auto acquired = locks_->Acquire(server_origin_, authority.workspace_id);
    if (!acquired.ok()) return LockFailure(acquired.error());
    lock = std::move(acquired).value();
  }
  if (edit_handoff) return BeginAndInstall(ctx, *edit_handoff, installation, snapshot, journal, *material, false);
  if (!CleanupCompletedResidue(control).ok()) return RecoveryRequired();
  auto created = CreateControl(control.root);
  if (!created.ok()) return ControlFailure(created.error());
  return BeginAndInstall(ctx, control, installation, snapshot, journal, *material, true);
}

Result Engine::BeginAndInstall(const base::Context& ctx, const Control& control,
                               const credentialstore::Installation& installation,
                               const localpublish::Snapshot& snapshot, Journal journal,
                               const OperationMaterial& material, bool fresh_control) const {
  credentialstore::PullOperationSecret secret{material.operation_id, material.raw_token, control.identity,
                                              Now() + std::chrono::seconds(kPullSecretSeconds)};
  // A directory this call created that holds no journal yet would block the workspace for good;
  // nothing has reached the service, so it goes again with the secret.
  auto undo_fresh = [&] {
    if (!fresh_control) return;
    (void)secrets_->DeletePullOperation(ctx, secret.operation_id);
    (void)RemoveJournal(control);
  };
  auto saved = secrets_->SavePullOperation(ctx, secret);
  auto loaded = saved.ok() ? secrets_->LoadPullOperation(ctx, secret.operation_id)
                           : base::Result<credentialstore::PullOperationSecret>(saved.error());
  if (!loaded.ok() || !SameOperationSecret(*loaded, secret)) {
    undo_fresh();
    return RecoveryRequired();
  }
  journal.phase = JournalPhase::kPullBeginning;
  journal.token_hash = material.token_hash;
  if (!WriteJournal(control, journal).ok()) {
    undo_fresh();
    return RecoveryRequired();
  }
  if (!Checkpoint("pull_beginning").ok()) return RetryRecovery();
  auto transaction = BeginJournalPull(ctx, journal);
  if (!transaction.ok()) {
    if (ExplicitTerminalPullError(transaction.error()) && !IsRestorePull(journal)) {
      (void)CleanupPreparedControl(control);
      (void)secrets_->DeletePullOperation(ctx, secret.operation_id);
    }
    return APIFailure(transaction.error(), NextAction::kChooseArtifact);
  }
  return AfterBegin(ctx, control, installation, snapshot, journal, secret, *transaction);
}

base::Result<PullTransaction> Engine::BeginJournalPull(const base::Context& ctx, const Journal& journal) const {
  if (IsRestorePull(journal)) {
    BeginInput input{journal.artifact_slug, journal.workspace_id, journal.idempotency_key, journal.token_hash,
                     journal.target_revision, journal.restore_idempotency_key};
    return api_->BeginTargetPull(ctx, input);
  }
  return api_->BeginPull(ctx, journal.artifact_slug, journal.workspace_id, journal.idempotency_key,
                         journal.token_hash);
}

Result Engine::AfterBegin(const base::Context& ctx, const Control& control,
                          const credentialstore::Installation& installation, const localpublish::Snapshot& snapshot,
                          Journal journal, credentialstore::PullOperationSecret secret,
                          const PullTransaction& transaction) const {
  if (transaction.public_id.empty() || transaction.status != kPullPending || transaction.revision < 1 ||
      !ValidHash(transaction.manifest_hash) || transaction.expires_at == Time{}) {
    return RetryRecovery();
  }
  bool moved_on = transaction.revision != journal.target_revision || transaction.manifest_hash != journal.manifest_hash;
  if (IsRestorePull(journal) && moved_on) return RecoveryRequired();
  if (!IsRestorePull(journal) && journal.target_revision != 0 && moved_on) {
    // The artifact moved on after the person confirmed: this is not what they approved.
    if (!api_->CancelPull(ctx, journal.artifact_slug, transaction.public_id, secret.raw_token).ok()) return RetryRecovery();
    if (!CleanupPreparedControl(control).ok()) return RecoveryRequired();
    (void)secrets_->DeletePullOperation(ctx, secret.operation_id);
    return Failure(PullStatus::kManifestChanged, NextAction::kPreparePull);
  }
  secret.expires_at = transaction.expires_at;
  if (!secrets_->SavePullOperation(ctx, secret).ok()) return RecoveryRequired();
  journal.phase = JournalPhase::kPullBegun;
  journal.pull_id = transaction.public_id;
  journal.expires_at = FormatExpiry(transaction.expires_at);
  journal.target_revision = transaction.revision;
  journal.manifest_hash = transaction.manifest_hash;
  if (!WriteJournal(control, journal).ok()) return RecoveryRequired();
  if (!Checkpoint("pull_begun").ok()) return RetryRecovery();
  return DownloadAndExchange(ctx, secret.raw_token, control, installation, snapshot, journal);
}

Result Engine::DownloadAndExchange(const base::Context& ctx, const std::string& raw_token, const Control& control,
                                   const credentialstore::Installation& installation,
                                   const localpublish::Snapshot& snapshot, Journal journal) const {
  auto abort = [&](Result result) { return AbortBeforeExchange(ctx, raw_token, control, journal, std::move(result)); };
  auto pulled = api_->GetPullManifest(ctx, journal.artifact_slug, journal.pull_id, raw_token);
  if (!pulled.ok()) {
    Result failure = APIFailure(pulled.error(), NextAction::kChooseArtifact);
    return ExplicitTerminalPullError(pulled.error()) ? abort(failure) : failure;
  }
  if (pulled->revision != journal.target_revision || pulled->manifest.hash() != journal.manifest_hash) {
    return abort(Failure(PullStatus::kIntegrityFailed, NextAction::kRetryPull));
  }
  for (const content::File& file : pulled->manifest.files()) {
    if (localpublish::IsProtectedPath(file.path, false)) {
      return abort(Failure(PullStatus::kUnsafeRemoteManifest, NextAction::kContactArtifactOwner));
    }
  }
  if (!RemoveControlledTree(control, kStagingRootName).ok()) return RecoveryRequired();
  auto written = WriteDownloadedTree(
      ControlEntry(control, kStagingRootName), pulled->manifest,
      [&](const content::File& file, platform::File& destination) {
        return api_->DownloadPullBlob(ctx, journal.artifact_slug, journal.pull_id, file.sha256, raw_token, file.size,
                                      destination);
      });
  if (!written.ok()) {
    if (ExplicitTerminalPullError(written.error())) return abort(APIFailure(written.error(), NextAction::kChooseArtifact));
    if (UncertainRemoteError(written.error())) return RetryRecovery();
    return abort(Failure(PullStatus::kIntegrityFailed, NextAction::kRetryPull));
  }
  if (!Checkpoint("staging_downloaded").ok()) return RetryRecovery();

  const Result changed = Failure(PullStatus::kForceRequired, NextAction::kConfirmForcePull);
  auto scan = ScanRoot(control.root);
  if (!scan.ok() || !SameScan(*scan, snapshot)) return abort(changed);
  auto plan = PreservePlan(control.root, scan->ignored);
  if (!plan.ok()) return abort(RecoveryRequired());
  if (journal.force) {
    if (journal.dirty_manifest_hash != scan->manifest.hash()) return abort(RecoveryRequired());
    if (!RemoveControlledTree(control, kBackupName).ok()) return RecoveryRequired();
    if (!WriteSnapshotTree(ControlEntry(control, kBackupName), *scan).ok()) {
      return abort(Failure(PullStatus::kIntegrityFailed, NextAction::kRetryPull));
    }
    auto name = NewBackupName();
    if (!name.ok()) return RecoveryRequired();
    journal.backup_name = std::string(kBackupName);
    journal.backup_destination = ".artifact/backup/" + *name;
  }
  auto last = ScanRoot(control.root);
  if (!last.ok() || !SameScan(*last, *scan)) return abort(changed);
  journal.preserve_paths = *plan;
  journal.preserve_index = 0;
  journal.phase = JournalPhase::kStagingReady;
  if (!WriteJournal(control, journal).ok()) return RecoveryRequired();
  if (!Checkpoint("staging_ready").ok()) return RetryRecovery();
  // The root is renamed while this process may have its working directory inside it; systems
  // that can rename a directory in use need no step out of it, so the working directory is left
  // alone and every path stays absolute.
  return ExchangeAndComplete(ctx, raw_token, control, installation, pulled->manifest, journal);
}

Result Engine::AbortBeforeExchange(const base::Context& ctx, const std::string& raw_token, const Control& control,
                                   const Journal& journal, Result result) const {
  if (IsRestorePull(journal)) return result;
  if (!journal.pull_id.empty()) {
    auto cancelled = api_->CancelPull(ctx, journal.artifact_slug, journal.pull_id, raw_token);
    if (!cancelled.ok() && !ExplicitTerminalPullError(cancelled.error())) return RetryRecovery();
  }
  if (!CleanupPreparedControl(control).ok()) return RecoveryRequired();
  (void)secrets_->DeletePullOperation(ctx, journal.operation_id);
  return result;
}

}  // namespace localsync
