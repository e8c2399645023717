// The first half of the pull operation: claiming the workspace, registering it when needed,
// storing the pull secret, beginning the transaction on the service and assembling a verified
// staging tree (and a backup of local changes for a forced pull), each step journaled before it.
// An operation that fails definitely before the workspace root is touched is undone here.
#include <chrono>

#include "localpublish/protected_path.h"
#include "localsync/control_cleanup.h"
#include "localsync/errors.h"
#include "localsync/journal_lock.h"
#include "localsync/journal_validators.h"
#include "localsync/native_policy.h"
#include "localsync/pull_engine.h"
#include "localsync/staging_tree.h"
#include "platform/path_policy.h"

namespace localsync {
namespace {

bool SameScan(const localpublish::Snapshot& a, const localpublish::Snapshot& b) {
  return a.identity == b.identity && a.manifest.hash() == b.manifest.hash() && a.ignored == b.ignored;
}

Journal FirstJournal(const std::string& origin, const OperationMaterial& material, const PullStart& start) {
  const PullAuthority& authority = start.authority;
  Journal j;
  j.operation_id = material.operation_id;
  j.kind = JournalKind::kPull;
  j.server_origin = origin;
  j.artifact_slug = authority.artifact_slug;
  j.workspace_id = NoWorkspaceID(authority.workspace_id) ? std::string(kNilUUID) : authority.workspace_id;
  j.device_id = start.installation.device_id.String();
  j.idempotency_key = material.idempotency_key;
  j.base_revision = authority.base_revision;
  if (start.expectation) {
    j.target_revision = start.expectation->target_revision;
    j.manifest_hash = start.expectation->target_manifest_hash;
    j.pull_principal_user_id = start.expectation->principal_user_id;
  }
  bool registering = NoWorkspaceID(authority.workspace_id);
  j.phase = registering ? JournalPhase::kWorkspaceRegistering : JournalPhase::kPullBeginning;
  j.force = start.dirty;
  if (start.dirty) j.dirty_manifest_hash = start.snapshot.manifest.hash();
  j.staging_name = std::string(kStagingRootName);
  j.old_root_name = std::string(kOldRootName);
  j.durable_registration = registering;
  return j;
}

}  // namespace

Result Engine::StartPull(const base::Context& ctx, PullStart start) const {
  const Control& control = start.control;
  if (start.edit_handoff) {
    auto existing = ExistingControl(control.root);
    if (!existing.ok() || !(*existing == *start.edit_handoff)) return RecoveryRequired();
  } else if (auto preflight = PreflightControl(control.root); !preflight.ok()) {
    return ControlFailure(preflight.error(), control);
  }
  // The exchange would make another account's folder the user's, with that account's permissions.
  if (auto owner = CheckFolderOwner(control); !owner.ok()) return ControlFailure(owner.error(), control);
  auto material = NewOperationMaterial();
  if (!material.ok()) return Failure(PullStatus::kServerUnavailable, NextAction::kRetryPull);
  PullOperation op{control, start.installation, start.snapshot, FirstJournal(server_origin_, *material, start), "", ""};
  std::unique_ptr<WorkspaceLock> lock = std::move(start.lock);

  if (NoWorkspaceID(start.authority.workspace_id)) {
    // Until its journal names the workspace it registers, the operation is known to run only by
    // the folder's lock: whoever else meets its journal while the lock is free may remove it
    // (journal_holder.h).
    auto folder = LockNamedWorkspace(*locks_, server_origin_, FolderLockID(control, server_origin_));
    if (!folder.ok()) return LockFailure(folder.error());
    std::unique_ptr<WorkspaceLock> folder_lock = std::move(folder).value();
    auto created = CreateControl(control.root);
    if (!created.ok()) return ControlFailure(created.error(), control);
    if (Result r = WriteFirstJournal(control, op.journal, true, "workspace_registering"); !r.empty()) return r;
    auto workspace = api_->RegisterWorkspaceDurable(ctx, op.journal.artifact_slug, device_name_,
                                                    op.journal.idempotency_key, kRegisterCreateOrReplay);
    if (!workspace.ok()) return RegistrationFailure(ctx, op, workspace.error());
    if (!Checkpoint("workspace_registered").ok()) return RetryRecovery();
    if (NoWorkspaceID(workspace->workspace_id)) return RetryRecovery();
    auto acquired = locks_->Acquire(server_origin_, workspace->workspace_id);
    if (!acquired.ok()) return LockFailure(acquired.error());
    lock = std::move(acquired).value();
    op.journal.workspace_id = workspace->workspace_id;
    return BeginAndInstall(ctx, op, *material, false);
  }

  if (!lock) {
    auto acquired = locks_->Acquire(server_origin_, start.authority.workspace_id);
    if (!acquired.ok()) return LockFailure(acquired.error());
    lock = std::move(acquired).value();
  }
  if (start.edit_handoff) {
    if (!start.expectation || !start.expectation->edit_journal) return RecoveryRequired();
    if (Result r = GiveBackEditLease(ctx, *start.expectation->edit_journal); !r.empty()) return r;
    op.control = *start.edit_handoff;
    return BeginAndInstall(ctx, op, *material, false);
  }
  if (auto residue = CleanupCompletedResidue(control, fault_); !residue.ok()) {
    const base::Error& e = residue.error();
    return e.Is(kErrControlUnavailable) || e.Is(kErrRecoveryRequired) ? ControlFailure(e, control) : RecoveryRequired();
  }
  auto created = CreateControl(control.root);
  if (!created.ok()) return ControlFailure(created.error(), control);
  return BeginAndInstall(ctx, op, *material, true);
}

// Nothing began on the service and the root was never touched while the workspace was being
// registered, so a refusal for good leaves nothing to recover: kept, its journal would replay the
// same refused registration at every later call, by whoever meets the folder.
Result Engine::RegistrationFailure(const base::Context& ctx, const PullOperation& op,
                                   const base::Error& error) const {
  if (!RefusedRegistration(error)) return APIFailure(error, NextAction::kChooseArtifact);
  if (!CleanupPreparedControl(op.control, fault_).ok()) return RecoveryRequired();
  base::ConsumeError(secrets_->DeletePullOperation(ctx, op.journal.operation_id));
  return Failure(PullStatus::kTargetUnavailable, NextAction::kChooseArtifact);
}

// A pull needs no lease: the one acquired for it would otherwise stay held, with nothing left to
// give it back, once the pull journal replaces the edit journal. Until that journal is written
// the edit journal still names the lease, so a stop in between is released again by the next
// pull ("lease_lost" then says it is gone already).
Result Engine::GiveBackEditLease(const base::Context& ctx, const Journal& edit) const {
  RestoreAPI* api = restore_api();
  if (api == nullptr) return RecoveryRequired();
  base::Status released =
      api->ReleaseLease(ctx, edit.artifact_slug, {UUIDOf(edit.workspace_id), UUIDOf(edit.lease_id), edit.lease_epoch});
  if (released.ok() || APIErrorCode(released.error()) == "lease_lost") return Succeeded();
  return APIFailure(released.error(), NextAction::kChooseArtifact);
}

Result Engine::BeginAndInstall(const base::Context& ctx, PullOperation& op, const OperationMaterial& material,
                               bool fresh_control) const {
  credentialstore::PullOperationSecret secret{material.operation_id, material.raw_token, op.control.identity,
                                              Now() + std::chrono::seconds(kPullSecretSeconds)};
  // A directory this call created that holds no journal yet would block the workspace for good;
  // nothing has reached the service, so it goes again with the secret.
  auto undo_fresh = [&] {
    if (!fresh_control) return;
    base::ConsumeError(secrets_->DeletePullOperation(ctx, secret.operation_id));
    base::ConsumeError(RemoveJournal(op.control));
  };
  auto saved = secrets_->SavePullOperation(ctx, secret);
  auto loaded = saved.ok() ? secrets_->LoadPullOperation(ctx, secret.operation_id)
                           : base::Result<credentialstore::PullOperationSecret>(saved.error());
  if (!loaded.ok() || !SameOperationSecret(*loaded, secret)) {
    undo_fresh();
    return RecoveryRequired();
  }
  op.raw_token = material.raw_token;
  op.journal.token_hash = material.token_hash;
  if (Result r = Advance(op, JournalPhase::kPullBeginning, "pull_beginning"); !r.empty()) {
    if (r.status == PullStatus::kRecoveryRequired) undo_fresh();
    return r;
  }
  auto transaction = BeginJournalPull(ctx, op.journal);
  if (!transaction.ok()) {
    if (ExplicitTerminalPullError(transaction.error()) && !IsRestorePull(op.journal)) {
      base::ConsumeError(CleanupPreparedControl(op.control, fault_));
      base::ConsumeError(secrets_->DeletePullOperation(ctx, secret.operation_id));
    }
    if (IsRestorePull(op.journal)) return RestoreAPIFailure(transaction.error());
    return APIFailure(transaction.error(), NextAction::kChooseArtifact);
  }
  return AfterBegin(ctx, op, secret, *transaction);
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

Result Engine::AfterBegin(const base::Context& ctx, PullOperation& op, credentialstore::PullOperationSecret secret,
                          const PullTransaction& transaction) const {
  Journal& journal = op.journal;
  // A restore pull the service will not begin afresh cannot be settled by waiting.
  if (IsRestorePull(journal) && transaction.status != kPullPending) return RecoveryRequired();
  if (transaction.public_id.empty() || transaction.status != kPullPending || transaction.revision < 1 ||
      !ValidHash(transaction.manifest_hash) || transaction.expires_at == Time{}) {
    return RetryRecovery();
  }
  bool moved_on = transaction.revision != journal.target_revision || transaction.manifest_hash != journal.manifest_hash;
  if (IsRestorePull(journal) && moved_on) return RecoveryRequired();
  if (!IsRestorePull(journal) && journal.target_revision != 0 && moved_on) {
    // The artifact moved on after the person confirmed: this is not what they approved.
    if (!api_->CancelPull(ctx, journal.artifact_slug, transaction.public_id, secret.raw_token).ok()) return RetryRecovery();
    if (!CleanupPreparedControl(op.control, fault_).ok()) return RecoveryRequired();
    base::ConsumeError(secrets_->DeletePullOperation(ctx, secret.operation_id));
    return Failure(PullStatus::kManifestChanged, NextAction::kPreparePull);
  }
  secret.expires_at = transaction.expires_at;
  if (!secrets_->SavePullOperation(ctx, secret).ok()) return RecoveryRequired();
  op.raw_token = secret.raw_token;
  journal.pull_id = transaction.public_id;
  journal.expires_at = FormatExpiry(transaction.expires_at);
  journal.target_revision = transaction.revision;
  journal.manifest_hash = transaction.manifest_hash;
  if (Result r = Advance(op, JournalPhase::kPullBegun, "pull_begun"); !r.empty()) return r;
  return DownloadAndExchange(ctx, op);
}

Result Engine::DownloadAndExchange(const base::Context& ctx, PullOperation& op) const {
  const Control& control = op.control;
  Journal& journal = op.journal;
  auto abort = [&](Result result) { return AbortBeforeExchange(ctx, op, std::move(result)); };
  const Result unsafe = Failure(PullStatus::kUnsafeRemoteManifest, NextAction::kContactArtifactOwner);
  auto pulled = api_->GetPullManifest(ctx, journal.artifact_slug, journal.pull_id, op.raw_token);
  if (!pulled.ok()) {
    // An answer the client's own checks refuse (a manifest naming a device, say) is refused again
    // at every retry: the service holds that revision, so the pull ends here as an unsafe one.
    if (RefusedAnswer(pulled.error())) return abort(unsafe);
    Result failure = APIFailure(pulled.error(), NextAction::kChooseArtifact);
    return ExplicitTerminalPullError(pulled.error()) ? abort(failure) : failure;
  }
  if (pulled->revision != journal.target_revision || pulled->manifest.hash() != journal.manifest_hash) {
    return abort(Failure(PullStatus::kIntegrityFailed, NextAction::kRetryPull));
  }
  if (!HoldableHere(pulled->manifest)) return abort(unsafe);
  for (const content::File& file : pulled->manifest.files()) {
    if (localpublish::IsProtectedPath(file.path, false)) return abort(unsafe);
  }
  if (!RemoveControlledTree(control, kStagingRootName).ok()) return RecoveryRequired();
  auto written = WriteDownloadedTree(
      ctx, ControlEntry(control, kStagingRootName), pulled->manifest,
      [&](const base::Context& transfer_ctx, const content::File& file, platform::File& destination) {
        return api_->DownloadPullBlob(transfer_ctx, journal.artifact_slug, journal.pull_id, file.sha256, op.raw_token,
                                      file.size, destination);
      },
      fault_);
  if (!written.ok()) {
    if (ExplicitTerminalPullError(written.error())) return abort(APIFailure(written.error(), NextAction::kChooseArtifact));
    if (UncertainRemoteError(written.error())) return RetryRecovery();
    // As a name refused before anything was written: this folder cannot hold the revision.
    if (written.error().Is(kErrNameNotKept)) return abort(unsafe);
    return abort(Failure(PullStatus::kIntegrityFailed, NextAction::kRetryPull));
  }
  if (!Checkpoint("staging_downloaded").ok()) return RetryRecovery();

  const Result changed = Failure(PullStatus::kForceRequired, NextAction::kConfirmForcePull);
  auto scan = ScanRoot(control.root);
  if (!scan.ok() || !SameScan(*scan, op.snapshot)) return abort(changed);
  auto plan = PreservePlan(control.root, scan->ignored);
  if (!plan.ok()) return abort(RecoveryRequired());
  if (journal.force) {
    if (journal.dirty_manifest_hash != scan->manifest.hash()) return abort(RecoveryRequired());
    if (!RemoveControlledTree(control, kBackupName).ok()) return RecoveryRequired();
    if (!WriteSnapshotTree(ControlEntry(control, kBackupName), *scan, fault_).ok()) {
      return abort(Failure(PullStatus::kIntegrityFailed, NextAction::kRetryPull));
    }
    auto name = NewBackupName();
    if (!name.ok()) return RecoveryRequired();
    journal.backup_name = std::string(kBackupName);
    journal.backup_destination = ".artifact/backup/" + *name;
  }
  auto last = ScanRoot(control.root);
  if (!last.ok() || !SameScan(*last, *scan)) return abort(changed);
  op.snapshot = std::move(last).value();
  if (Result r = ReadyToExchange(ctx, op, std::move(plan).value()); !r.empty()) return r;
  // The root is renamed while this process may have its working directory inside it; systems
  // that can rename a directory in use need no step out of it, so the working directory is left
  // alone and every path stays absolute.
  return ExchangeAndComplete(ctx, op, pulled->manifest);
}

Result Engine::ReadyToExchange(const base::Context& ctx, PullOperation& op, std::vector<std::string> plan) const {
  // A protected entry whose place the new revision fills (a file where the old tree had the folder
  // holding it) could not be carried across once the root is moved away.
  if (!CheckPreservePlan(ControlEntry(op.control, kStagingRootName), plan).ok()) {
    return AbortBeforeExchange(ctx, op, RecoveryRequired());
  }
  op.journal.preserve_paths = std::move(plan);
  op.journal.preserve_index = 0;
  return Advance(op, JournalPhase::kStagingReady, "staging_ready");
}

Result Engine::AbortBeforeExchange(const base::Context& ctx, const PullOperation& op, Result result) const {
  const Journal& journal = op.journal;
  if (IsRestorePull(journal)) return result;
  if (!journal.pull_id.empty()) {
    auto cancelled = api_->CancelPull(ctx, journal.artifact_slug, journal.pull_id, op.raw_token);
    if (!cancelled.ok() && !ExplicitTerminalPullError(cancelled.error())) return RetryRecovery();
  }
  if (!CleanupPreparedControl(op.control, fault_).ok()) return RecoveryRequired();
  base::ConsumeError(secrets_->DeletePullOperation(ctx, journal.operation_id));
  return result;
}

}  // namespace localsync
