// Publishing a settled change as one journaled watch operation: a frozen copy of the scanned files
// in the control directory (read from the folder and flushed file by file), then a journal phase
// before each remote step (the blobs the service lacks, the change set under the lease with an
// idempotency key), then the workspace's new state and baseline. A crash, a stop or an uncertain
// answer anywhere leaves the journal for recovery; a definite refusal abandons the operation and
// leaves the state as it was.
#include <algorithm>
#include <array>

#include "apiclient/errors.h"
#include "encoding/base64.h"
#include "localpublish/errors.h"
#include "localsync/change_set.h"
#include "localsync/control_cleanup.h"
#include "localsync/pull_engine.h"
#include "localsync/staging_tree.h"
#include "localsync/watch_steps.h"
#include "timestamp/timestamp.h"

namespace localsync {
namespace {

constexpr std::string_view kChangeSummary = "Automatic sync";
// How long after the lease's end an interrupted change set may still be sent again.
constexpr std::chrono::hours kReplayWindow{144};

// Carries a default baseline: a filled one leaves this file only with kPublished, at the end of
// FinishWatchMutation.
PublishedWatch Ended(WatchResult result) { return {std::move(result), {}}; }
PublishedWatch Ended(WatchStatus status) { return Ended(NewWatchResult(status)); }

// Abandons the operation with `result`, or answers recovery when its directory cannot go.
WatchResult Abandon(const Control& control, WatchResult result) {
  // A failed cleanup replaces the caller's result, because what is left in the control directory
  // has to be dealt with before anything else.
  if (!CleanupPreparedControl(control).ok()) return NewWatchResult(WatchStatus::kRecoveryRequired);
  return result;
}

bool Uncertain(const base::Error& error) { return UncertainRemoteError(error); }

// A failed negotiation or upload: the service's definite refusals abandon the operation.
WatchResult WatchPreparedFailure(const base::Error& error, const Control& control) {
  // No change set has been sent in this phase, so dropping the operation on one of these codes
  // cannot lose a revision the service may have applied.
  constexpr std::array<std::string_view, 4> kAbandoning = {"lease_lost", "revision_conflict", "not_found",
                                                           "unauthenticated"};
  std::string_view code = APIErrorCode(error);
  if (std::find(kAbandoning.begin(), kAbandoning.end(), code) != kAbandoning.end()) {
    return Abandon(control, WatchAPIFailure(error));
  }
  // Both answers leave the control directory alone, with the journal still at kWatchPrepared, so
  // the operation can be taken up again from the upload.
  return NewWatchResult(Uncertain(error) ? WatchStatus::kServerUnavailable : WatchStatus::kRecoveryRequired);
}

// A failed revalidation: only "server_unavailable" keeps the operation for later.
WatchResult WatchPreparedAuthorityFailure(WatchResult failure, const Control& control) {
  if (failure.Is(WatchStatus::kServerUnavailable)) return failure;
  return Abandon(control, std::move(failure));
}

// A failed change set. A request that may have been applied, or whose key the service knows
// with another body, is kept: only the same key can settle it.
WatchResult WatchRequestedFailure(const base::Error& error, const Control& control) {
  // The three definite refusals are tested first, and only they clean up. "idempotency_mismatch"
  // is kept out of the uncertain branch, so it ends in recovery whatever Uncertain says of it.
  std::string_view code = APIErrorCode(error);
  if (code == "not_found") return Abandon(control, NewWatchResult(WatchStatus::kTargetUnavailable));
  if (code == "lease_lost") return Abandon(control, NewWatchResult(WatchStatus::kLeaseLost));
  if (code == "revision_conflict") return Abandon(control, NewWatchResult(WatchStatus::kPullRequired));
  if (code != "idempotency_mismatch" && Uncertain(error)) return NewWatchResult(WatchStatus::kServerUnavailable);
  return NewWatchResult(WatchStatus::kRecoveryRequired);
}

// Built from the journal, the frozen manifest and constants alone, with nothing read from the
// clock or the live folder. A resend after a restart therefore carries the same request under the
// same idempotency key; a value that varied between attempts could turn the resend into a
// mismatch.
apiclient::CommitInput WatchCommitInput(const Journal& journal, const content::Manifest& frozen) {
  apiclient::CommitInput input;
  input.artifact_slug = journal.artifact_slug;
  input.workspace_id = UUIDOf(journal.workspace_id);
  input.lease_id = UUIDOf(journal.lease_id);
  input.lease_epoch = journal.lease_epoch;
  input.base_revision = journal.base_revision;
  input.idempotency_key = journal.idempotency_key;
  input.kind = apiclient::ChangeSetKind::kFullManifest;
  input.changes = FullManifestChanges(frozen);
  input.change_summary = std::string(kChangeSummary);
  return input;
}

}  // namespace

apiclient::LeaseCondition JournalLeaseCondition(const Journal& journal) {
  return {UUIDOf(journal.workspace_id), UUIDOf(journal.lease_id), journal.lease_epoch};
}

// The manifest hash is left out on purpose: the journal holds the hash of the content being
// published, the state that of the old baseline. The revision check also tells whether the state
// has already moved on: with base revision 7, a state rewritten to 8 by FinishWatchMutation no
// longer matches.
bool StateMatchesJournal(const State& state, const Journal& journal) {
  return state.server_origin == journal.server_origin && state.artifact_slug == journal.artifact_slug &&
         state.workspace_id == journal.workspace_id && state.device_id == journal.device_id &&
         state.baseline_revision == journal.base_revision;
}

// The lease's end plus 144 hours, six days: a lease ending at noon on a Monday gives noon on the
// Sunday after. ReplayDeadlineAvailable parses this text back, so the two must agree on the
// format.
std::string ReplayDeadlineText(const apiclient::Lease& lease) {
  return lease.expires_at.InUTC().Add(kReplayWindow).Format();
}

// Checks run from the cheapest to the most binding: the baseline on disk, the artifact, then the
// lease. All of them come before CreateControl, so a refusal up to there leaves nothing on disk to
// recover.
PublishedWatch WatchSteps::PublishWatchSnapshot(const base::Context& ctx,
                                                const credentialstore::Installation& installation,
                                                const LocalBaseline& local, const localpublish::Snapshot& snapshot,
                                                WatchLeaseTracker& tracker) const {
  // Read again from disk, since `local` may be older than the folder's control files. Both the
  // state and the manifest hash must still agree, or the change would be built on a baseline that
  // was replaced meanwhile.
  auto loaded = LoadBaseline(snapshot.root);
  if (!loaded.ok() || !(loaded->state == local.state) || loaded->manifest.hash() != local.manifest.hash()) {
    return Ended(WatchStatus::kLocalStateInvalid);
  }
  auto summary = api().GetArtifact(ctx, local.state.artifact_slug);
  if (!summary.ok()) return Ended(WatchAPIFailure(summary.error()));
  if (WatchResult r = ValidateRemoteBaseline(ctx, *summary, *loaded); !r.empty()) return Ended(r);
  // Renewed rather than read with Current, so the id, epoch and expiry that go into the journal
  // come from a lease just confirmed to have time left.
  auto lease = tracker.Refresh(ctx);
  if (!lease.ok()) return Ended(WatchAPIFailure(lease.error()));

  auto control = CreateControl(snapshot.root);
  if (!control.ok()) return Ended(WatchControlFailure(control.error(), snapshot.root));
  // Where Stopped answers true the call returns at once and cleans nothing up, so the disk stays
  // as the steps so far have left it. The same holds for the later calls.
  if (Stopped("control_created")) return Ended(WatchStatus::kServerUnavailable);
  // The frozen copy is read from the folder, file by file, for the scan kept none of its bytes.
  // A file that changed since the scan leaves no operation begun: the copy goes, and the folder is
  // scanned again once it is quiet, as for a change during the scan itself. From there on a
  // failure leaves the control directory with whatever it holds, for recovery.
  const std::string staging = ControlEntry(*control, kStagingRootName);
  auto frozen = CopySnapshotTree(staging, snapshot, *options_.scanner);
  if (!frozen.ok() &&
      (frozen.error().Is(localpublish::kErrFileChanged) || frozen.error().Is(localpublish::kErrUnsafeFile))) {
    if (!CleanupPreparedControl(*control).ok()) return Ended(WatchStatus::kRecoveryRequired);
    PublishedWatch again;
    // The result stays at its default here, so a caller has to look at `retry` before it reads the
    // result.
    again.retry = true;
    again.unsafe = frozen.error().Is(localpublish::kErrUnsafeFile);
    return again;
  }
  if (!frozen.ok()) return Ended(WatchStatus::kRecoveryRequired);
  if (Stopped("frozen_copy_written")) return Ended(WatchStatus::kServerUnavailable);
  auto operation = NewWatchOperation();
  if (!operation.ok()) return Ended(WatchStatus::kRecoveryRequired);

  Journal journal;
  journal.operation_id = operation->first;
  journal.kind = JournalKind::kWatch;
  journal.server_origin = origin();
  journal.artifact_slug = local.state.artifact_slug;
  journal.workspace_id = local.state.workspace_id;
  journal.device_id = installation.device_id.String();
  journal.idempotency_key = operation->second;
  journal.expires_at = ReplayDeadlineText(lease->lease);
  journal.base_revision = local.state.baseline_revision;
  // Taken from the frozen copy, not from the scan: the copy is what gets uploaded and committed,
  // and FinishWatchMutation compares the service's answer with its hash.
  journal.manifest_hash = frozen->manifest.hash();
  journal.phase = JournalPhase::kWatchPrepared;
  journal.staging_name = std::string(kStagingRootName);
  journal.lease_id = lease->lease.id.String();
  journal.lease_epoch = lease->lease.epoch;
  // Must succeed before the first blob goes out. From here on StoppedWatchStatus finds a watch
  // journal and reports a pending publish.
  if (!WriteJournal(*control, journal).ok()) return Ended(WatchStatus::kRecoveryRequired);
  if (Stopped("watch_prepared")) return Ended(WatchStatus::kServerUnavailable);
  return ExecuteWatchMutation(ctx, *control, std::move(journal), *frozen, installation, &tracker);
}

// The journal's phase decides where work begins. kWatchPrepared uploads, revalidates and then
// moves to kWatchRequested; a journal that arrives as kWatchRequested skips all that and goes
// straight to the change set. `tracker` may be null, in which case the lease is renewed directly
// from the journal's ids. `frozen` has to be the copy the journal was written for.
PublishedWatch WatchSteps::ExecuteWatchMutation(const base::Context& ctx, const Control& control, Journal journal,
                                                const localpublish::Snapshot& frozen,
                                                const credentialstore::Installation& installation,
                                                WatchLeaseTracker* tracker) const {
  if (journal.phase == JournalPhase::kWatchPrepared) {
    const uuid::UUID workspace_id = UUIDOf(journal.workspace_id);
    // Read from the frozen copy, the program's own, which a scan read back whole just now (or the
    // recovery's did): the files the service has need no second look.
    base::Status sent = UploadMissingBlobs(
        ctx, frozen, localpublish::Scanner(),
        [&](const std::vector<std::string>& hashes) {
          return api().NegotiateBlobs(ctx, journal.artifact_slug, workspace_id, hashes);
        },
        [&](const base::Context& upload_ctx, const apiclient::BlobUpload& blob) {
          // Uses the context UploadMissingBlobs passes in, not the outer one, so limits it sets on
          // an upload take effect.
          return api().UploadBlob(upload_ctx, journal.artifact_slug, workspace_id, blob);
        });
    if (!sent.ok()) {
      // Sorted out before WatchPreparedFailure, which judges by service codes. The control
      // directory is kept.
      if (sent.error().Is(kErrBlobContentMissing)) return Ended(WatchStatus::kRecoveryRequired);
      return Ended(WatchPreparedFailure(sent.error(), control));
    }
    if (Stopped("blobs_uploaded")) return Ended(WatchStatus::kServerUnavailable);
    // Uploading can take long enough for the baseline, the artifact or the lease to change, so all
    // three are checked after it. This is also the last point where the operation may be abandoned
    // knowing that no change set was sent.
    if (WatchResult failed = RevalidateWatchPrepared(ctx, control, journal, tracker); !failed.empty()) {
      return Ended(WatchPreparedAuthorityFailure(std::move(failed), control));
    }
    // Recorded before the request is sent. Were it written afterwards, a crash in between would
    // leave kWatchPrepared, and a later failed revalidation could abandon a change set the service
    // had already applied.
    journal.phase = JournalPhase::kWatchRequested;
    if (!WriteJournal(control, journal).ok()) return Ended(WatchStatus::kRecoveryRequired);
    if (Stopped("watch_requested")) return Ended(WatchStatus::kServerUnavailable);
  }
  // Guards a resumed journal as well as a fresh one: any other phase, or a replay deadline that
  // has passed, sends nothing and leaves the journal in place.
  if (journal.phase != JournalPhase::kWatchRequested || !ReplayDeadlineAvailable(journal)) {
    return Ended(WatchStatus::kRecoveryRequired);
  }
  auto committed = api().CommitChangeSet(ctx, WatchCommitInput(journal, frozen.manifest));
  if (!committed.ok()) return Ended(WatchRequestedFailure(committed.error(), control));
  if (Stopped("change_set_committed")) return Ended(WatchStatus::kServerUnavailable);
  return FinishWatchMutation(control, std::move(journal), frozen.manifest, installation, *committed);
}

// An empty result means that the local state, the artifact and the lease all still fit the
// journal. It changes nothing on disk; the caller decides whether a failure abandons the
// operation.
WatchResult WatchSteps::RevalidateWatchPrepared(const base::Context& ctx, const Control& control,
                                                const Journal& journal, WatchLeaseTracker* tracker) const {
  auto local = LoadBaseline(control.root);
  if (!local.ok() || !StateMatchesJournal(local->state, journal)) return NewWatchResult(WatchStatus::kLocalStateInvalid);
  auto summary = api().GetArtifact(ctx, journal.artifact_slug);
  if (!summary.ok()) return WatchAPIFailure(summary.error());
  if (WatchResult r = ValidateRemoteBaseline(ctx, *summary, *local); !r.empty()) return r;
  const apiclient::LeaseCondition condition = JournalLeaseCondition(journal);
  HeldLease lease;
  // The tracker may hold a different lease from the one journaled, so the ids and epoch are
  // compared before renewing. Renewing through the tracker lets the heartbeat thread see the later
  // end too.
  if (tracker != nullptr) {
    const apiclient::LeaseCondition held = tracker->Condition();
    if (held.workspace_id != condition.workspace_id || held.lease_id != condition.lease_id ||
        held.lease_epoch != condition.lease_epoch) {
      return NewWatchResult(WatchStatus::kLeaseLost);
    }
    auto renewed = tracker->Refresh(ctx);
    if (!renewed.ok()) return WatchAPIFailure(renewed.error());
    lease = *renewed;
  } else {
    // Without a tracker the raw answer has to be turned into an end on the steady clock, counted
    // from its arrival.
    auto renewed = api().HeartbeatLease(ctx, journal.artifact_slug, condition);
    if (!renewed.ok()) return WatchAPIFailure(renewed.error());
    lease = ObserveLease(clock(), *renewed);
  }
  // Refresh has made these checks already, but the direct heartbeat above has not, so for that
  // path this is the only place a foreign or expired lease is caught.
  if (lease.lease.id != condition.lease_id || lease.lease.epoch != condition.lease_epoch ||
      lease.valid_until <= clock().Steady()) {
    return NewWatchResult(WatchStatus::kLeaseLost);
  }
  return {};
}

// Can be entered at kWatchRequested or with a later phase; journal writes for phases already
// reached are skipped, and the baseline is written again with the same content.
PublishedWatch WatchSteps::FinishWatchMutation(const Control& control, Journal journal, const content::Manifest& frozen,
                                               const credentialstore::Installation& installation,
                                               const apiclient::CommitResult& committed) const {
  // The answer must describe exactly this change: with base revision 7 only revision 8 fits, with
  // the frozen copy's hash, file count and byte total. On a mismatch nothing local is written and
  // the journal stays as it is.
  if (committed.artifact_slug != journal.artifact_slug || committed.revision_number != journal.base_revision + 1 ||
      committed.manifest_hash != frozen.hash() || committed.file_count != frozen.file_count() ||
      committed.total_bytes != frozen.total_bytes()) {
    return Ended(WatchStatus::kServerUnavailable);
  }
  // The target revision is made durable before the baseline is touched, so an interruption during
  // the local writes still leaves a record that the remote side is done. A later phase keeps the
  // revision it was journaled with.
  if (journal.phase == JournalPhase::kWatchRequested) {
    journal.phase = JournalPhase::kRemoteCommitted;
    journal.target_revision = committed.revision_number;
    if (!WriteJournal(control, journal).ok()) return Ended(WatchStatus::kRecoveryRequired);
    if (Stopped("remote_committed")) return Ended(WatchStatus::kServerUnavailable);
  }
  LocalBaseline written;
  written.state.server_origin = origin();
  written.state.artifact_slug = journal.artifact_slug;
  written.state.workspace_id = journal.workspace_id;
  written.state.device_id = installation.device_id.String();
  written.state.baseline_revision = journal.target_revision;
  written.state.manifest_hash = frozen.hash();
  written.manifest = frozen;
  // Goes before the kStateWritten phase, so that phase is never recorded without a baseline behind
  // it. A crash between the two leaves kRemoteCommitted, from which the same baseline can be
  // written again.
  if (!WriteBaseline(control.root, written).ok()) return Ended(WatchStatus::kRecoveryRequired);
  if (Stopped("state_files_written")) return Ended(WatchStatus::kServerUnavailable);
  if (journal.phase != JournalPhase::kStateWritten) {
    journal.phase = JournalPhase::kStateWritten;
    if (!WriteJournal(control, journal).ok()) return Ended(WatchStatus::kRecoveryRequired);
    if (Stopped("state_written")) return Ended(WatchStatus::kServerUnavailable);
  }
  // The control directory goes last, since its journal is what allows the steps above to be
  // finished. If it cannot be cleaned up the answer is recovery, even though the revision is
  // published and the baseline written.
  if (!CleanupCompletedControl(control).ok()) return Ended(WatchStatus::kRecoveryRequired);
  return {ResultFromLocal(WatchStatus::kPublished, written), written};
}

// One draw of 32 bytes is split in two: bytes 0 to 15 name the operation, bytes 16 to 31 form the
// idempotency key, so neither can be worked out from the other. Sixteen bytes make 22 characters
// of unpadded Base64, 25 with the prefix.
base::Result<std::pair<std::string, std::string>> WatchSteps::NewWatchOperation() const {
  ASSIGN_OR_RETURN(encoding::Bytes bytes, RandomBytes(32));
  auto text = [&](std::size_t from) {
    return encoding::Base64Encode(std::span<const std::uint8_t>(bytes).subspan(from, 16), encoding::Base64Variant::kURLSafeUnpadded);
  };
  return std::make_pair("op_" + text(0), "ck_" + text(16));
}

// Compares wall clock times, unlike the lease checks: the deadline is kept in the journal and may
// be read by another process, where a steady reading would mean nothing. Text that does not parse
// counts as expired, and so does the exact moment of the deadline.
bool WatchSteps::ReplayDeadlineAvailable(const Journal& journal) const {
  auto deadline = timestamp::Timestamp::Parse(journal.expires_at);
  return deadline.ok() && timestamp::Timestamp::FromSystem(clock().Now()) < *deadline;
}

// Errs towards pending: a control directory that cannot be resolved or read also answers true.
bool PendingWatchMutation(const std::string& root) { return StoppedWatchStatus(root) != WatchStatus::kStopped; }

// Existence is tested before the journal is loaded, so that a folder without a control directory
// counts as plainly stopped and not as an error. A journal of another kind, or one that cannot be
// loaded, asks for recovery.
WatchStatus StoppedWatchStatus(const std::string& root) {
  auto control = ResolveControl(root);
  if (!control.ok()) return WatchStatus::kRecoveryRequired;
  auto exists = PathExists(control->path);
  if (!exists.ok()) return WatchStatus::kRecoveryRequired;
  if (!*exists) return WatchStatus::kStopped;
  auto existing = ExistingControl(root);
  auto journal = existing.ok() ? LoadJournal(*existing) : base::Result<Journal>(existing.error());
  if (!journal.ok() || journal->kind != JournalKind::kWatch) return WatchStatus::kRecoveryRequired;
  // With kWatchDeletionPending no publish is left to finish, so it counts as stopped although the
  // directory still exists.
  return journal->phase == JournalPhase::kWatchDeletionPending ? WatchStatus::kStopped
                                                               : WatchStatus::kStoppedPublishPending;
}

}  // namespace localsync
