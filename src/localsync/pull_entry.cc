// The entry of the pull engine: who is asking, what the folder holds, whether a pending
// operation must be recovered or may be taken over, whether everything a person confirmed still
// holds, and whether local changes may be replaced. Only then does the journaled operation start.
#include "content/content.h"
#include "localpublish/errors.h"
#include "localsync/control_cleanup.h"
#include "localsync/ended_edit.h"
#include "localsync/errors.h"
#include "localsync/journal_holder.h"
#include "localsync/journal_validators.h"
#include "localsync/pull_engine.h"

namespace localsync {
namespace {

// The shared answer for a confirmation that no longer matches the folder or the service. It sends
// the caller back to prepare the pull again, so a stale confirmation is not patched up here.
Result Changed() { return Failure(PullStatus::kManifestChanged, NextAction::kPreparePull); }
Result LocalInvalid() { return Failure(PullStatus::kLocalStateInvalid, NextAction::kRepairLocalState); }

// Hash of a manifest with no entries. A confirmation made for a folder without a baseline must
// carry exactly this hash together with local revision 0.
std::string EmptyManifestHash() { return content::Manifest().hash(); }

// The lease a commenter's pull was confirmed beside is still the one there: the same state (who
// holds it, as seen from this workspace) and epoch. A renewal moves only the expiry, which an
// editor's watch does every half minute.
bool SameLease(const LeaseStatus& now, const LeaseStatus& confirmed) {
  return now.state == confirmed.state && now.epoch == confirmed.epoch;
}

}  // namespace

// Throughout these methods an empty Result means go on, and a non-empty one is the final answer to
// return. The out parameters are filled along the way, and pending can be relied on only when the
// Result is empty: it then tells whether an operation is left that the caller must finish, take
// over or leave alone.
Result Engine::EnterWorkspace(const base::Context& ctx, std::string_view workspace_root, std::string& root,
                              Control& control, credentialstore::Installation& installation, bool& pending) const {
  if (Result r = ResolveRoot(workspace_root, root, control); !r.empty()) return r;
  if (Result r = LoadInstallation(ctx, installation); !r.empty()) return r;
  // A control directory another account made, or may change, is no operation of this user's to
  // settle, finish or give up: nothing in it is read or moved.
  if (Result r = RefuseForeignControl(control); !r.empty()) return r;
  // From here exists carries both the answer and any error from step to step. The steps up to the
  // check before CleanupOperationSecrets are skipped once it holds an error, and that one check
  // turns the error into a recovery answer.
  auto exists = PathExists(control.path);
  if (exists.ok() && !*exists) {
    // With no control directory in place, one belonging to a displaced pull may be brought back,
    // so its presence has to be read a second time.
    if (Result r = TakeBackDisplacedPull(ctx, control, installation); !r.empty()) return r;
    exists = PathExists(control.path);
  }
  if (exists.ok() && *exists) exists = SettleInterruptedControl(control, installation);
  if (exists.ok() && *exists) {
    // Nothing is known of what the operation had reached; the next pull starts from the folder.
    Result given_up = Failure(PullStatus::kRevisionConflict, NextAction::kRetryPull);
    if (Result r = SetAsideUnreadableJournal(control, given_up); !r.empty()) return r;
    // Settled by another call meanwhile, or readable after all.
    exists = PathExists(control.path);
  }
  // The secrets cleanup also runs when no control directory is left, and is told which case it is.
  // The test of exists.ok() must stay first, because the value is dereferenced in the second half.
  if (!exists.ok() || !CleanupOperationSecrets(ctx, *exists, control).ok()) return RecoveryRequired();
  pending = *exists;
  if (!pending) return Succeeded();
  // Two kinds of leftover are cleared here without a full recovery: first the journal of an edit
  // that has ended, then an abandoned registration. Each call answers true when it dealt with the
  // leftover, hence the negation into pending. Errors other than a needed recovery are reported as
  // lock failures.
  auto ended = RemoveEndedEditJournal(*locks_, server_origin_, control.root);
  if (!ended.ok()) return ended.error().Is(kErrRecoveryRequired) ? RecoveryRequired() : LockFailure(ended.error());
  pending = !*ended;
  if (!pending) return Succeeded();
  auto abandoned = RemoveAbandonedRegistration(*locks_, server_origin_, control.root, installation);
  if (!abandoned.ok()) {
    return abandoned.error().Is(kErrRecoveryRequired) ? RecoveryRequired() : LockFailure(abandoned.error());
  }
  pending = !*abandoned;
  return Succeeded();
}

// Finishes an interrupted pull without starting a new one. It shares EnterWorkspace with Pull, so
// the same leftovers are settled first, and an empty Result means there was nothing for this call
// to finish.
Result Engine::RecoverPending(const base::Context& ctx, std::string_view workspace_root) const {
  std::string root;
  Control control;
  credentialstore::Installation installation;
  bool pending = false;
  if (Result r = EnterWorkspace(ctx, workspace_root, root, control, installation, pending); !r.empty()) return r;
  if (!pending) return Succeeded();
  // Only a pull's journal is this call's to finish; any other operation's is for the caller to answer.
  // One that does not read now may be one another call is moving on: the recovery reads it again
  // under the lock the folder names.
  auto existing = ExistingControl(control.root);
  // A failure to open the control directory is carried over as the journal's error, so the test
  // below looks at the kind only when a journal was really read.
  auto journal = existing.ok() ? LoadJournal(*existing) : base::Result<Journal>(existing.error());
  if (journal.ok() && journal->kind != JournalKind::kPull) return Succeeded();
  // A control directory without a journal has no pull to finish. Other read failures go on to
  // Recover.
  if (!existing.ok() && existing.error().Is(kErrJournalMissing)) return Succeeded();
  return Recover(ctx, control, installation);
}

// The order matters: leftovers are settled or taken over, the workspace lock is taken when a
// confirmation names one, and only then are baseline and folder read. The target is settled next,
// and the check for local changes comes last, since it needs the baseline chosen by then.
Result Engine::Pull(const base::Context& ctx, const PullRequest& request) const {
  std::string root;
  Control control;
  credentialstore::Installation installation;
  bool pending = false;
  if (Result r = EnterWorkspace(ctx, request.workspace_root, root, control, installation, pending); !r.empty()) {
    return r;
  }

  // Both are filled by a takeover below and passed on to StartPull. A lock obtained there also
  // keeps the later Acquire from asking for the same workspace again.
  std::unique_ptr<WorkspaceLock> lock;
  std::optional<Control> handoff;
  if (pending) {
    bool handled = false;
    Result r = ConsumeWatchDeletion(ctx, request, control, installation, handled, lock);
    // When handled is false the journal was not of the kind asked about, and the Result is empty.
    // When it is true, a non-empty Result ends the pull, and an empty one means the pending
    // operation no longer stands in the way.
    if (handled && !r.empty()) return r;
    pending = !handled;
  }
  // Tried only when the confirmation itself carries an edit journal. An edit found in the folder
  // without one goes to Recover instead.
  if (pending && request.expectation && request.expectation->edit_journal) {
    bool handled = false;
    Result r = ConsumeEditAuthority(control, installation, *request.expectation->edit_journal, "prepare_pull",
                                    request.artifact_slug, handled, lock, handoff);
    if (handled && !r.empty()) return r;
    pending = !handled;
  }
  // Recovery ends this call with its own answer; the requested pull is not begun after it.
  if (pending) return Recover(ctx, control, installation);
  // Another account's folder is not the user's to pull into, whatever it holds.
  if (auto owner = CheckFolderOwner(control); !owner.ok()) return ControlFailure(owner.error(), control);

  const auto& expectation = request.expectation;
  // Taken before the baseline is loaded and the folder scanned, so that both are read under the
  // lock. A confirmation without a workspace has nothing to lock yet, and neither has a pull
  // without a confirmation, unless a takeover already supplied the lock.
  if (expectation && !NoWorkspaceID(expectation->workspace.workspace_id) && !lock) {
    auto acquired = locks_->Acquire(server_origin_, expectation->workspace.workspace_id);
    if (!acquired.ok()) return LockFailure(acquired.error());
    lock = std::move(acquired).value();
  }
  if (ctx.Err()) return Failure(PullStatus::kServerUnavailable, NextAction::kRetryPull);
  base::Result<LocalBaseline> local = LoadBaseline(root);
  // Invalid state may be a legacy migration that stopped half-way, which the migration finishes.
  const bool may_migrate = allow_m2_binding_ && bindings_;
  // A missing state is no error here: it is a folder that was not synced before, and the steps
  // below treat it as having no baseline.
  if (!local.ok() && !local.error().Is(kErrStateMissing) && !may_migrate) return LocalInvalid();
  auto scanned = ScanRoot(root);
  if (!scanned.ok() && scanned.error().Is(localpublish::kErrFileInUse)) {
    return Failure(PullStatus::kWorkspaceBusy, NextAction::kRetryLater);
  }
  // The scan must report the very root that was resolved at the start; a different one means the
  // snapshot describes another folder.
  if (!scanned.ok() || scanned->root != root) return LocalInvalid();
  localpublish::Snapshot snapshot = std::move(scanned).value();
  // Both local and snapshot are passed by reference and replaced when a migration takes place, so
  // the code below sees the migrated state.
  if (!local.ok() && may_migrate) {
    if (Result r = MigrateLegacyBinding(ctx, request, installation, root, local, snapshot); !r.empty()) return r;
  }

  // The snapshot and the lock are moved into start, so from here on they must be reached through
  // it. The authority begins empty and is filled by one of the two branches below.
  PullStart start{control, installation, {}, std::move(snapshot), expectation, false, std::move(lock), handoff};
  PullAuthority& authority = start.authority;
  if (expectation) {
    if (Result r = ValidatePullExpectation(ctx, request, control, installation, local, start.snapshot); !r.empty()) {
      return r;
    }
    authority.artifact_slug = request.artifact_slug;
    // A confirmation without a workspace is passed on as the nil UUID rather than as whatever
    // empty form it arrived in.
    authority.workspace_id = NoWorkspaceID(expectation->workspace.workspace_id) ? std::string(kNilUUID)
                                                                              : expectation->workspace.workspace_id;
    authority.base_revision = expectation->local_revision;
    // Validation has already made sure that has_local and a readable baseline go together, so
    // has_baseline cannot be true with no manifest loaded.
    if (local.ok()) authority.baseline = local->manifest;
    authority.has_baseline = expectation->has_local;
  } else if (Result r = ResolveAuthority(ctx, request, installation, local, authority); !r.empty()) {
    return r;
  }
  // With a baseline, the folder is dirty when its content differs from it. Without one, a single
  // file is enough: an empty folder gives false and goes on, while a folder holding one file gives
  // true and needs force.
  start.dirty = authority.has_baseline ? !content::SameContent(start.snapshot.manifest, authority.baseline)
                                       : !start.snapshot.files.empty();
  if (start.dirty && !request.force) return Failure(PullStatus::kForceRequired, NextAction::kConfirmForcePull);
  return StartPull(ctx, std::move(start));
}

// Turns an older binding into a baseline. An empty Result means either that local and snapshot
// were replaced or that there was nothing to migrate, in which case both are left as they were.
Result Engine::MigrateLegacyBinding(const base::Context& ctx, const PullRequest& request,
                                    const credentialstore::Installation& installation, const std::string& root,
                                    base::Result<LocalBaseline>& local, localpublish::Snapshot& snapshot) const {
  auto binding = bindings_->Load(ctx, snapshot.identity);
  if (!binding.ok()) {
    // No binding and no state is simply a new folder, and the pull goes on. No binding beside an
    // invalid state leaves nothing to rebuild that state from, so the folder is refused.
    return binding.error().Is(kErrBindingMissing) && local.error().Is(kErrStateMissing) ? Succeeded() : LocalInvalid();
  }
  if (!request.artifact_slug.empty() && request.artifact_slug != binding->artifact_slug) {
    // The answer names the artifact the folder is bound to, so that the caller can show it beside
    // the refusal.
    Result held = Failure(PullStatus::kTargetUnavailable, NextAction::kChooseArtifact);
    held.artifact_slug = binding->artifact_slug;
    return held;
  }
  BindingMigrationOptions options{server_origin_, root, snapshot.identity, installation.device_id.String(),
                                  *binding, api_.get(), &*locks_};
  auto migrated = MigrateM2Binding(ctx, options, fault_);
  if (!migrated.ok()) {
    const base::Error& e = migrated.error();
    if (e.Is(kErrWorkspaceBusy)) return Failure(PullStatus::kWorkspaceBusy, NextAction::kRetryLater);
    if (e.Is(kErrBindingTargetUnavailable)) return Failure(PullStatus::kTargetUnavailable, NextAction::kChooseArtifact);
    if (e.Is(kErrBindingInvalid) || e.Is(kErrStateInvalid)) return LocalInvalid();
    return APIFailure(e, NextAction::kChooseArtifact);
  }
  local = std::move(migrated).value();
  // The first snapshot predates the migration, so the folder is scanned again and the later
  // comparison uses what it holds now.
  auto rescanned = ScanRoot(root);
  if (!rescanned.ok() || rescanned->root != root) return LocalInvalid();
  snapshot = std::move(rescanned).value();
  return Succeeded();
}

// Settles the target of a pull that carries no confirmation. Without a baseline the request must
// name the artifact, and the base revision and has_baseline keep their initial values. With one,
// the folder's own state decides, and a name in the request may only agree with it.
Result Engine::ResolveAuthority(const base::Context& ctx, const PullRequest& request,
                                const credentialstore::Installation& installation,
                                const base::Result<LocalBaseline>& local, PullAuthority& authority) const {
  const Result unavailable = Failure(PullStatus::kTargetUnavailable, NextAction::kChooseArtifact);
  if (!local.ok()) {
    if (request.artifact_slug.empty()) return Failure(PullStatus::kTargetRequired, NextAction::kChooseArtifact);
    if (!ValidPublicID(request.artifact_slug, "a_")) return unavailable;
    // An artifact whose first change set never came has no revision, and the service begins no
    // pull of it: there is nothing to pull, and nothing is registered or begun for it.
    auto artifact = api_->GetArtifact(ctx, request.artifact_slug);
    if (!artifact.ok()) return APIFailure(artifact.error(), NextAction::kChooseArtifact);
    if (artifact->current_revision == 0) {
      // This Result is not empty, so Pull returns it and stops before the check for local changes.
      Result nothing = Failure(PullStatus::kUpToDate, NextAction::kDone);
      nothing.artifact_slug = request.artifact_slug;
      return nothing;
    }
    authority.artifact_slug = request.artifact_slug;
    return Succeeded();
  }
  const State& state = local->state;
  // The folder holds another artifact, or one of another service: the refusal names the one it
  // holds, which a pull without a name goes on with.
  if (state.server_origin != server_origin_ ||
      (!request.artifact_slug.empty() && request.artifact_slug != state.artifact_slug)) {
    Result held = unavailable;
    held.artifact_slug = state.artifact_slug;
    return held;
  }
  authority.artifact_slug = state.artifact_slug;
  authority.base_revision = state.baseline_revision;
  authority.baseline = local->manifest;
  authority.has_baseline = true;
  // A folder synced on another device gets a workspace of its own for this device.
  if (state.device_id != installation.device_id.String()) return Succeeded();
  auto workspace = api_->GetWorkspace(ctx, state.artifact_slug, state.workspace_id);
  if (!workspace.ok()) return APIFailure(workspace.error(), NextAction::kChooseArtifact);
  if (workspace->workspace_id != state.workspace_id) {
    return Failure(PullStatus::kServerUnavailable, NextAction::kRetryRecovery);
  }
  authority.workspace_id = state.workspace_id;
  return Succeeded();
}

// Compares a confirmation with the present, local facts first and the service's afterwards, so a
// mismatch in the folder costs no request. It changes nothing; an empty Result means every
// comparison held.
Result Engine::ValidatePullExpectation(const base::Context& ctx, const PullRequest& request, const Control& control,
                                       const credentialstore::Installation& installation,
                                       const base::Result<LocalBaseline>& local,
                                       const localpublish::Snapshot& snapshot) const {
  const PullExpectation& e = *request.expectation;
  if (e.workspace_identity != control.identity || e.device_id != installation.device_id.String() ||
      e.principal_user_id != installation.user_id.String() || request.artifact_slug.empty() ||
      e.target_revision < 1 || !ValidHash(e.local_manifest_hash) || !ValidHash(e.snapshot_manifest_hash) ||
      !ValidHash(e.target_manifest_hash) || snapshot.identity != e.workspace_identity ||
      snapshot.manifest.hash() != e.snapshot_manifest_hash || !ValidPublicID(request.artifact_slug, "a_")) {
    return Changed();
  }
  if (e.has_local) {
    if (!local.ok()) return Changed();
    const State& s = local->state;
    // Confirmed without a workspace: the folder was synced on another device, and is pulled into
    // a workspace of this device's own.
    const bool ours = s.device_id == installation.device_id.String();
    // Confirmed without a workspace, the state must come from another device: a state of this
    // device then gives false and the confirmation is stale. Confirmed with one, both the device
    // and the workspace must match.
    const bool same_workspace =
        NoWorkspaceID(e.workspace.workspace_id) ? !ours : ours && s.workspace_id == e.workspace.workspace_id;
    if (s.server_origin != server_origin_ || s.artifact_slug != request.artifact_slug || !same_workspace ||
        s.baseline_revision != e.local_revision || local->manifest.hash() != e.local_manifest_hash) {
      return Changed();
    }
  } else if (local.ok() || !local.error().Is(kErrStateMissing) || e.local_revision != 0 ||
             e.local_manifest_hash != EmptyManifestHash()) {
    return Changed();
  }
  const Result lost = Failure(PullStatus::kAccessLost, NextAction::kChooseArtifact);
  auto artifact = api_->GetArtifact(ctx, request.artifact_slug);
  if (!artifact.ok()) return APIErrorCode(artifact.error()) == "not_found" ? lost : APIFailure(artifact.error(), NextAction::kChooseArtifact);
  if (artifact->public_slug != request.artifact_slug || !AtLeast(artifact->permission, Permission::kCommenter)) return lost;
  // The permission must be the one confirmed, not just high enough: someone confirmed as commenter
  // and raised to editor since then has to prepare the pull again.
  if (artifact->permission != e.permission || artifact->current_revision != e.target_revision) return Changed();
  if (!NoWorkspaceID(e.workspace.workspace_id)) {
    auto refused = [](const base::Error& err) {
      return APIErrorCode(err) == "not_found" ? Failure(PullStatus::kWorkspaceInvalid, NextAction::kChooseWorkspace)
                                              : APIFailure(err, NextAction::kChooseWorkspace);
    };
    // The workspace is checked by the same route the confirmation used. By lease, the state and
    // epoch are compared; otherwise the whole workspace record must be equal.
    if (e.workspace_via_lease) {
      auto lease = api_->GetLeaseStatus(ctx, request.artifact_slug, e.workspace.workspace_id);
      if (!lease.ok()) return refused(lease.error());
      if (!SameLease(*lease, e.lease_status)) return Changed();
    } else {
      auto workspace = api_->GetWorkspace(ctx, request.artifact_slug, e.workspace.workspace_id);
      if (!workspace.ok()) return refused(workspace.error());
      if (!(*workspace == e.workspace)) return Changed();
    }
  }
  auto target = api_->GetManifest(ctx, request.artifact_slug, e.target_revision);
  if (!target.ok()) {
    return APIErrorCode(target.error()) == "unauthenticated"
               ? Failure(PullStatus::kAuthenticationRequired, NextAction::kBeginLogin)
               : Failure(PullStatus::kUnsafeRemoteManifest, NextAction::kContactArtifactOwner);
  }
  // The revision number alone is not enough: the content behind it must hash to what was
  // confirmed. The manifest is used just for this comparison and is not handed on.
  if (target->revision != e.target_revision || target->manifest.hash() != e.target_manifest_hash) return Changed();
  return Succeeded();
}

// Lets a forced pull replace a watch that stopped on a pending deletion. It sets handled to false
// when the journal is missing, unreadable or of another kind, and the caller then looks further.
// On success the control directory is cleaned up and the caller owns the lock.
Result Engine::ConsumeWatchDeletion(const base::Context& ctx, const PullRequest& request, const Control& control,
                                    const credentialstore::Installation& installation, bool& handled,
                                    std::unique_ptr<WorkspaceLock>& lock) const {
  // What does not read now (another call's operation ending, or its journal being replaced) is
  // for Recover to judge under the lock it names.
  handled = false;
  auto existing = ExistingControl(control.root);
  if (!existing.ok()) return Succeeded();
  handled = true;
  auto journal = LoadJournal(*existing);
  if (!journal.ok() || journal->kind != JournalKind::kWatch) {
    handled = false;
    return Succeeded();
  }
  if (journal->phase != JournalPhase::kWatchDeletionPending || journal->server_origin != server_origin_ ||
      journal->device_id != installation.device_id.String() ||
      (!request.artifact_slug.empty() && request.artifact_slug != journal->artifact_slug)) {
    return RecoveryRequired();
  }
  // The refusal comes before the lock and before anything is removed, so the same journal is still
  // there when the pull is repeated with force.
  if (!request.force) return Failure(PullStatus::kForceRequired, NextAction::kConfirmForcePull);
  auto acquired = locks_->Acquire(server_origin_, journal->workspace_id);
  if (!acquired.ok()) return LockFailure(acquired.error());
  std::unique_ptr<WorkspaceLock> held = std::move(acquired).value();
  // The workspace to lock is known only from a journal read without the lock. It is therefore read
  // again once the lock is held, and any difference means another call moved the operation on in
  // between.
  auto again = ExistingControl(control.root);
  auto reread = again.ok() ? LoadJournal(*again) : base::Result<Journal>(again.error());
  if (!reread.ok() || !(*reread == *journal)) return RecoveryRequired();
  // The journal and the folder's state must describe the same workspace at the same revision,
  // otherwise the journal does not belong to what the folder now holds.
  auto local = LoadBaseline(control.root);
  if (!local.ok() || local->state.server_origin != journal->server_origin ||
      local->state.artifact_slug != journal->artifact_slug || local->state.workspace_id != journal->workspace_id ||
      local->state.device_id != journal->device_id || local->state.baseline_revision != journal->base_revision) {
    return LocalInvalid();
  }
  auto artifact = api_->GetArtifact(ctx, journal->artifact_slug);
  if (!artifact.ok()) return APIFailure(artifact.error(), NextAction::kChooseArtifact);
  if (artifact->public_slug != journal->artifact_slug || !AtLeast(artifact->permission, Permission::kEditor)) {
    return Failure(PullStatus::kTargetUnavailable, NextAction::kChooseArtifact);
  }
  auto workspace = api_->GetWorkspace(ctx, journal->artifact_slug, journal->workspace_id);
  if (!workspace.ok()) return APIFailure(workspace.error(), NextAction::kChooseArtifact);
  if (workspace->workspace_id != journal->workspace_id) {
    return Failure(PullStatus::kServerUnavailable, NextAction::kRetryRecovery);
  }
  // Removal waits until the local and remote checks have passed. An earlier return keeps the
  // journal and releases the lock as held goes out of scope.
  if (!CleanupPreparedControl(control).ok()) return RecoveryRequired();
  lock = std::move(held);
  return Succeeded();
}

// Takes over an edit's journal for a confirmed pull. Unlike the watch case it removes nothing: the
// journal stays in place, and its control directory is handed to the caller through handoff along
// with the lock.
Result Engine::ConsumeEditAuthority(const Control& control, const credentialstore::Installation& installation,
                                    const Journal& expected, std::string_view resume_action,
                                    std::string_view artifact_slug, bool& handled, std::unique_ptr<WorkspaceLock>& lock,
                                    std::optional<Control>& handoff) const {
  handled = false;
  auto existing = ExistingControl(control.root);
  if (!existing.ok()) return Succeeded();
  handled = true;
  auto journal = LoadJournal(*existing);
  if (!journal.ok() || journal->kind != JournalKind::kEdit) {
    handled = false;
    return Succeeded();
  }
  const Journal& j = *journal;
  // The journal must equal the confirmed one in full, and must also fit this server, device and
  // user, since an equal journal could still have been confirmed under another installation.
  if (!(j == expected) || j.phase != JournalPhase::kEditAcquired || j.resume_action != resume_action ||
      j.server_origin != server_origin_ || j.device_id != installation.device_id.String() ||
      j.principal_user_id != installation.user_id.String() || NoWorkspaceID(j.workspace_id) ||
      (!artifact_slug.empty() && artifact_slug != j.artifact_slug)) {
    return RecoveryRequired();
  }
  auto acquired = locks_->Acquire(server_origin_, j.workspace_id);
  if (!acquired.ok()) return LockFailure(acquired.error());
  // Read again under the lock, as the first read was made without it. On a mismatch the lock is
  // released on return.
  auto again = LoadJournal(*existing);
  if (!again.ok() || !(*again == j)) return RecoveryRequired();
  // Set together and only on success, so a refused takeover leaves the caller with neither a lock
  // nor a handoff.
  lock = std::move(acquired).value();
  handoff = *existing;
  return Succeeded();
}

}  // namespace localsync
