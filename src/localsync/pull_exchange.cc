// The second half of the pull operation: the staged tree is swapped in for the workspace root
// (carrying protected entries across), the service completes the pull, the new state is written,
// a forced pull's backup is installed and the control directory removed. Each step is journaled
// before it is attempted or right after it, so recovery can finish or roll back.
#include "localpublish/scanner.h"
#include "localsync/control_cleanup.h"
#include "localsync/errors.h"
#include "localsync/pull_engine.h"
#include "localsync/pull_steps.h"
#include "localsync/staging_tree.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/path_policy.h"

namespace localsync {
namespace {

using namespace pull_steps;

const platform::PathPolicy& Policy() { return platform::NativePolicy(); }

Result PulledResult(const Journal& j, const content::Manifest& manifest, std::string backup) {
  Result r;
  bool restore = IsRestorePull(j);
  r.schema_version = std::string(restore ? kRestoreResultSchema : kPullResultSchema);
  r.status = restore ? PullStatus::kRestored : PullStatus::kPulled;
  r.artifact_slug = j.artifact_slug;
  r.revision = j.target_revision;
  r.manifest_hash = j.manifest_hash;
  r.file_count = manifest.file_count();
  r.total_bytes = manifest.total_bytes();
  r.backup = std::move(backup);
  r.next_action = NextAction::kDone;
  return r;
}

}  // namespace

bool TreeScansTo(const std::string& root, std::string_view hash) {
  auto scan = localpublish::Scanner().Scan(root);
  return scan.ok() && scan->ignored.empty() && scan->manifest.hash() == hash;
}

Result Engine::ExchangeAndComplete(const base::Context& ctx, const std::string& raw_token, const Control& control,
                                   const credentialstore::Installation& installation,
                                   const content::Manifest& manifest, Journal journal) const {
  const std::string old_root = ControlEntry(control, kOldRootName);
  const std::string staging = ControlEntry(control, kStagingRootName);
  journal.phase = JournalPhase::kOldRootMoved;
  if (!WriteJournal(control, journal).ok()) return RecoveryRequired();
  if (!Checkpoint("before_old_root_move").ok()) return RetryRecovery();
  if (!platform::RenameNoReplace(control.root, old_root).ok()) return RecoveryRequired();
  if (!Checkpoint("after_old_root_move").ok()) return RetryRecovery();
  journal.phase = JournalPhase::kPreserving;
  if (!WriteJournal(control, journal).ok()) return RecoveryRequired();
  for (std::size_t i = 0; i < journal.preserve_paths.size(); ++i) {
    journal.preserve_index = static_cast<std::int64_t>(i + 1);
    if (!WriteJournal(control, journal).ok()) return RecoveryRequired();
    if (!Checkpoint("before_preserve").ok()) return RetryRecovery();
    if (!MovePreservedPath(old_root, staging, journal.preserve_paths[i]).ok()) return RecoveryRequired();
    if (!Checkpoint("after_preserve").ok()) return RetryRecovery();
  }
  journal.phase = JournalPhase::kRootInstalled;
  if (!WriteJournal(control, journal).ok()) return RecoveryRequired();
  if (!Checkpoint("before_root_install").ok()) return RetryRecovery();
  if (!platform::RenameNoReplace(staging, control.root).ok()) return RecoveryRequired();
  if (!Checkpoint("after_root_install").ok()) return RetryRecovery();
  journal.phase = JournalPhase::kCompleteRequested;
  if (!WriteJournal(control, journal).ok()) return RecoveryRequired();
  if (!Checkpoint("complete_requested").ok()) return RetryRecovery();
  return CompleteOrRollBack(ctx, raw_token, control, installation, &manifest, journal);
}

Result Engine::CompleteOrRollBack(const base::Context& ctx, const std::string& raw_token, const Control& control,
                                  const credentialstore::Installation& installation,
                                  const content::Manifest* manifest, Journal journal) const {
  auto completed = api_->CompletePull(ctx, journal.artifact_slug, journal.pull_id, raw_token);
  if (!completed.ok()) {
    if (!ExplicitTerminalPullError(completed.error())) return RetryRecovery();
    if (!RollbackInstalledRoot(control, IsRestorePull(journal), journal).ok()) return RecoveryRequired();
    if (!IsRestorePull(journal)) (void)secrets_->DeletePullOperation(ctx, journal.operation_id);
    return APIFailure(completed.error(), NextAction::kChooseArtifact);
  }
  if (completed->revision != journal.target_revision || completed->manifest_hash != journal.manifest_hash) {
    return RecoveryRequired();
  }
  journal.phase = JournalPhase::kRemoteCompleted;
  if (!WriteJournal(control, journal).ok()) return RecoveryRequired();
  if (!Checkpoint("remote_completed").ok()) return RetryRecovery();
  if (manifest == nullptr) return ResumeAfterRemote(ctx, control, installation, journal);
  return WriteStateBackupAndFinish(ctx, control, installation, *manifest, journal);
}

Result Engine::WriteStateBackupAndFinish(const base::Context& ctx, const Control& control,
                                         const credentialstore::Installation& installation,
                                         const content::Manifest& manifest, Journal journal) const {
  if (journal.phase == JournalPhase::kRemoteCompleted) {
    const Result failed = Failure(PullStatus::kLocalStateRecoveryRequired, NextAction::kRecoverLocalState);
    LocalBaseline baseline;
    baseline.state.server_origin = journal.server_origin;
    baseline.state.artifact_slug = journal.artifact_slug;
    baseline.state.workspace_id = journal.workspace_id;
    baseline.state.device_id = installation.device_id.String();
    baseline.state.baseline_revision = journal.target_revision;
    baseline.state.manifest_hash = journal.manifest_hash;
    baseline.manifest = manifest;
    // A write stopped half-way leaves a temporary file that the strict `.artifact` rules refuse.
    if (!RemoveStaleStateTemporaries(control.root).ok()) return failed;
    if (!WriteBaseline(control.root, baseline).ok()) return failed;
    journal.phase = JournalPhase::kStateWritten;
    if (!WriteJournal(control, journal).ok()) return failed;
    if (!Checkpoint("state_written").ok()) return RetryRecovery();
  }
  if (!journal.backup_name.empty() && !InstallOperationBackup(control, journal).ok()) return RecoveryRequired();
  journal.phase = JournalPhase::kBackupInstalled;
  if (!WriteJournal(control, journal).ok()) return RecoveryRequired();
  if (!Checkpoint("backup_installed").ok()) return RetryRecovery();
  return FinishCompleted(ctx, control, manifest, journal);
}

Result Engine::FinishCompleted(const base::Context& ctx, const Control& control, const content::Manifest& manifest,
                               const Journal& journal) const {
  if (!CleanupCompletedControl(control).ok()) return RecoveryRequired();
  (void)secrets_->DeletePullOperation(ctx, journal.operation_id);
  return PulledResult(journal, manifest, journal.backup_name.empty() ? std::string() : journal.backup_destination);
}

// Moves the staged backup to its destination under the root's `.artifact/backup`. A stop right
// after that move leaves only the destination: it is adopted once it proves to hold exactly the
// content the pull replaced, which the journal still knows by its dirty hash.
base::Result<std::string> Engine::InstallOperationBackup(const Control& control, const Journal& journal) const {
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
  if (*staged_present) RETURN_IF_ERROR(platform::RenameNoReplace(staged, destination));
  if (!TreeScansTo(destination, journal.dirty_manifest_hash)) return kErrRecoveryRequired;
  return journal.backup_destination;
}

base::Status RollbackInstalledRoot(const Control& control, bool keep_for_restore, const Journal& journal) {
  const std::string old_root = ControlEntry(control, kOldRootName);
  const std::string staging = ControlEntry(control, kStagingRootName);
  auto root_present = PathExists(control.root);
  auto staging_present = PathExists(staging);
  auto old_present = PathExists(old_root);
  if (!root_present.ok() || !staging_present.ok() || !old_present.ok() || !*old_present) return kErrRecoveryRequired;
  if (*root_present) {
    if (*staging_present) return kErrRecoveryRequired;
    RETURN_IF_ERROR(platform::RenameNoReplace(control.root, staging));
  } else if (!*staging_present) {
    return kErrRecoveryRequired;
  }
  for (auto it = journal.preserve_paths.rbegin(); it != journal.preserve_paths.rend(); ++it) {
    RETURN_IF_ERROR(RestorePreservedPath(old_root, staging, *it));
  }
  RETURN_IF_ERROR(platform::RenameNoReplace(old_root, control.root));
  if (journal.force) {
    // The root holds protected entries too; only its publishable content is compared.
    auto scan = localpublish::Scanner().Scan(control.root);
    if (!scan.ok() || scan->manifest.hash() != journal.dirty_manifest_hash) return kErrRecoveryRequired;
  }
  RETURN_IF_ERROR(RemoveControlledTree(control, kStagingRootName));
  if (keep_for_restore) {
    Journal rewound = journal;
    rewound.phase = JournalPhase::kPullBegun;
    rewound.backup_name.clear();
    rewound.backup_destination.clear();
    rewound.preserve_paths.clear();
    rewound.preserve_index = 0;
    return WriteJournal(control, rewound);
  }
  RETURN_IF_ERROR(RemoveControlledTree(control, kBackupName));
  return RemoveJournal(control);
}

}  // namespace localsync
