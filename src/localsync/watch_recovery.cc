// Settling, at the start of every locked run, the watch operation an earlier run left in the
// journal: a parked deletion is checked against the folder and reported again while it stands,
// an operation whose state is written is closed, an interrupted publish is continued, replayed
// with its idempotency key, or abandoned when the service refuses it for certain. Anything but
// this server's, this device's and this workspace's watch journal stops the run for a person to
// resolve.
#include "content/content.h"
#include "localsync/control_cleanup.h"
#include "localsync/errors.h"
#include "localsync/pull_engine.h"
#include "localsync/unreadable_journal.h"
#include "localsync/watch_steps.h"

namespace localsync {
namespace {

WatchRecoveryResult Terminal(WatchResult result) { return {std::move(result), {}}; }
WatchRecoveryResult Terminal(WatchStatus status) { return Terminal(NewWatchResult(status)); }

// The frozen copy rescanned: intact only with exactly the journal's files and nothing ignored.
// Its bytes are read again only as they are sent.
base::Result<localpublish::Snapshot> RescanFrozenCopy(const Control& control, const Journal& journal) {
  auto frozen = localpublish::Scanner().ScanDigests(ControlEntry(control, kStagingRootName));
  if (!frozen.ok() || !frozen->ignored.empty() || frozen->manifest.hash() != journal.manifest_hash) {
    return kErrRecoveryRequired;
  }
  return frozen;
}

}  // namespace

WatchRecoveryResult WatchSteps::RecoverWatch(const base::Context& ctx, const std::string& root,
                                             const credentialstore::Installation& installation,
                                             const std::string& workspace_id) const {
  auto control = ResolveControl(root);
  if (!control.ok()) return Terminal(WatchStatus::kWorkspaceControlUnavailable);
  auto exists = PathExists(control->path);
  if (!exists.ok()) return Terminal(WatchStatus::kRecoveryRequired);
  if (!*exists) return {};
  if (JournalUnreadable(*control)) {
    // No operation can be told from it: it is set aside with what the directory held, and the run
    // goes on from the folder and the service as they are.
    auto random = RandomBytes(6);
    if (!random.ok()) return Terminal(WatchStatus::kRecoveryRequired);
    auto kept = SetAsideUnreadableJournal(*control, BackupName(clock().Now(), *random));
    if (!kept.ok()) {
      if (kept.error().Is(kErrControlUnavailable)) return {WatchControlFailure(kept.error(), root), {}};
      return Terminal(WatchStatus::kRecoveryRequired);
    }
    return {};
  }
  auto existing = ExistingControl(root);
  auto journal = existing.ok() ? LoadJournal(*existing) : base::Result<Journal>(existing.error());
  if (!journal.ok() || journal->kind != JournalKind::kWatch || journal->server_origin != origin() ||
      journal->device_id != installation.device_id.String() || journal->workspace_id != workspace_id) {
    return Terminal(WatchStatus::kRecoveryRequired);
  }

  if (journal->phase == JournalPhase::kWatchDeletionPending) {
    auto local = LoadBaseline(root);
    if (!local.ok() || !StateMatchesJournal(local->state, *journal)) {
      return Terminal(ParkedDeletion(journal->artifact_slug, journal->base_revision, journal->preserve_paths,
                                     journal->deletion_hash));
    }
    return RecheckParkedDeletion(*existing, *std::move(journal), *local);
  }
  // We hold the workspace lock: a state write a crash cut short left only its temporary files.
  if (!RemoveStaleStateTemporaries(root).ok()) return Terminal(WatchStatus::kRecoveryRequired);

  if (journal->phase == JournalPhase::kStateWritten) {
    auto local = LoadBaseline(root);
    if (!local.ok() || local->state.server_origin != journal->server_origin ||
        local->state.artifact_slug != journal->artifact_slug || local->state.workspace_id != journal->workspace_id ||
        local->state.device_id != journal->device_id || local->state.baseline_revision != journal->target_revision ||
        local->manifest.hash() != journal->manifest_hash) {
      return Terminal(WatchStatus::kRecoveryRequired);
    }
    if (!CleanupCompletedControl(*existing).ok()) return Terminal(WatchStatus::kRecoveryRequired);
    ReleaseWatchLease(api(), journal->artifact_slug, JournalLeaseCondition(*journal));
    return {{}, ResultFromLocal(WatchStatus::kPublished, *local)};
  }

  auto frozen = RescanFrozenCopy(*existing, *journal);
  if (!frozen.ok()) return Terminal(WatchStatus::kRecoveryRequired);
  PublishedWatch finished;
  switch (journal->phase) {
    case JournalPhase::kWatchPrepared:
      return RecoverPreparedWatch(ctx, *existing, *journal, *frozen, installation);
    case JournalPhase::kWatchRequested:
      // The interrupted request exactly, under its key: no revalidation, no renewal first.
      if (!ReplayDeadlineAvailable(*journal)) return Terminal(WatchStatus::kRecoveryRequired);
      finished = ExecuteWatchMutation(ctx, *existing, *journal, *frozen, installation, nullptr);
      break;
    case JournalPhase::kRemoteCommitted:
      return RecoverCommittedWatch(*existing, *journal, frozen->manifest, installation);
    default:
      return Terminal(WatchStatus::kRecoveryRequired);
  }
  if (!finished.result.Is(WatchStatus::kPublished)) return Terminal(finished.result);
  ReleaseWatchLease(api(), journal->artifact_slug, JournalLeaseCondition(*journal));
  return {{}, finished.result};
}

WatchRecoveryResult WatchSteps::RecheckParkedDeletion(const Control& control, Journal journal,
                                                      const LocalBaseline& local) const {
  // The parked change is what the folder deletes from the baseline now: a file put back is no
  // longer deleted, and once none is, nothing waits for a person and the watch goes on.
  auto report = [&](const Journal& parked) {
    WatchResult result =
        ParkedDeletion(parked.artifact_slug, parked.base_revision, parked.preserve_paths, parked.deletion_hash);
    result.file_count = local.manifest.file_count();
    result.total_bytes = local.manifest.total_bytes();
    return Terminal(std::move(result));
  };
  auto snapshot = options_.scanner->ScanDigests(control.root);
  // A folder that cannot be read whole now keeps the change as it was parked.
  if (!snapshot.ok() || snapshot->root != control.root) return report(journal);
  const std::vector<std::string> deleted = DeletedPaths(local.manifest, snapshot->manifest);
  if (deleted == journal.preserve_paths) return report(journal);
  if (deleted.empty()) {
    if (!CleanupPreparedControl(control).ok()) return Terminal(WatchStatus::kRecoveryRequired);
    return {};
  }
  auto digest = content::DeletionHash(deleted);
  if (!digest.ok()) return report(journal);
  journal.preserve_paths = deleted;
  journal.deletion_hash = digest->hash;
  journal.manifest_hash = snapshot->manifest.hash();
  if (!WriteJournal(control, journal).ok()) return Terminal(WatchStatus::kRecoveryRequired);
  return report(journal);
}

WatchRecoveryResult WatchSteps::RecoverPreparedWatch(const base::Context& ctx, const Control& control, Journal journal,
                                                     const localpublish::Snapshot& frozen,
                                                     const credentialstore::Installation& installation) const {
  // Nothing was committed: the operation may still be dropped, leaving the state as it was.
  auto drop = [&](WatchResult result) {
    return Terminal(CleanupPreparedControl(control).ok() ? std::move(result)
                                                         : NewWatchResult(WatchStatus::kRecoveryRequired));
  };
  auto local = LoadBaseline(control.root);
  if (!local.ok() || !StateMatchesJournal(local->state, journal)) {
    return drop(NewWatchResult(WatchStatus::kLocalStateInvalid));
  }
  auto summary = api().GetArtifact(ctx, journal.artifact_slug);
  if (!summary.ok()) {
    // A failed removal shows again at the next start.
    if (!UncertainRemoteError(summary.error())) base::ConsumeError(CleanupPreparedControl(control));
    return Terminal(WatchAPIFailure(summary.error()));
  }
  if (WatchResult r = ValidateRemoteBaseline(ctx, *summary, *local); !r.empty()) return drop(std::move(r));

  const apiclient::LeaseCondition condition = JournalLeaseCondition(journal);
  base::Result<apiclient::Lease> lease = api().HeartbeatLease(ctx, journal.artifact_slug, condition);
  if (lease.ok() && (lease->id != condition.lease_id || lease->epoch != condition.lease_epoch)) lease = LeaseLostError();
  if (!lease.ok() && APIErrorCode(lease.error()) == "lease_lost") {
    lease = api().AcquireLease(ctx, journal.artifact_slug, condition.workspace_id);
  }
  if (!lease.ok()) {
    if (APIErrorCode(lease.error()) == "lease_unavailable") {
      if (!CleanupPreparedControl(control).ok()) return Terminal(WatchStatus::kRecoveryRequired);
      return {};
    }
    if (UncertainRemoteError(lease.error())) return Terminal(WatchStatus::kServerUnavailable);
    return drop(WatchAPIFailure(lease.error()));
  }
  const HeldLease held = ObserveLease(clock(), *lease);
  if (!UsableLease(clock(), held)) {
    // Nothing can be sent under it; the journal stays, and the next start renews or acquires anew.
    ReleaseWatchLease(api(), journal.artifact_slug, {condition.workspace_id, lease->id, lease->epoch});
    return Terminal(WatchStatus::kServerUnavailable);
  }

  journal.lease_id = lease->id.String();
  journal.lease_epoch = lease->epoch;
  journal.expires_at = ReplayDeadlineText(*lease);
  if (!WriteJournal(control, journal).ok()) return Terminal(WatchStatus::kRecoveryRequired);
  if (Stopped("watch_prepared")) return Terminal(WatchStatus::kServerUnavailable);
  const apiclient::LeaseCondition renewed = JournalLeaseCondition(journal);
  PublishedWatch finished = ExecuteWatchMutation(ctx, control, std::move(journal), frozen, installation, nullptr);
  if (!finished.result.Is(WatchStatus::kPublished)) return Terminal(finished.result);
  ReleaseWatchLease(api(), local->state.artifact_slug, renewed);
  return {{}, finished.result};
}

WatchRecoveryResult WatchSteps::RecoverCommittedWatch(const Control& control, const Journal& journal,
                                                      const content::Manifest& frozen,
                                                      const credentialstore::Installation& installation) const {
  if (journal.target_revision != journal.base_revision + 1) return Terminal(WatchStatus::kRecoveryRequired);
  apiclient::CommitResult committed;
  committed.artifact_slug = journal.artifact_slug;
  committed.revision_number = journal.target_revision;
  committed.manifest_hash = journal.manifest_hash;
  committed.file_count = frozen.file_count();
  committed.total_bytes = frozen.total_bytes();
  PublishedWatch finished = FinishWatchMutation(control, journal, frozen, installation, committed);
  if (!finished.result.Is(WatchStatus::kPublished)) return Terminal(finished.result);
  ReleaseWatchLease(api(), journal.artifact_slug, JournalLeaseCondition(journal));
  return {{}, finished.result};
}

}  // namespace localsync
