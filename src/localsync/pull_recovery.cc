// Recovery of an interrupted pull: the next call on the workspace reads the journal left in the
// control directory and brings the workspace to a defined end: it finishes the pull, rolls the
// exchange back, or cancels the pull on the service. It never starts anything the journal does
// not name, and it refuses whenever the workspace is not as the operation left it.
#include "content/content.h"
#include "localsync/completed_form.h"
#include "localsync/control_cleanup.h"
#include "localsync/ended_edit.h"
#include "localsync/errors.h"
#include "localsync/folder_exchange.h"
#include "localsync/journal_holder.h"
#include "localsync/journal_lock.h"
#include "localsync/journal_validators.h"
#include "localsync/metadata_file.h"
#include "localsync/native_policy.h"
#include "localsync/pull_engine.h"
#include "localsync/staging_tree.h"
#include "localsync/unreadable_journal.h"
#include "platform/directory.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "timestamp/timestamp.h"

namespace localsync {
namespace {

int Rank(JournalPhase phase) { return PhaseOrder(JournalKind::kPull, phase).value_or(-1); }

// A pending journal this call may not go on with: another host's or account's operation keeps the
// folder busy; an edit intent of another service that is over makes it a folder of that service,
// as its state would; anything else is for its recovery to judge.
Result PendingElsewhere(const Journal& journal, std::string_view origin,
                        const credentialstore::Installation& installation) {
  switch (HolderOf(journal, origin, installation)) {
    case JournalHolder::kOtherHost: return Failure(PullStatus::kWorkspaceBusy, NextAction::kRetryLater);
    case JournalHolder::kOtherService:
      if (EndedEditJournal(journal)) return Failure(PullStatus::kTargetUnavailable, NextAction::kChooseArtifact);
      break;
    case JournalHolder::kThisInstallation: break;
  }
  return RecoveryRequired();
}

// Present and absent as one step of the exchange sees them; nothing for a query failure.
std::optional<bool> Present(const std::string& path) {
  auto exists = PathExists(path);
  if (!exists.ok()) return std::nullopt;
  return *exists;
}

// The same for the folder's place and the control directory's trees, where a placeholder holding a
// name (folder_exchange.h) counts as nothing there.
std::optional<bool> TreeThere(const std::string& path) {
  auto exists = TreePresent(path);
  if (!exists.ok()) return std::nullopt;
  return *exists;
}

}  // namespace

std::optional<Time> ParseExpiry(std::string_view text) {
  auto parsed = timestamp::Timestamp::Parse(text);
  if (!parsed.ok()) return std::nullopt;
  auto system = parsed->ToSystem();
  if (!system.ok()) return std::nullopt;
  return std::chrono::time_point_cast<Time::duration>(*system);
}

bool Engine::SettleInterruptedControl(const Control& control,
                                      const credentialstore::Installation& installation) const {
  auto entries = platform::ReadDir(control.path);
  if (!entries.ok()) return true;
  bool journaled = false;
  bool others = false;
  for (const platform::DirEntry& entry : *entries) {
    if (entry.name == kJournalFileName) {
      journaled = true;
    } else if (!IsMetadataTemporary(entry.name, kJournalFileName)) {
      others = true;
    }
  }
  // Without a journal, anything but a journal write's leftovers was not made by an operation
  // that stopped before journaling; recovery judges it.
  if (!journaled && others) return true;
  // A journal naming no workspace yet (one registering it), or none at all, is guarded by the
  // folder's lock, which the operation writing it holds.
  std::string workspace_id = FolderLockID(control, server_origin_);
  if (journaled) {
    auto peeked = PeekJournal(control);
    if (!peeked || !OwnedPullJournal(*peeked, server_origin_, installation)) return true;
    if (!NoWorkspaceID(peeked->workspace_id)) workspace_id = peeked->workspace_id;
  }
  auto lock = LockNamedWorkspace(*locks_, server_origin_, workspace_id);
  if (!lock.ok()) return true;
  if (!RemoveStaleJournalTemporaries(control).ok() || journaled) return true;
  return !platform::RemoveDir(control.path).ok();
}

Result Engine::TakeBackDisplacedPull(const base::Context& ctx, const Control& control,
                                     const credentialstore::Installation& installation) const {
  for (CompletedForm& form : CompletedFormsOf(control)) {
    if (IsResidue(form.content)) continue;
    bool ours = form.content == FormContent::kJournalWriteOnly;
    if (form.content == FormContent::kUnfinishedPull) {
      std::optional<Journal> journal = FormJournal(form);
      auto secret = journal ? secrets_->LoadPullOperation(ctx, journal->operation_id)
                            : base::Result<credentialstore::PullOperationSecret>(kErrJournalInvalid);
      ours = journal && OwnedPullJournal(*journal, server_origin_, installation) && secret.ok() &&
             secret->operation_id == journal->operation_id && secret->workspace_identity == control.identity &&
             HashToken(secret->raw_token) == journal->token_hash;
    }
    if (!ours) {
      form.content = FormContent::kOther;
      return ControlFailure(DisplacedControl(form), control);
    }
    auto judged = form.held.Stat();
    if (!judged.ok()) return RecoveryRequired();
    form.held = platform::Directory();
    base::Status moved = platform::RenameNoReplace(form.path, control.path);
    // Another call took it back first, or made the control directory meanwhile: recovery meets
    // whichever stands there.
    if (!moved.ok()) return moved.error().Is(platform::kExist) || moved.error().Is(platform::kNotExist)
                               ? Succeeded()
                               : RecoveryRequired();
    // Only the directory judged here goes on as the folder's operation.
    auto back = platform::Lstat(control.path);
    if (back.ok() && platform::SameFile(*back, *judged)) return Succeeded();
    base::ConsumeError(platform::RenameNoReplace(control.path, form.path));
    return Failure(PullStatus::kWorkspaceBusy, NextAction::kRetryLater);
  }
  return Succeeded();
}

Result Engine::Recover(const base::Context& ctx, const Control& control,
                       const credentialstore::Installation& installation) const {
  const Result busy = Failure(PullStatus::kWorkspaceBusy, NextAction::kRetryLater);
  // Judged only under the lock the journal (or, while it does not read or names no workspace yet,
  // the folder) names (journal_lock.h); a journal of another device or user takes none, and is
  // answered below as theirs.
  std::optional<Journal> named = PeekJournal(control);
  std::string workspace_id;
  if (!named || (OwnedPullJournal(*named, server_origin_, installation) && NoWorkspaceID(named->workspace_id))) {
    workspace_id = FolderLockID(control, server_origin_);
  } else if (OwnedPullJournal(*named, server_origin_, installation)) {
    workspace_id = named->workspace_id;
  }
  auto acquired = LockNamedWorkspace(*locks_, server_origin_, workspace_id);
  if (!acquired.ok()) return LockFailure(acquired.error());
  std::unique_ptr<WorkspaceLock> lock = std::move(acquired).value();
  if (!Checkpoint("journal_peeked").ok()) return RetryRecovery();
  if (named && !OwnedPullJournal(*named, server_origin_, installation)) {
    // Another's operation, read again as written: it may be replacing its journal or ending
    // meanwhile, which the directory's checks would take for damage. Gone, or being replaced, it
    // has moved on, and the next call meets whatever follows.
    std::optional<Journal> again = PeekJournal(control);
    if (!again) return busy;
    if (OwnedPullJournal(*again, server_origin_, installation)) return busy;
    return PendingElsewhere(*again, server_origin_, installation);
  }
  auto existing = ExistingControl(control.root);
  // Gone by the time it was read again: another call finished the operation, under the lock or,
  // when it was another's that takes none here, while it was looked at.
  if (!existing.ok()) return existing.error().Is(kErrJournalMissing) ? busy : RecoveryRequired();
  auto journal = LoadJournal(*existing);
  if (!journal.ok()) {
    // Another's operation may end between these two readings too.
    const bool gone = journal.error().Is(kErrJournalMissing) || journal.error().Is(platform::kNotExist);
    return !lock && gone ? busy : RecoveryRequired();
  }
  if (!OwnedPullJournal(*journal, server_origin_, installation)) {
    return PendingElsewhere(*journal, server_origin_, installation);
  }
  PullOperation op{control, installation, {}, *journal, "", ""};
  // Replayed under the folder's lock, which it keeps until the registered workspace's is had.
  if (journal->phase == JournalPhase::kWorkspaceRegistering && workspace_id == FolderLockID(control, server_origin_)) {
    return RecoverWorkspaceRegistration(ctx, op);
  }
  // Another call moved the operation on between the two readings: it is that call's to finish.
  if (!lock || journal->workspace_id != workspace_id) return busy;
  if (journal->kind == JournalKind::kRestore) return RecoverRestore(ctx, *existing, installation, *journal, nullptr);
  return RecoverPull(ctx, op);
}

Result Engine::RecoverPull(const base::Context& ctx, PullOperation& op) const {
  const Journal& j = op.journal;
  const Control& control = op.control;
  auto secret = secrets_->LoadPullOperation(ctx, j.operation_id);
  if (!secret.ok() || secret->workspace_identity != control.identity || secret->operation_id != j.operation_id ||
      HashToken(secret->raw_token) != j.token_hash) {
    return RecoveryRequired();
  }
  if (!j.expires_at.empty()) {
    auto expiry = ParseExpiry(j.expires_at);
    if (!expiry || *expiry != secret->expires_at) return RecoveryRequired();
  }
  op.raw_token = secret->raw_token;
  switch (j.phase) {
    case JournalPhase::kPullBeginning: {
      auto transaction = BeginJournalPull(ctx, j);
      auto abandon = [&] {
        base::ConsumeError(CleanupPreparedControl(control, fault_));
        base::ConsumeError(secrets_->DeletePullOperation(ctx, j.operation_id));
      };
      if (!transaction.ok()) {
        if (IsRestorePull(j)) return RestoreAPIFailure(transaction.error());
        if (ExplicitTerminalPullError(transaction.error())) abandon();
        return APIFailure(transaction.error(), NextAction::kChooseArtifact);
      }
      if (transaction->status != kPullPending) {
        if (IsRestorePull(j)) return RecoveryRequired();
        abandon();
        return Failure(PullStatus::kRevisionConflict, NextAction::kRetryPull);
      }
      // Begun again: an abandonment from here on cancels this transaction.
      op.journal.pull_id = transaction->public_id;
      if (Result r = RecoverySnapshot(ctx, op); !r.empty()) return r;
      op.journal.pull_id.clear();
      return AfterBegin(ctx, op, *secret, *transaction);
    }
    case JournalPhase::kPullBegun:
      if (JournalExpired(j)) return CancelExpired(ctx, op);
      if (Result r = RecoverySnapshot(ctx, op); !r.empty()) return r;
      return DownloadAndExchange(ctx, op);
    case JournalPhase::kStagingReady:
      if (JournalExpired(j)) return CancelExpired(ctx, op);
      return ResumeBeforeExchange(ctx, op);
    case JournalPhase::kOldRootMoved: {
      // The phase is journaled before the rename: a root still in place was never touched.
      auto root = TreeThere(control.root);
      auto old = TreeThere(ControlEntry(control, kOldRootName));
      if (root.value_or(false) && !old.value_or(true)) return ResumeBeforeExchange(ctx, op);
      return ResumeExchangeAndComplete(ctx, op);
    }
    case JournalPhase::kPreserving:
    case JournalPhase::kRootInstalled:
    case JournalPhase::kCompleteRequested:
      return ResumeExchangeAndComplete(ctx, op);
    case JournalPhase::kRemoteCompleted:
    case JournalPhase::kStateWritten:
    case JournalPhase::kBackupInstalled:
      return ResumeAfterRemote(ctx, op);
    default:
      return RecoveryRequired();
  }
}

// Proves that the workspace still holds exactly what the operation saw when it started; no step
// before the old root is moved touches the root. A workspace that changed since cannot be pulled
// over by this operation: a plain pull is abandoned (the root is untouched), so the next call
// starts afresh and meets the change. A restore pull, whose revision the service already holds,
// keeps both instead: it goes on as a forced pull of the folder as it is now, so the person's
// changes end up in its backup; a folder it cannot read is left for the person to repair.
Result Engine::RecoverySnapshot(const base::Context& ctx, PullOperation& op) const {
  const Journal& j = op.journal;
  const Control& control = op.control;
  const Result invalid = Failure(PullStatus::kLocalStateInvalid, NextAction::kRepairLocalState);
  auto scan = ScanRoot(control.root);
  auto abandon = [&](Result result) {
    if (!IsRestorePull(j)) return AbortBeforeExchange(ctx, op, std::move(result));
    if (result.status == PullStatus::kLocalStateInvalid) return result;
    op.journal.force = true;
    op.journal.dirty_manifest_hash = scan->manifest.hash();
    // The staged backup, if any, holds the folder as it was; a new one is made of it as it is.
    op.journal.backup_name.clear();
    op.journal.backup_destination.clear();
    op.snapshot = std::move(scan).value();
    return Succeeded();
  };
  const Result changed = Failure(PullStatus::kForceRequired, NextAction::kConfirmForcePull);
  // A folder of another account's is not the user's to exchange (CheckFolderOwner): the operation
  // goes, and with it the name it held beside that folder; a restore pull is left to its engine.
  if (auto owner = CheckFolderOwner(control); !owner.ok()) {
    const Result refused = ControlFailure(owner.error(), control);
    return IsRestorePull(j) ? refused : AbortBeforeExchange(ctx, op, refused);
  }
  if (!scan.ok() || scan->identity != control.identity) return abandon(invalid);
  const std::string& hash = scan->manifest.hash();
  if (j.force) {
    if (hash != j.dirty_manifest_hash) return abandon(changed);
  } else if (auto local = LoadBaseline(control.root); local.ok()) {
    const State& s = local->state;
    // A folder synced on another device was pulled into a workspace newly registered for this
    // one, so its journal names a workspace its old state does not.
    bool workspace_ok = NoWorkspaceID(j.workspace_id) || j.workspace_id == s.workspace_id ||
                        s.device_id != op.installation.device_id.String();
    if (s.server_origin != j.server_origin || s.artifact_slug != j.artifact_slug || !workspace_ok ||
        s.baseline_revision != j.base_revision) {
      return abandon(invalid);
    }
    if (!content::SameContent(scan->manifest, local->manifest)) return abandon(changed);
  } else if (!local.error().Is(kErrStateMissing)) {
    return abandon(invalid);
  } else if (j.base_revision != 0) {
    auto base = api_->GetManifest(ctx, j.artifact_slug, j.base_revision);
    if (!base.ok()) return RecoveryRequired();
    if (!content::SameContent(base->manifest, scan->manifest)) return abandon(changed);
  } else if (!scan->files.empty()) {
    return abandon(changed);
  }
  op.snapshot = std::move(scan).value();
  return Succeeded();
}

// The root was never moved (staging_ready, or old_root_moved before its rename): the workspace
// must still be what the operation saw and the staged tree the revision, and the protected
// entries to carry across are those of a fresh scan; the exchange then runs from its start.
Result Engine::ResumeBeforeExchange(const base::Context& ctx, PullOperation& op) const {
  const Journal& j = op.journal;
  if (Result r = RecoverySnapshot(ctx, op); !r.empty()) return r;
  // Before the exchange the staged tree is the download alone, written by the program: anything of
  // another account's in it came from elsewhere, and is never installed as the person's folder.
  if (auto owner = CheckTreeOwner(ControlEntry(op.control, kStagingRootName)); !owner.ok()) {
    return owner.error().Is(kErrControlUnavailable) ? ControlFailure(owner.error(), op.control) : RecoveryRequired();
  }
  auto target = api_->GetManifest(ctx, j.artifact_slug, j.target_revision);
  if (!target.ok() || target->manifest.hash() != j.manifest_hash ||
      !VerifyExpectedTree(ControlEntry(op.control, kStagingRootName), target->manifest).ok()) {
    return RecoveryRequired();
  }
  auto plan = PreservePlan(op.control.root, op.snapshot.ignored);
  if (!plan.ok()) return IsRestorePull(j) ? RecoveryRequired() : AbortBeforeExchange(ctx, op, RecoveryRequired());
  // A restore pull that went on over a changed folder backs the folder up as it is now.
  const bool back_up = j.force && j.backup_name.empty();
  if (back_up) {
    auto name = NewBackupName();
    if (!name.ok() || !RemoveControlledTree(op.control, kBackupName).ok()) return RecoveryRequired();
    if (!WriteSnapshotTree(ControlEntry(op.control, kBackupName), op.snapshot, fault_).ok()) {
      return Failure(PullStatus::kIntegrityFailed, NextAction::kRetryPull);
    }
    op.journal.backup_name = std::string(kBackupName);
    op.journal.backup_destination = BackupDestination(*name);
  }
  if (back_up || *plan != j.preserve_paths) {
    // A person added or removed protected entries while the operation was stopped.
    if (Result r = ReadyToExchange(ctx, op, std::move(plan).value()); !r.empty()) return r;
  }
  return ExchangeAndComplete(ctx, op, target->manifest);
}

Result Engine::RecoverWorkspaceRegistration(const base::Context& ctx, PullOperation& op) const {
  Journal& j = op.journal;
  if (Result r = RecoverySnapshot(ctx, op); !r.empty()) return r;
  auto workspace = api_->RegisterWorkspaceDurable(ctx, j.artifact_slug, device_name_, j.idempotency_key,
                                                  j.durable_registration ? kRegisterCreateOrReplay : kRegisterReplayOnly);
  if (!workspace.ok()) return RegistrationFailure(ctx, op, workspace.error());
  if (NoWorkspaceID(workspace->workspace_id)) return Failure(PullStatus::kServerUnavailable, NextAction::kRetryRecovery);
  auto lock = locks_->Acquire(server_origin_, workspace->workspace_id);
  if (!lock.ok()) return LockFailure(lock.error());
  OperationMaterial material{j.operation_id, j.idempotency_key, "", ""};
  auto stored = secrets_->LoadPullOperation(ctx, j.operation_id);
  if (stored.ok()) {
    if (stored->workspace_identity != op.control.identity) return RecoveryRequired();
    material.raw_token = stored->raw_token;
  } else if (stored.error().Is(credentialstore::kErrNotFound)) {
    auto token = RandomText(32);
    if (!token.ok()) return RecoveryRequired();
    material.raw_token = *token;
  } else {
    return RecoveryRequired();
  }
  material.token_hash = HashToken(material.raw_token);
  j.workspace_id = workspace->workspace_id;
  return BeginAndInstall(ctx, op, material, false);
}

bool Engine::JournalExpired(const Journal& j) const {
  auto expiry = ParseExpiry(j.expires_at);
  return !expiry || Now() >= *expiry;
}

Result Engine::CancelExpired(const base::Context& ctx, const PullOperation& op) const {
  const Journal& j = op.journal;
  if (IsRestorePull(j)) return RecoveryRequired();
  auto cancelled = api_->CancelPull(ctx, j.artifact_slug, j.pull_id, op.raw_token);
  if (!cancelled.ok() && !ExplicitTerminalPullError(cancelled.error())) {
    return Failure(PullStatus::kServerUnavailable, NextAction::kRetryRecovery);
  }
  if (!CleanupPreparedControl(op.control, fault_).ok()) return RecoveryRequired();
  base::ConsumeError(secrets_->DeletePullOperation(ctx, j.operation_id));
  return Failure(PullStatus::kRevisionConflict, NextAction::kRetryPull);
}

// Redoes the exchange from the recorded phase; each step is recognised as done or not done by
// what exists, so it may be repeated any number of times.
Result Engine::ResumeExchangeAndComplete(const base::Context& ctx, PullOperation& op) const {
  const Control& control = op.control;
  Journal& j = op.journal;
  const std::string old_root = ControlEntry(control, kOldRootName);
  const std::string staging = ControlEntry(control, kStagingRootName);
  const int rank = Rank(j.phase);
  if (rank <= Rank(JournalPhase::kOldRootMoved)) {
    auto root = TreeThere(control.root);
    auto old = TreeThere(old_root);
    if (!root || !old || (!*root && !*old)) return RecoveryRequired();
    // Both there: the root was moved and the folder made again since; it is kept at the install.
    if (*root && *old && !TreeThere(staging).value_or(false)) return RecoveryRequired();
    if (*root && !*old) {
      if (base::Status moved = MoveAside(control.root, old_root); !moved.ok()) {
        return FolderMoveFailure(moved.error());
      }
    }
    if (Result r = Advance(op, JournalPhase::kPreserving, ""); !r.empty()) return r;
  }
  if (rank <= Rank(JournalPhase::kPreserving)) {
    for (std::size_t i = 0; i < j.preserve_paths.size(); ++i) {
      j.preserve_index = static_cast<std::int64_t>(i + 1);
      if (Result r = Advance(op, JournalPhase::kPreserving, ""); !r.empty()) return r;
      auto source = Present(Policy().Join({old_root, j.preserve_paths[i]}));
      auto destination = Present(Policy().Join({staging, j.preserve_paths[i]}));
      if (!source || !destination || *source == *destination) return RecoveryRequired();
      if (*source && !MovePreservedPath(old_root, staging, j.preserve_paths[i], fault_).ok()) return RecoveryRequired();
    }
    if (Result r = Advance(op, JournalPhase::kRootInstalled, ""); !r.empty()) return r;
  }
  if (rank <= Rank(JournalPhase::kRootInstalled)) {
    auto root = TreeThere(control.root);
    auto staged = TreeThere(staging);
    if (!root || !staged || (!*root && !*staged)) return RecoveryRequired();
    // Both there: the folder was made again while the root was moved away; the install keeps it.
    if (*staged) {
      if (Result r = InstallStagedRoot(op); !r.empty()) return r;
    } else {
      // Installed by a call that stopped before it could give the tree the folder's access.
      CarryFolderAccess(op);
    }
    if (Result r = Advance(op, JournalPhase::kCompleteRequested, ""); !r.empty()) return r;
  } else {
    // The service is asked only while the new tree is installed. Any other layout is a rollback
    // (after the service refused) that stopped past its first rename: it is finished, never
    // completed, so the state can never name a revision the files are not.
    auto root = TreeThere(control.root);
    auto staged = TreeThere(staging);
    auto old = TreeThere(old_root);
    if (!root || !staged || !old) return RecoveryRequired();
    if (!(*root && !*staged && *old)) return FinishRollback(ctx, op);
  }
  return CompleteOrRollBack(ctx, op, nullptr);
}

Result Engine::ResumeAfterRemote(const base::Context& ctx, PullOperation& op) const {
  const Control& control = op.control;
  const Journal& j = op.journal;
  auto target = api_->GetManifest(ctx, j.artifact_slug, j.target_revision);
  if (!target.ok() || target->revision != j.target_revision || target->manifest.hash() != j.manifest_hash) {
    return RecoveryRequired();
  }
  if (!j.backup_name.empty()) {
    std::string staged = ControlEntry(control, kBackupName);
    std::string installed = Policy().Join({control.root, j.backup_destination});
    std::string found;
    if (Present(staged).value_or(false)) {
      found = staged;
    } else if (ValidBackupDestination(j.backup_destination) && Present(installed).value_or(false)) {
      found = installed;
    }
    if (found.empty() || !TreeScansTo(found, j.dirty_manifest_hash)) return RecoveryRequired();
  }
  if (j.phase == JournalPhase::kBackupInstalled) return FinishCompleted(ctx, op, target->manifest);
  return WriteStateBackupAndFinish(ctx, op, target->manifest);
}

}  // namespace localsync
