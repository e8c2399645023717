// The commit of a restore: the service creates the artifact's next revision from a retained one
// under the workspace's edit lease, and the folder then receives it through the journaled pull.
// Everything the person confirmed is checked again under the workspace lock before the journal is
// written; from the journal on, any call that meets it carries the same restore to its end.
#include <chrono>

#include "apiclient/errors.h"
#include "content/content.h"
#include "localsync/control_cleanup.h"
#include "localsync/errors.h"
#include "localsync/journal_validators.h"
#include "localsync/pull_engine.h"
#include "timestamp/timestamp.h"

namespace localsync {
namespace {

// Both this and ManifestChanged send the person back to the prepare step. This one is for a
// request that is malformed or no longer fits the folder, the other for facts that differ from
// what the prepare step saw.
Result PrepareRequired() { return Failure(PullStatus::kPrepareRequired, NextAction::kPrepareRestore); }
Result ManifestChanged() { return Failure(PullStatus::kManifestChanged, NextAction::kPrepareRestore); }
Result RestoreLocalInvalid() { return Failure(PullStatus::kLocalStateInvalid, NextAction::kRepairLocalState); }
Result LeaseLost() { return Failure(PullStatus::kLeaseLost, NextAction::kRequestEdit); }
Result RestoreUnavailable() { return Failure(PullStatus::kServerUnavailable, NextAction::kRetrySync); }

bool ValidRestoreShape(const RestoreCommitRequest& r) {
  // The lease id is tested as text and again after conversion, so text that UUIDOf turns into the
  // nil UUID is refused too.
  return r.source_revision > 0 && ValidHash(r.source_manifest_hash) && ValidHash(r.snapshot_manifest_hash) &&
         ValidHash(r.confirmation_hash) && ValidKey(r.restore_idempotency_key) && !NoWorkspaceID(r.lease_id) &&
         !UUIDOf(r.lease_id).IsNil() && r.lease_epoch > 0;
}

// A service answer to a read before the journal: `not_found` takes the caller's words.
Result ExpectationReadFailure(const base::Error& error, Result not_found) {
  std::string_view code = APIErrorCode(error);
  if (code == "not_found") return not_found;
  if (code == "unauthenticated") return Failure(PullStatus::kAuthenticationRequired, NextAction::kBeginLogin);
  return RestoreUnavailable();
}

Result ExpectationManifestFailure(const base::Error& error) {
  std::string_view code = APIErrorCode(error);
  if (code == "not_found") return ManifestChanged();
  if (code == "unauthenticated") return Failure(PullStatus::kAuthenticationRequired, NextAction::kBeginLogin);
  // A failed request or a cancelled context says nothing about the manifest, so it can be retried.
  // What is left after this line is treated as a manifest that cannot be accepted.
  if (error.Is(apiclient::kRequestFailed) || base::IsContextError(error)) return RestoreUnavailable();
  return Failure(PullStatus::kUnsafeRemoteManifest, NextAction::kContactArtifactOwner);
}

Result HeartbeatFailure(const base::Error& error) {
  std::string_view code = APIErrorCode(error);
  if (code == "not_found") return Failure(PullStatus::kWorkspaceInvalid, NextAction::kChooseWorkspace);
  if (code == "lease_lost") return LeaseLost();
  if (code == "unauthenticated") return Failure(PullStatus::kAuthenticationRequired, NextAction::kBeginLogin);
  return RestoreUnavailable();
}

// The service has certainly not restored, and the operation ends here.
bool DefiniteRestoreFailure(const base::Error& error) {
  // A code listed here lets ReplayRestore clean up the control once RestoreHeld has found no sign
  // of the restore. An answer that is not listed, such as a failed request, skips that cleanup, so
  // add a code only if it rules out a restore by this request.
  std::string_view code = APIErrorCode(error);
  return code == "lease_lost" || code == "blob_missing" || code == "revision_conflict" || code == "not_found" ||
         code == "access_lost" || code == "replay_window_expired";
}

// After these answers the artifact may have moved on without this restore (or be gone), and no
// replay can settle it: the lease goes back and the next step is a pull of what the service holds.
bool RestoreOutrun(const base::Error& error) {
  // These three codes are also in DefiniteRestoreFailure, and ReplayRestore asks this question
  // inside that branch, so a code added here alone would have no effect.
  std::string_view code = APIErrorCode(error);
  return code == "not_found" || code == "access_lost" || code == "replay_window_expired";
}

bool SameRevisionManifest(const RevisionManifest& a, const RevisionManifest& b) {
  return a.revision == b.revision && a.manifest == b.manifest && a.manifest.hash() == b.manifest.hash();
}

apiclient::LeaseCondition ConditionOf(const Journal& j) {
  return {UUIDOf(j.workspace_id), UUIDOf(j.lease_id), j.lease_epoch};
}

}  // namespace

Result Engine::CommitRestore(const base::Context& ctx, const RestoreCommitRequest& request) const {
  // Wrapping the steps gives each exit the restore schema, including results that come back from
  // the pull's own recovery.
  Result r = CommitRestoreSteps(ctx, request);
  r.schema_version = std::string(kRestoreResultSchema);
  return r;
}

// Settles what an earlier call left behind, resumes a pending journal if there is one, and
// otherwise validates, locks, validates again, renews the lease and writes a new journal for
// RecoverRestore to carry out. An empty Result from a step means go on; any other is returned at
// once.
Result Engine::CommitRestoreSteps(const base::Context& ctx, const RestoreCommitRequest& request) const {
  std::string root;
  Control control;
  if (Result r = ResolveRoot(request.workspace_root, root, control); !r.empty()) return r;
  credentialstore::Installation installation;
  if (Result r = LoadInstallation(ctx, installation); !r.empty()) {
    // A missing login is reported as such; other failures to load the installation become a retry.
    return r.status == PullStatus::kAuthenticationRequired ? r : RestoreUnavailable();
  }
  if (Result r = RefuseForeignControl(control); !r.empty()) return r;
  // Each step below overwrites `exists`, so an error from any of them reaches the one check after
  // the block.
  auto exists = PathExists(control.path);
  if (exists.ok() && *exists) exists = SettleInterruptedControl(control, installation);
  if (exists.ok() && *exists) {
    // The restore may have reached the service before its journal was lost: what is next is a
    // pull of what the service holds.
    Result given_up = Failure(PullStatus::kPrepareRequired, NextAction::kPreparePull);
    if (Result r = SetAsideUnreadableJournal(control, given_up); !r.empty()) return r;
    // Settled by another call meanwhile, or readable after all.
    exists = PathExists(control.path);
  }
  if (!exists.ok()) return RecoveryRequired();

  // One arm of the conditional is a temporary, so the result is a copy, and binding it to a const
  // reference keeps it alive until the function returns.
  const std::optional<Journal>& expected_edit =
      request.expectation ? request.expectation->edit_journal : std::optional<Journal>();
  std::unique_ptr<WorkspaceLock> lock;
  std::optional<Control> handoff;
  // Means that a journal is waiting to be resumed. An edit journal that the caller expected and
  // that is taken over below does not count, although *exists stays true for it.
  bool pending = *exists;
  // The prepare step saw an edit journal and it is gone now, so the restore cannot take over from
  // it.
  if (!pending && expected_edit) return RecoveryRequired();
  if (pending && expected_edit) {
    bool handled = false;
    Result r =
        ConsumeEditAuthority(control, installation, *expected_edit, "prepare_restore", "", handled, lock, handoff);
    // The result counts only if the call handled the journal. Otherwise it is dropped, and the
    // journal is treated below like any other pending one.
    if (handled && !r.empty()) return r;
    pending = !handled;
  }
  if (!CleanupOperationSecrets(ctx, *exists, control).ok()) return RecoveryRequired();

  if (pending) {
    auto existing = ExistingControl(control.root);
    auto journal = existing.ok() ? LoadJournal(*existing) : base::Result<Journal>(existing.error());
    if (!journal.ok()) return RecoveryRequired();
    const Journal& j = *journal;
    // The journal must belong to this server, device and user; one that names no restore principal
    // is accepted for any user.
    if (j.server_origin != server_origin_ || j.device_id != installation.device_id.String() ||
        !(NoWorkspaceID(j.restore_principal_user_id) || j.restore_principal_user_id == installation.user_id.String())) {
      return RecoveryRequired();
    }
    // A pull journal with a restore key is the later half of a restore, so the ordinary recovery
    // finishes it. Any other kind except a restore is refused on the next line.
    if (j.kind == JournalKind::kPull && !j.restore_idempotency_key.empty()) return Recover(ctx, *existing, installation);
    if (j.kind != JournalKind::kRestore) return RecoveryRequired();
    // The lock is keyed by the workspace id in the journal, so the first read has to happen
    // without it.
    auto acquired = locks_->Acquire(server_origin_, j.workspace_id);
    if (!acquired.ok()) return LockFailure(acquired.error());
    // Read again under the lock: another operation may have moved it on before.
    auto again = LoadJournal(*existing);
    if (!again.ok() || !(*again == j)) return RecoveryRequired();
    return RecoverRestore(ctx, *existing, installation, j, &request);
  }

  LocalBaseline local;
  localpublish::Snapshot snapshot;
  // This first pass runs before the lock may be held: it supplies the workspace id that the lock
  // needs and turns away a stale request without waiting.
  if (Result r = ValidateRestoreRequest(ctx, control, installation, request, local, snapshot); !r.empty()) return r;
  if (!lock) {
    auto acquired = locks_->Acquire(server_origin_, local.state.workspace_id);
    if (!acquired.ok()) return LockFailure(acquired.error());
    lock = std::move(acquired).value();
  }
  // The folder or the service may have changed while the lock was awaited. This pass overwrites
  // `local` and `snapshot`, so the journal is built from what was seen under the lock.
  if (Result r = ValidateRestoreRequest(ctx, control, installation, request, local, snapshot); !r.empty()) return r;

  if (handoff) {
    auto existing = ExistingControl(control.root);
    auto journal = existing.ok() ? LoadJournal(*existing) : base::Result<Journal>(existing.error());
    // The control that was handed over is reused rather than created, so it must still be the same
    // one and still hold exactly the edit journal the caller expected.
    if (!existing.ok() || !(*existing == *handoff) || !journal.ok() || !(*journal == *expected_edit)) {
      return RecoveryRequired();
    }
  } else if (auto preflight = PreflightControl(control.root); !preflight.ok()) {
    return ControlFailure(preflight.error(), control);
  }
  // The restore's exchange would make another account's folder the user's.
  if (auto owner = CheckFolderOwner(control); !owner.ok()) return ControlFailure(owner.error(), control);

  RestoreAPI* api = restore_api();
  if (api == nullptr) return RecoveryRequired();
  apiclient::LeaseCondition condition{UUIDOf(local.state.workspace_id), UUIDOf(request.lease_id), request.lease_epoch};
  // Renewing the lease proves that it is still held and returns the expiry from which the replay
  // deadline is worked out.
  auto lease = api->HeartbeatLease(ctx, local.state.artifact_slug, condition);
  if (!lease.ok()) return HeartbeatFailure(lease.error());
  // An answer for another lease or epoch counts as a lost lease, and so does one without an
  // expiry, since no deadline could be derived from it.
  if (lease->id != condition.lease_id || lease->epoch != request.lease_epoch || lease->expires_at.IsZero()) {
    return LeaseLost();
  }
  auto expiry = lease->expires_at.ToSystem();
  if (!expiry.ok()) return LeaseLost();
  // Made before CreateControl, so a failure here leaves no new control behind.
  auto operation_id = NewOperationID();
  if (!operation_id.ok()) return RestoreUnavailable();

  const bool created = !handoff;
  if (created) {
    auto made = CreateControl(control.root);
    if (!made.ok()) return ControlFailure(made.error(), control);
  }
  // Refers to the reused control or the new one, so the steps below need not tell them apart.
  const Control& operation_control = handoff ? *handoff : control;

  Journal j;
  j.operation_id = *operation_id;
  j.kind = JournalKind::kRestore;
  j.server_origin = server_origin_;
  j.artifact_slug = local.state.artifact_slug;
  j.workspace_id = local.state.workspace_id;
  j.device_id = installation.device_id.String();
  // The same key is stored twice: this copy is sent to the service with each replay, while
  // restore_idempotency_key marks the journal as part of a restore, also once its kind is pull.
  j.idempotency_key = request.restore_idempotency_key;
  // The restored revision must be this plus one: with a baseline of 7, ReplayRestore accepts 8 and
  // nothing else.
  j.base_revision = local.state.baseline_revision;
  // The new revision must have the source's content, so this hash is what the service's answer and
  // RestoreHeld are compared with.
  j.manifest_hash = request.source_manifest_hash;
  j.phase = JournalPhase::kRestoreRequested;
  j.force = request.force;
  j.dirty_manifest_hash = snapshot.manifest.hash();
  j.lease_id = request.lease_id;
  j.lease_epoch = request.lease_epoch;
  j.source_revision = request.source_revision;
  j.confirmation_hash = request.confirmation_hash;
  j.restore_idempotency_key = request.restore_idempotency_key;
  // A lease that expires at noon on the 1st gives a deadline of noon on the 7th. The expiry is
  // first cast to the duration of Time, the type the sum is built on.
  j.replay_not_after = FormatExpiry(std::chrono::time_point_cast<Time::duration>(*expiry) +
                                    std::chrono::seconds(kRestoreReplaySeconds));
  j.restore_principal_user_id = installation.user_id.String();
  // Nothing above has asked the service to restore. With the journal written first, a call that is
  // cut short later leaves the key, lease and deadline needed to send the same request again.
  if (Result r = WriteFirstJournal(operation_control, j, created, "restore_requested"); !r.empty()) return r;
  // No request is passed, since the journal was just built from it; the resuming path above does
  // pass its own.
  return RecoverRestore(ctx, operation_control, installation, j, nullptr);
}

Result Engine::ValidateRestoreRequest(const base::Context& ctx, const Control& control,
                                      const credentialstore::Installation& installation,
                                      const RestoreCommitRequest& request, LocalBaseline& local,
                                      localpublish::Snapshot& snapshot) const {
  // Checks the request's form, then the baseline, then the folder, and last the service, so the
  // local refusals cost no network call. The outputs are set once the local checks have passed.
  if (!ValidRestoreShape(request)) return PrepareRequired();
  auto loaded = LoadBaseline(control.root);
  if (!loaded.ok() || loaded->state.server_origin != server_origin_ ||
      loaded->state.device_id != installation.device_id.String()) {
    return RestoreLocalInvalid();
  }
  auto scanned = ScanRoot(control.root);
  // `force` must match the folder both ways: false is refused when the content differs from the
  // baseline, and true is refused when it does not.
  if (!scanned.ok() || scanned->root != control.root || scanned->manifest.hash() != request.snapshot_manifest_hash ||
      request.force != !content::SameContent(scanned->manifest, loaded->manifest)) {
    return PrepareRequired();
  }
  // Catches a cancellation that came during the scan.
  if (ctx.Err()) return RestoreUnavailable();
  local = std::move(loaded).value();
  snapshot = std::move(scanned).value();
  // Without an expectation there is nothing to compare with the service, and the request passes on
  // the local checks alone.
  if (request.expectation) return ValidateRestoreExpectation(ctx, installation, request, local, snapshot);
  return Succeeded();
}

Result Engine::ValidateRestoreExpectation(const base::Context& ctx, const credentialstore::Installation& installation,
                                          const RestoreCommitRequest& request, const LocalBaseline& local,
                                          const localpublish::Snapshot& snapshot) const {
  // Works in two rounds: the expectation is first held against the folder and the request, then
  // against fresh answers from the service.
  const RestoreExpectation& e = *request.expectation;
  const State& s = local.state;
  // Besides matching the folder, the expectation must be consistent in itself: its current
  // revision has to be the local baseline. With a baseline of 7 and a source of 3, local_revision
  // and current.revision must both be 7 and source.revision 3.
  bool holds =
      e.workspace_identity == snapshot.identity && e.device_id == installation.device_id.String() &&
      e.principal_user_id == installation.user_id.String() && AtLeast(e.permission, Permission::kEditor) &&
      !NoWorkspaceID(e.workspace.workspace_id) && e.workspace.workspace_id == s.workspace_id &&
      e.local_revision == s.baseline_revision && e.local_manifest_hash == local.manifest.hash() &&
      e.snapshot == snapshot.manifest && e.snapshot.hash() == snapshot.manifest.hash() &&
      e.current.revision == e.local_revision && e.current.manifest.hash() == e.local_manifest_hash &&
      e.current.manifest == local.manifest && e.source.revision == request.source_revision &&
      e.source.manifest.hash() == request.source_manifest_hash;
  // An edit journal taken over for this restore must carry the very lease, epoch and workspace
  // that the request names.
  if (holds && e.edit_journal) {
    holds = e.edit_journal->workspace_id == e.workspace.workspace_id && e.edit_journal->lease_id == request.lease_id &&
            e.edit_journal->lease_epoch == request.lease_epoch;
  }
  if (!holds) return ManifestChanged();

  const Result lost = Failure(PullStatus::kAccessLost, NextAction::kChooseArtifact);
  auto artifact = api_->GetArtifact(ctx, s.artifact_slug);
  if (!artifact.ok()) return ExpectationReadFailure(artifact.error(), lost);
  if (artifact->public_slug != s.artifact_slug) return lost;
  // Tested before the comparison below, so a person who lost edit rights is told to request them,
  // while another change of permission asks for a new prepare step.
  if (!AtLeast(artifact->permission, Permission::kEditor)) return Failure(PullStatus::kEditRequired, NextAction::kRequestEdit);
  // If the service is at revision 8 where 7 was expected, someone has published since, and the
  // confirmation no longer describes what would be replaced.
  if (artifact->permission != e.permission || artifact->current_revision != e.local_revision) return ManifestChanged();
  auto workspace = api_->GetWorkspace(ctx, s.artifact_slug, s.workspace_id);
  if (!workspace.ok()) {
    return ExpectationReadFailure(workspace.error(), Failure(PullStatus::kWorkspaceInvalid, NextAction::kChooseWorkspace));
  }
  if (!(*workspace == e.workspace)) return ManifestChanged();
  // Both manifests are fetched again and compared in revision, content and hash, so the person's
  // confirmation still applies to exactly these two.
  auto current = api_->GetManifest(ctx, s.artifact_slug, e.current.revision);
  if (!current.ok()) return ExpectationManifestFailure(current.error());
  if (!SameRevisionManifest(*current, e.current)) return ManifestChanged();
  auto source = api_->GetManifest(ctx, s.artifact_slug, request.source_revision);
  if (!source.ok()) return ExpectationManifestFailure(source.error());
  if (!SameRevisionManifest(*source, e.source)) return ManifestChanged();
  return Succeeded();
}

// Sends the restore recorded in the journal and settles the answer: a match moves the journal on
// to kRestoreCommitted, a definite refusal ends the operation unless the restore turns out to have
// been made, and anything else is left to RestoreAPIFailure or recovery.
Result Engine::ReplayRestore(const base::Context& ctx, PullOperation& op) const {
  const Control& control = op.control;
  // This refers to op.journal itself, so the values written there below show through it. The
  // comparison with the answer therefore has to come before those writes.
  const Journal& journal = op.journal;
  RestoreAPI* api = restore_api();
  if (api == nullptr) return RecoveryRequired();
  auto deadline = timestamp::Timestamp::Parse(journal.replay_not_after);
  if (!deadline.ok()) return RecoveryRequired();
  // Each field comes from the journal, so a replay repeats the first request with the same key.
  apiclient::RestoreInput input;
  input.artifact_slug = journal.artifact_slug;
  input.source_revision = journal.source_revision;
  input.workspace_id = UUIDOf(journal.workspace_id);
  input.lease_id = UUIDOf(journal.lease_id);
  input.lease_epoch = journal.lease_epoch;
  input.base_revision = journal.base_revision;
  input.replay_not_after = *deadline;
  input.idempotency_key = journal.idempotency_key;
  auto restored = api->RestoreRevision(ctx, input);
  // Must come before the cleanup below. Say the base is 7 and the first answer was lost: a replay
  // may be refused with revision_conflict because revision 8 exists. RestoreHeld finds the
  // source's content in 8, and the operation goes on with 8 as its target.
  if (!restored.ok() && DefiniteRestoreFailure(restored.error()) && RestoreHeld(ctx, journal)) {
    // The refusal answered a replay of the restore the service made already: it goes on as made.
    if (!Checkpoint("restore_answered").ok()) return RetryRecovery();
    op.journal.target_revision = journal.base_revision + 1;
    return Advance(op, JournalPhase::kRestoreCommitted, "restore_committed");
  }
  if (!restored.ok()) {
    if (DefiniteRestoreFailure(restored.error())) {
      // The lease is given back after the control is cleaned up; if the cleanup fails, the lease
      // is kept and recovery is asked for.
      if (!CleanupPreparedControl(control, fault_).ok()) return RecoveryRequired();
      if (RestoreOutrun(restored.error())) {
        ReleaseRestoreLease(journal);
        PullStatus status = APIErrorCode(restored.error()) == "replay_window_expired" ? PullStatus::kPrepareRequired
                                                                                      : PullStatus::kAccessLost;
        return Failure(status, NextAction::kPreparePull);
      }
    }
    // Reached by uncertain failures, for which no cleanup was done here, and by lease_lost,
    // blob_missing and revision_conflict after the cleanup.
    return RestoreAPIFailure(restored.error());
  }
  // An answer that does not describe this very restore is not recorded, and the journal stays in
  // its present phase.
  if (restored->revision_number != journal.base_revision + 1 || restored->manifest_hash != journal.manifest_hash ||
      restored->restored_from_revision != journal.source_revision) {
    return RecoveryRequired();
  }
  // Returning here comes before Advance, so the journal is not moved on and the next call asks the
  // service again.
  if (!Checkpoint("restore_answered").ok()) return RetryRecovery();
  op.journal.target_revision = restored->revision_number;
  op.journal.manifest_hash = restored->manifest_hash;
  return Advance(op, JournalPhase::kRestoreCommitted, "restore_committed");
}

// An earlier request of the journal may have been applied with its answer lost, and a refusal of
// the replay says nothing of it: the artifact's next revision, holding the source's content, does.
bool Engine::RestoreHeld(const base::Context& ctx, const Journal& journal) const {
  auto artifact = api_->GetArtifact(ctx, journal.artifact_slug);
  // If the artifact has not passed the base revision, no restore was made. A failed read also
  // gives false, so false means not shown to be held.
  if (!artifact.ok() || artifact->current_revision <= journal.base_revision) return false;
  // Looks at the revision right after the base, not the current one, since others may have
  // followed: with a base of 7 and a current revision of 9, revision 8 is the one to check.
  auto next = api_->GetManifest(ctx, journal.artifact_slug, journal.base_revision + 1);
  return next.ok() && next->revision == journal.base_revision + 1 && next->manifest.hash() == journal.manifest_hash;
}

void Engine::ReleaseRestoreLease(const Journal& journal) const {
  RestoreAPI* api = restore_api();
  // A journal without a restore key is not part of a restore, so its lease is left alone.
  if (journal.restore_idempotency_key.empty() || api == nullptr) return;
  // Uses its own five-second context, so the lease can be given back even if the caller's context
  // is already cancelled. The outcome is dropped because the result of the restore does not depend
  // on it.
  base::ConsumeError(api->ReleaseLease(base::Context::Background().WithTimeout(std::chrono::seconds(5)),
                                       journal.artifact_slug, ConditionOf(journal)));
}

}  // namespace localsync
