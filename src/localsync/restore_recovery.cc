// A journaled restore moved on from whatever phase it stopped in: the server restore is replayed
// with the journal's own values, the folder is checked against what the person confirmed, and the
// workspace is handed to a pull of exactly the restored revision. A folder that changed since the
// confirmation is never overwritten: the journal waits until a person confirms again.
#include <chrono>

#include "content/content.h"
#include "localsync/errors.h"
#include "localsync/journal_validators.h"
#include "localsync/pull_engine.h"

namespace localsync {

// The switch picks where to rejoin the restore: each phase runs only the steps still ahead of it.
// `request` is read in one phase alone, kRestoreLocalConfirmationRequired, so recovery without a
// person passes null and is answered with kPrepareRequired there. Any phase not named here ends as
// recovery required.
Result Engine::RecoverRestore(const base::Context& ctx, const Control& control,
                              const credentialstore::Installation& installation, const Journal& journal,
                              const RestoreCommitRequest* request) const {
  // A handoff stopped after storing the pull's secret but before its journal replaced the
  // restore's leaves a secret no journal names. HandoffRestorePull asks for new operation material
  // on each run, so nothing would pick that secret up again.
  if (!CleanupRestoreOrphanSecrets(ctx, control).ok()) return RecoveryRequired();
  PullOperation op{control, installation, {}, journal, "", ""};
  switch (journal.phase) {
    case JournalPhase::kRestoreRequested: {
      if (Result r = ReplayRestore(ctx, op); !r.empty()) return r;
      // The journal passed in predates the replay, so it is loaded again and the next steps work
      // from the committed record.
      auto committed = LoadJournal(control);
      if (!committed.ok()) return RecoveryRequired();
      op.journal = std::move(committed).value();
      return ContinueCommittedRestore(ctx, op);
    }
    case JournalPhase::kRestoreCommitted:
      return ContinueCommittedRestore(ctx, op);
    case JournalPhase::kRestorePullConfirmed: {
      // The confirmation was journaled by an earlier run and the folder may have changed since, so
      // it is scanned again even though the phase is already the confirmed one.
      if (Result r = ScanConfirmedFolder(op); !r.empty()) return r;
      return HandoffRestorePull(ctx, op);
    }
    case JournalPhase::kRestoreLocalConfirmationRequired: {
      if (request == nullptr) return Failure(PullStatus::kPrepareRequired, NextAction::kPrepareRestore);
      if (Result r = ValidateRestoreContinuation(control, installation, journal, *request, op.snapshot); !r.empty()) {
        return r;
      }
      // These three are set before Advance so that the confirmed phase carries the new
      // confirmation. If the run stops after it, the next one compares the folder with this hash
      // in ScanConfirmedFolder, not with the one that no longer matched.
      op.journal.dirty_manifest_hash = op.snapshot.manifest.hash();
      op.journal.confirmation_hash = request->confirmation_hash;
      op.journal.force = request->force;
      if (Result r = Advance(op, JournalPhase::kRestorePullConfirmed, "restore_pull_confirmed"); !r.empty()) return r;
      return HandoffRestorePull(ctx, op);
    }
    default:
      return RecoveryRequired();
  }
}

Result Engine::ContinueCommittedRestore(const base::Context& ctx, PullOperation& op) const {
  if (Result r = ScanConfirmedFolder(op); !r.empty()) return r;
  if (Result r = Advance(op, JournalPhase::kRestorePullConfirmed, "restore_pull_confirmed"); !r.empty()) return r;
  return HandoffRestorePull(ctx, op);
}

Result Engine::ScanConfirmedFolder(PullOperation& op) const {
  auto scan = ScanRoot(op.control.root);
  // A failed scan or another root identity leaves the phase alone, while a mere change of content
  // moves the journal to the waiting phase. `op.snapshot` is filled only when both checks pass.
  if (!scan.ok() || scan->identity != op.control.identity) return RecoveryRequired();
  if (scan->manifest.hash() != op.journal.dirty_manifest_hash) return AwaitLocalConfirmation(op);
  op.snapshot = std::move(scan).value();
  return Succeeded();
}

Result Engine::AwaitLocalConfirmation(PullOperation& op) const {
  // The old confirmation was given for content the folder no longer has, so it must not survive
  // into the waiting phase.
  op.journal.confirmation_hash.clear();
  if (Result r = Advance(op, JournalPhase::kRestoreLocalConfirmationRequired, "restore_local_confirmation_required");
      !r.empty()) {
    return r;
  }
  return Failure(PullStatus::kPrepareRequired, NextAction::kPrepareRestore);
}

Result Engine::ValidateRestoreContinuation(const Control& control, const credentialstore::Installation& installation,
                                           const Journal& journal, const RestoreCommitRequest& request,
                                           localpublish::Snapshot& snapshot) const {
  const Result prepare = Failure(PullStatus::kPrepareRequired, NextAction::kPrepareRestore);
  // The request must name this very restore, under the same lease and key. The confirmation hash
  // is checked for its form only.
  if (request.source_revision != journal.source_revision || request.source_manifest_hash != journal.manifest_hash ||
      request.restore_idempotency_key != journal.idempotency_key || request.lease_id != journal.lease_id ||
      request.lease_epoch != journal.lease_epoch || !ValidHash(request.confirmation_hash)) {
    return prepare;
  }
  auto local = LoadBaseline(control.root);
  if (!local.ok() || local->state.server_origin != journal.server_origin ||
      local->state.artifact_slug != journal.artifact_slug || local->state.workspace_id != journal.workspace_id ||
      local->state.device_id != installation.device_id.String() ||
      local->state.baseline_revision != journal.base_revision) {
    return Failure(PullStatus::kLocalStateInvalid, NextAction::kRepairLocalState);
  }
  auto scan = ScanRoot(control.root);
  // `force` must state exactly whether the folder differs from the baseline. With one edited file
  // SameContent is false, so only `force` = true passes; with an untouched folder `force` = true
  // is refused as well.
  if (!scan.ok() || scan->identity != control.identity || scan->manifest.hash() != request.snapshot_manifest_hash ||
      request.force != !content::SameContent(scan->manifest, local->manifest)) {
    return prepare;
  }
  snapshot = std::move(scan).value();
  return Succeeded();
}

Result Engine::HandoffRestorePull(const base::Context& ctx, PullOperation& op) const {
  auto material = NewOperationMaterial();
  if (!material.ok()) return Failure(PullStatus::kServerUnavailable, NextAction::kRetrySync);
  // `restore` is a reference into `op.journal`, so it shows the pull's journal once `j` is moved
  // there. Everything taken from the restore must be copied before that move.
  const Journal& restore = op.journal;
  Journal j;
  j.operation_id = material->operation_id;
  j.kind = JournalKind::kPull;
  j.server_origin = restore.server_origin;
  j.artifact_slug = restore.artifact_slug;
  j.workspace_id = restore.workspace_id;
  j.device_id = restore.device_id;
  j.idempotency_key = material->idempotency_key;
  j.base_revision = restore.base_revision;
  j.target_revision = restore.target_revision;
  j.manifest_hash = restore.manifest_hash;
  j.phase = JournalPhase::kPullBeginning;
  j.force = restore.force;
  j.dirty_manifest_hash = restore.dirty_manifest_hash;
  j.staging_name = std::string(kStagingRootName);
  j.old_root_name = std::string(kOldRootName);
  j.lease_id = restore.lease_id;
  j.lease_epoch = restore.lease_epoch;
  j.source_revision = restore.source_revision;
  j.confirmation_hash = restore.confirmation_hash;
  // The pull runs under its own new key, and the restore's key is kept beside it.
  j.restore_idempotency_key = restore.idempotency_key;
  j.replay_not_after = restore.replay_not_after;
  j.pull_principal_user_id = restore.restore_principal_user_id;
  // The pull's secret is stored and its journal replaces the restore's in one journaled step;
  // from then on the workspace holds a restore pull, which the pull stages and their recovery own.
  op.journal = std::move(j);
  return BeginAndInstall(ctx, op, *material, false);
}

base::Status Engine::CleanupRestoreOrphanSecrets(const base::Context& ctx, const Control& control) const {
  ASSIGN_OR_RETURN(auto secrets, secrets_->ListPullOperations(ctx, credentialstore::kMaxPullOperationListing));
  for (const auto& secret : secrets) {
    // The listing is not limited to one workspace, so secrets of other workspaces are passed over.
    // The first failed delete ends the loop, and the next recovery starts over with what is left.
    if (secret.workspace_identity == control.identity) {
      RETURN_IF_ERROR(secrets_->DeletePullOperation(ctx, secret.operation_id));
    }
  }
  return base::Ok();
}

}  // namespace localsync
