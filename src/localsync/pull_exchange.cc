// The second half of the pull operation: the staged tree is swapped in for the workspace root
// (carrying protected entries across), the service completes the pull, the new state is written,
// a forced pull's backup is installed and the control directory removed. Each step is journaled
// before it is attempted or right after it, so recovery can finish or roll back.
#include <optional>

#include "content/content.h"
#include "localpublish/scanner.h"
#include "localsync/control_cleanup.h"
#include "localsync/errors.h"
#include "localsync/folder_exchange.h"
#include "localsync/journal_validators.h"
#include "localsync/kept_folder.h"
#include "localsync/native_policy.h"
#include "localsync/pull_engine.h"
#include "localsync/staging_tree.h"
#include "localsync/state.h"
#include "localsync/unreadable_journal.h"
#include "platform/error.h"
#include "platform/folder_access.h"
#include "platform/fs.h"

namespace localsync {
namespace {

Result PulledResult(const Journal& j, const content::Manifest& manifest) {
  Result r;
  bool restore = IsRestorePull(j);
  r.schema_version = std::string(restore ? kRestoreResultSchema : kPullResultSchema);
  r.status = restore ? PullStatus::kRestored : PullStatus::kPulled;
  r.artifact_slug = j.artifact_slug;
  r.revision = j.target_revision;
  r.manifest_hash = j.manifest_hash;
  r.file_count = manifest.file_count();
  r.total_bytes = manifest.total_bytes();
  r.next_action = NextAction::kDone;
  return r;
}

}  // namespace

bool TreeScansTo(const std::string& root, std::string_view hash) {
  auto scan = localpublish::Scanner().ScanDigests(root);
  return scan.ok() && scan->ignored.empty() && scan->manifest.hash() == hash;
}

Result Engine::ExchangeAndComplete(const base::Context& ctx, PullOperation& op,
                                   const content::Manifest& manifest) const {
  const Control& control = op.control;
  const std::string old_root = ControlEntry(control, kOldRootName);
  const std::string staging = ControlEntry(control, kStagingRootName);
  // Whoever made the folder since the operation checked it, it is not exchanged unless it is the
  // user's own (CheckFolderOwner).
  if (auto owner = CheckFolderOwner(control); !owner.ok()) {
    const Result refused = ControlFailure(owner.error(), control);
    return IsRestorePull(op.journal) ? refused : AbortBeforeExchange(ctx, op, refused);
  }
  if (Result r = Advance(op, JournalPhase::kOldRootMoved, "before_old_root_move"); !r.empty()) return r;
  // The folder's name stays held while the folder is away (folder_exchange.h).
  if (auto moved = MoveAside(control.root, old_root); !moved.ok()) {
    // The system refused to move the root (in use, or another volume): it is untouched, so the
    // operation ends here rather than waiting for a recovery that would meet the same refusal.
    // A folder another program holds (its current directory, or a file in it open) is in use:
    // a later pull may go through.
    auto root_there = TreePresent(control.root);
    auto old_there = TreePresent(old_root);
    if (root_there.ok() && *root_there && old_there.ok() && !*old_there) {
      const Result refused = moved.error().Is(platform::kLocked)
                                 ? Failure(PullStatus::kWorkspaceBusy, NextAction::kRetryLater)
                                 : Failure(PullStatus::kWorkspaceControlUnavailable, NextAction::kChooseSafeWorkspace);
      return AbortBeforeExchange(ctx, op, refused);
    }
    return RecoveryRequired();
  }
  if (!Checkpoint("after_old_root_move").ok()) return RetryRecovery();
  if (Result r = Advance(op, JournalPhase::kPreserving, ""); !r.empty()) return r;
  for (std::size_t i = 0; i < op.journal.preserve_paths.size(); ++i) {
    op.journal.preserve_index = static_cast<std::int64_t>(i + 1);
    if (Result r = Advance(op, JournalPhase::kPreserving, "before_preserve"); !r.empty()) return r;
    if (!MovePreservedPath(old_root, staging, op.journal.preserve_paths[i], fault_).ok()) return RecoveryRequired();
    if (!Checkpoint("after_preserve").ok()) return RetryRecovery();
  }
  if (Result r = Advance(op, JournalPhase::kRootInstalled, "before_root_install"); !r.empty()) return r;
  if (Result r = InstallStagedRoot(op); !r.empty()) return r;
  if (!Checkpoint("after_root_install").ok()) return RetryRecovery();
  if (Result r = Advance(op, JournalPhase::kCompleteRequested, "complete_requested"); !r.empty()) return r;
  return CompleteOrRollBack(ctx, op, &manifest);
}

Result Engine::InstallStagedRoot(PullOperation& op) const {
  const Control& control = op.control;
  const std::string staging = ControlEntry(control, kStagingRootName);
  auto root_there = TreePresent(control.root);
  if (!root_there.ok()) return RecoveryRequired();
  if (*root_there) {
    // Another account made the path, as a parent open to it allows where the name could not be held:
    // nothing of the person's goes into it, and they are told where their folder is.
    if (auto info = platform::Lstat(control.root); info.ok() && !NotOwnedByUser(*info).empty()) {
      return TakenWhileAway(control);
    }
    // The folder was made again while the root was moved away (an editor saving into it): it is
    // the person's newest work, kept (kept_folder.h), and the exchange goes on.
    const std::string backups = Policy().Join({staging, kMetadataDirName, kBackupName});
    if (base::Status kept = KeepRemadeFolder(control, op.journal, backups, clock_->Now()); !kept.ok()) {
      return FolderMoveFailure(kept.error());
    }
    if (!Checkpoint("folder_kept").ok()) return RetryRecovery();
  }
  if (!platform::Lstat(ControlEntry(control, kOldRootName)).ok()) return RecoveryRequired();
  if (base::Status installed = MoveInto(staging, control.root); !installed.ok()) {
    return PutFolderBack(op, installed.error());
  }
  CarryFolderAccess(op);
  return Succeeded();
}

void Engine::CarryFolderAccess(PullOperation& op) const {
  const Control& control = op.control;
  const std::string old_root = ControlEntry(control, kOldRootName);
  // A folder of anyone else's gives none: the new tree stays the user's alone.
  auto info = platform::Lstat(old_root);
  if (!info.ok() || !NotOwnedByUser(*info).empty()) return;
  auto access = platform::ReadFolderAccess(old_root);
  auto dropped = access.ok() ? platform::ApplyFolderAccess(control.root, *access)
                             : base::Result<std::string>(std::string("the permissions it had"));
  // A new tree that could not even be made the user's alone stays as it was staged: theirs alone.
  op.access_dropped = dropped.ok() ? *dropped : std::string("the permissions it had");
}

// The new tree could not take the folder's place (on Windows the second of the exchange's two
// renames, which a program holding a file in the tree refuses). The exchange is undone where it
// can be: the carried entries go back into the previous tree and it goes back to the folder's
// name, and the journal says the exchange is yet to come, so that the next call makes it again.
// The journal first goes back to the phase whose recovery carries the entries across again from
// wherever they are, so a stop half-way leaves nothing the next call cannot finish. Where the
// folder cannot go back, the answer says where it is.
Result Engine::PutFolderBack(PullOperation& op, const base::Error& install_error) const {
  const Control& control = op.control;
  const std::string old_root = ControlEntry(control, kOldRootName);
  const std::string staging = ControlEntry(control, kStagingRootName);
  auto away = [&](const base::Error& back_error) {
    if (auto info = platform::Lstat(control.root); info.ok() && !NotOwnedByUser(*info).empty()) {
      return TakenWhileAway(control);
    }
    Result named = FolderMoveFailure(install_error);
    named.backup = "../" + Policy().Base(control.path) + "/" + std::string(kOldRootName);
    named.cause = "the new revision could not take your folder's place (" + MoveRefusal(install_error) +
                  "), nor could your folder go back to its name (" + MoveRefusal(back_error) +
                  "): your folder is kept in " + named.backup + "; run the same command again once that is " +
                  "mended to finish the pull";
    return named;
  };
  op.journal.preserve_index = 0;
  op.journal.phase = JournalPhase::kOldRootMoved;
  base::Status back = WriteJournal(control, op.journal, fault_);
  for (auto it = op.journal.preserve_paths.rbegin(); back.ok() && it != op.journal.preserve_paths.rend(); ++it) {
    back = RestorePreservedPath(old_root, staging, *it, fault_);
  }
  if (back.ok()) back = MoveInto(old_root, control.root);
  if (!back.ok()) return away(back.error());
  if (Result r = Advance(op, JournalPhase::kStagingReady, ""); !r.empty()) return r;
  return install_error.Is(platform::kLocked) ? Failure(PullStatus::kWorkspaceBusy, NextAction::kRetryLater)
                                             : FolderMoveFailure(install_error);
}

Result Engine::CompleteOrRollBack(const base::Context& ctx, PullOperation& op, const content::Manifest* manifest) const {
  const Journal& journal = op.journal;
  auto completed = api_->CompletePull(ctx, journal.artifact_slug, journal.pull_id, op.raw_token);
  if (!completed.ok()) {
    if (!ExplicitTerminalPullError(completed.error())) return RetryRecovery();
    if (CompletionHeld(ctx, journal)) return AfterRemoteCompletion(ctx, op, manifest);
    // Recovery reads the revision again to know the installed tree by its content; without it
    // the tree must scan to the journal's hash.
    std::optional<RevisionManifest> read;
    if (manifest == nullptr) {
      auto got = api_->GetManifest(ctx, journal.artifact_slug, journal.target_revision);
      if (got.ok() && got->manifest.hash() == journal.manifest_hash) read = std::move(got).value();
    }
    const content::Manifest* revision = manifest != nullptr ? manifest : read ? &read->manifest : nullptr;
    if (!RollbackInstalledRoot(op.control, IsRestorePull(journal), journal, revision, fault_).ok()) {
      return RecoveryRequired();
    }
    if (!IsRestorePull(journal)) base::ConsumeError(secrets_->DeletePullOperation(ctx, journal.operation_id));
    Result refused = APIFailure(completed.error(), NextAction::kChooseArtifact);
    NameKept(refused, op.control, journal, "");
    return refused;
  }
  if (completed->revision != journal.target_revision || completed->manifest_hash != journal.manifest_hash) {
    return RecoveryRequired();
  }
  return AfterRemoteCompletion(ctx, op, manifest);
}

// A completion sent before may have been applied with its answer lost, and a refusal of it sent
// again says nothing of that: the workspace the service last synced to the revision does.
bool Engine::CompletionHeld(const base::Context& ctx, const Journal& journal) const {
  auto workspace = api_->GetWorkspace(ctx, journal.artifact_slug, journal.workspace_id);
  return workspace.ok() && workspace->last_synced_revision == journal.target_revision;
}

Result Engine::AfterRemoteCompletion(const base::Context& ctx, PullOperation& op,
                                     const content::Manifest* manifest) const {
  if (Result r = Advance(op, JournalPhase::kRemoteCompleted, "remote_completed"); !r.empty()) return r;
  if (manifest == nullptr) return ResumeAfterRemote(ctx, op);
  return WriteStateBackupAndFinish(ctx, op, *manifest);
}

Result Engine::WriteStateBackupAndFinish(const base::Context& ctx, PullOperation& op,
                                         const content::Manifest& manifest) const {
  const Control& control = op.control;
  const Journal& journal = op.journal;
  if (journal.phase == JournalPhase::kRemoteCompleted) {
    const Result failed = Failure(PullStatus::kLocalStateRecoveryRequired, NextAction::kRecoverLocalState);
    LocalBaseline baseline;
    baseline.state.server_origin = journal.server_origin;
    baseline.state.artifact_slug = journal.artifact_slug;
    baseline.state.workspace_id = journal.workspace_id;
    baseline.state.device_id = op.installation.device_id.String();
    baseline.state.baseline_revision = journal.target_revision;
    baseline.state.manifest_hash = journal.manifest_hash;
    baseline.manifest = manifest;
    // A write stopped half-way leaves a temporary file that the strict `.artifact` rules refuse.
    if (!RemoveStaleStateTemporaries(control.root).ok()) return failed;
    if (!WriteBaseline(control.root, baseline, fault_).ok()) return failed;
    if (Result r = Advance(op, JournalPhase::kStateWritten, "state_written", failed); !r.empty()) return r;
  }
  if (!journal.backup_name.empty()) {
    if (auto installed = InstallOperationBackup(op); !installed.ok()) {
      return installed.error().Is(kErrControlUnavailable) ? ControlFailure(installed.error(), control)
                                                          : RecoveryRequired();
    }
  }
  if (Result r = Advance(op, JournalPhase::kBackupInstalled, "backup_installed"); !r.empty()) return r;
  return FinishCompleted(ctx, op, manifest);
}

Result Engine::FinishCompleted(const base::Context& ctx, const PullOperation& op,
                               const content::Manifest& manifest) const {
  const Journal& journal = op.journal;
  // Before the control directory goes: once it is gone nothing would give the lease back after a
  // stop, while a second release of a lease already given back is only refused.
  ReleaseRestoreLease(journal);
  // A restore whose call ended while it gave the lease back leaves the rest to the next call, as a
  // stopped process would, so that the next call answers what happened rather than a person being
  // asked to confirm the restore again.
  if (!journal.restore_idempotency_key.empty() && ctx.Done()) return RetryRecovery();
  if (auto cleaned = CleanupCompletedControl(op.control, fault_); !cleaned.ok()) {
    // The control directory is no longer the user's alone: nothing of it is removed.
    return cleaned.error().Is(kErrControlUnavailable) ? ControlFailure(cleaned.error(), op.control) : RecoveryRequired();
  }
  base::ConsumeError(secrets_->DeletePullOperation(ctx, journal.operation_id));
  std::string backup = journal.backup_name.empty() ? std::string() : journal.backup_destination;
  Result pulled = PulledResult(journal, manifest);
  NameKept(pulled, op.control, journal, backup);
  if (!op.access_dropped.empty()) {
    pulled.cause = "the folder's new revision could not be given " + op.access_dropped +
                   ", as the folder had: it is now yours alone; give it again what you had given others";
  }
  return pulled;
}

// Moves the staged backup to its destination under the root's `.artifact/backup`. A stop right
// after that move leaves only the destination: it is adopted once it proves to hold exactly the
// content the pull replaced, which the journal still knows by its dirty hash.
base::Result<std::string> Engine::InstallOperationBackup(const PullOperation& op) const {
  const Control& control = op.control;
  const Journal& journal = op.journal;
  if (!ValidBackupDestination(journal.backup_destination)) return kErrRecoveryRequired;
  const std::string directory = Policy().Join({control.root, ".artifact", "backup"});
  RETURN_IF_ERROR(platform::MkdirAll(directory, 0700));
  RETURN_IF_ERROR(ValidateExistingBackup(control.root));
  const std::string destination = Policy().Join({directory, Policy().Base(journal.backup_destination)});
  const std::string staged = ControlEntry(control, kBackupName);
  auto staged_present = PathExists(staged);
  auto destination_present = PathExists(destination);
  if (!staged_present.ok() || !destination_present.ok()) return kErrRecoveryRequired;
  if (*staged_present == *destination_present) return kErrRecoveryRequired;
  if (*staged_present) {
    // The staged copy is the program's own all the way down; anything else came from elsewhere.
    RETURN_IF_ERROR(CheckTreeOwner(staged));
    RETURN_IF_ERROR(platform::RenameNoReplace(staged, destination));
  }
  if (!TreeScansTo(destination, journal.dirty_manifest_hash)) return kErrRecoveryRequired;
  return journal.backup_destination;
}

Result Engine::FinishRollback(const base::Context& ctx, PullOperation& op) const {
  const Journal& journal = op.journal;
  if (!RollbackInstalledRoot(op.control, IsRestorePull(journal), journal, nullptr, fault_).ok()) {
    return RecoveryRequired();
  }
  if (!IsRestorePull(journal)) base::ConsumeError(secrets_->DeletePullOperation(ctx, journal.operation_id));
  Result rolled_back = Failure(PullStatus::kRevisionConflict, NextAction::kRetryPull);
  NameKept(rolled_back, op.control, journal, "");
  return rolled_back;
}

base::Status RollbackInstalledRoot(const Control& control, bool keep_for_restore, const Journal& journal,
                                   const content::Manifest* revision, const FaultHook& fault) {
  const std::string old_root = ControlEntry(control, kOldRootName);
  const std::string staging = ControlEntry(control, kStagingRootName);
  // A placeholder a stopped move left in the control directory stands for nothing.
  if (!RemovePlaceholder(old_root).ok()) return kErrRecoveryRequired;
  auto root_present = TreePresent(control.root);
  auto staging_present = TreePresent(staging);
  auto old_present = TreePresent(old_root);
  if (!root_present.ok() || !staging_present.ok() || !old_present.ok()) return kErrRecoveryRequired;
  if (*old_present) {
    if (*root_present) {
      if (*staging_present) return kErrRecoveryRequired;
      // Only the installed revision and the entries carried into it may go back into
      // `staging-root`, which is removed at the end: anything a person has added or changed in
      // the new tree since would be lost with it.
      auto installed = localpublish::Scanner().ScanDigests(control.root);
      if (!installed.ok()) return kErrRecoveryRequired;
      if (revision != nullptr ? !content::SameContent(installed->manifest, *revision)
                              : installed->manifest.hash() != journal.manifest_hash) {
        return kErrRecoveryRequired;
      }
      auto carried = PreservePlan(control.root, installed->ignored);
      if (!carried.ok() || *carried != journal.preserve_paths) return kErrRecoveryRequired;
      RETURN_IF_ERROR(MoveAside(control.root, staging));
      RETURN_IF_ERROR(AtStep(fault, "root_rolled_back"));
    } else if (!*staging_present) {
      return kErrRecoveryRequired;
    }
    for (auto it = journal.preserve_paths.rbegin(); it != journal.preserve_paths.rend(); ++it) {
      RETURN_IF_ERROR(RestorePreservedPath(old_root, staging, *it, fault));
    }
    RETURN_IF_ERROR(MoveInto(old_root, control.root));
    RETURN_IF_ERROR(AtStep(fault, "old_root_restored"));
    staging_present = true;
  } else if (!*root_present) {
    return kErrRecoveryRequired;
  }
  // From here the root holds the previous tree again; a stop below resumes here, recognised by
  // the absent `old-root`.
  if (*staging_present) {
    if (journal.force) {
      // The root holds protected entries too; only its publishable content is compared.
      auto scan = localpublish::Scanner().ScanDigests(control.root);
      if (!scan.ok() || scan->manifest.hash() != journal.dirty_manifest_hash) return kErrRecoveryRequired;
    }
    RETURN_IF_ERROR(RemoveControlledTree(control, kStagingRootName));
    RETURN_IF_ERROR(AtStep(fault, "tree_removed"));
  }
  if (keep_for_restore) {
    Journal rewound = journal;
    rewound.phase = JournalPhase::kPullBegun;
    rewound.backup_name.clear();
    rewound.backup_destination.clear();
    rewound.preserve_paths.clear();
    rewound.preserve_index = 0;
    return WriteJournal(control, rewound, fault);
  }
  RETURN_IF_ERROR(RemoveControlledTree(control, kBackupName));
  return RemoveJournal(control);
}

}  // namespace localsync
