// The remote half of a publish, under the coordinator's mutex and the workspace lock: the blobs
// the service lacks, the edit lease, the change set and, once the service accepted it, the
// workspace's new state and baseline. Each step whose outcome must survive a crash is journaled
// before it runs; a change set whose outcome is uncertain keeps its attempt, lease and journal (and
// its manifest beside the journal) so the next call resends exactly the same request.
#include "localpublish/errors.h"
#include "localsync/change_set.h"
#include "localsync/control_cleanup.h"
#include "mcpserver/publish/confirmed_manifest.h"
#include "mcpserver/publish/coordinator.h"

namespace mcpserver::publish {

PublishAttempt AttemptOf(const localsync::Journal& journal, const apiclient::LeaseCondition& condition,
                         const localpublish::Snapshot& snapshot, const localsync::Control& control,
                         const std::string& device_id) {
  PublishAttempt attempt;
  attempt.input.artifact_slug = journal.artifact_slug;
  attempt.input.workspace_id = condition.workspace_id;
  attempt.input.lease_id = condition.lease_id;
  attempt.input.lease_epoch = condition.lease_epoch;
  attempt.input.base_revision = journal.base_revision;
  attempt.input.idempotency_key = journal.idempotency_key;
  attempt.input.changes = localsync::FullManifestChanges(snapshot.manifest);
  attempt.input.change_summary = std::string(kChangeSummary);
  attempt.input.confirmed_deletion_hash = journal.deletion_hash;
  attempt.identity = snapshot.identity;
  attempt.condition = condition;
  attempt.control = control;
  attempt.journal = journal;
  attempt.manifest = snapshot.manifest;
  attempt.device_id = device_id;
  return attempt;
}

void GiveBackLease(const base::Context& ctx, const apiclient::Client& client, std::string_view slug,
                   const apiclient::LeaseCondition& condition) {
  base::Status released = client.ReleaseLease(ctx, slug, condition);
  if (!released.ok() && UncertainPublishError(released.error())) {
    IgnoreOutcome(client.ReleaseLease(ctx, slug, condition));
  }
}

CommitPublishOutput PublishCoordinator::HeldFileFailure(const localsync::Control& control,
                                                        const localsync::Journal& journal) {
  bool withdrawn = true;
  if (prepared_->edit_journal) {
    withdrawn = localsync::WriteJournal(control, *prepared_->edit_journal).ok();
  } else if (journal.lease_id == localsync::kNilUUID) {
    withdrawn = localsync::CleanupPreparedControl(control).ok();
  }
  return CommitFailure(withdrawn ? kWorkspaceBusy : kRecoveryRequired);
}

CommitPublishOutput PublishCoordinator::ExecutePreparedPublish(const base::Context& ctx,
                                                               const apiclient::Client& client,
                                                               const localpublish::Snapshot& snapshot,
                                                               const localsync::Control& control,
                                                               localsync::Journal journal,
                                                               const std::string& device_id,
                                                               localsync::UnsentFiles unsent) {
  const std::string slug = journal.artifact_slug;
  const uuid::UUID workspace_id = UUIDOf(journal.workspace_id);
  // Each distinct content is sent once, read again from the file the scan hashed.
  base::Status sent = localsync::UploadMissingBlobs(
      ctx, snapshot, *options_.scanner,
      [&](const std::vector<std::string>& hashes) { return client.NegotiateBlobs(ctx, slug, workspace_id, hashes); },
      [&](const base::Context& upload_ctx, const apiclient::BlobUpload& blob) {
        return client.UploadBlob(upload_ctx, slug, workspace_id, blob);
      },
      unsent);
  prepared_->snapshot = snapshot;
  if (!sent.ok()) {
    if (sent.error().Is(localsync::kErrBlobContentMissing)) return CommitFailure(kRecoveryRequired);
    // A file another program holds, or one the person changed since the scan: nothing of it
    // reached the service, and nothing was requested under the journal.
    if (sent.error().Is(localpublish::kErrFileInUse)) return HeldFileFailure(control, journal);
    if (sent.error().Is(localpublish::kErrFileChanged) || sent.error().Is(localpublish::kErrUnsafeFile)) {
      return CommitFailure(kManifestChanged);
    }
    return CommitFailure(WithRecoveryHint(PublishFailure(sent.error())));
  }

  apiclient::LeaseCondition condition{workspace_id, UUIDOf(journal.lease_id),
                                      journal.lease_epoch};
  // A publish continued by the recovery may already hold the lease its journal names.
  if (condition.lease_id.IsNil()) {
    base::Result<apiclient::Lease> lease = client.AcquireLease(ctx, slug, workspace_id);
    if (!lease.ok()) return CommitFailure(WithRecoveryHint(PublishFailure(lease.error())));
    condition.lease_id = lease->id;
    condition.lease_epoch = lease->epoch;
    journal.lease_id = lease->id.String();
    journal.lease_epoch = lease->epoch;
    if (!localsync::WriteJournal(control, journal).ok()) return CommitFailure(kRecoveryRequired);
    if (Stopped("lease_recorded")) return CommitFailure(kServerUnavailableRecovery);
  }

  // From the request on, a replay needs exactly this manifest whatever the person does to the
  // folder meanwhile; an earlier attempt's is replaced.
  if (!KeepConfirmedManifest(control, snapshot.manifest).ok()) return CommitFailure(kRecoveryRequired);
  PublishAttempt& attempt = prepared_->attempt.emplace(AttemptOf(journal, condition, snapshot, control, device_id));
  journal.phase = localsync::JournalPhase::kPublishRequested;
  if (!localsync::WriteJournal(control, journal).ok()) {
    prepared_->attempt.reset();
    return CommitFailure(kRecoveryRequired);
  }
  attempt.journal = std::move(journal);
  if (Stopped("publish_requested")) return CommitFailure(kServerUnavailableRecovery);
  return SendChangeSet(ctx, client, false);
}

RefusedResend SettleRefusedResend(const base::Context& ctx, const apiclient::Client& client,
                                  const apiclient::CommitInput& input, const content::Manifest& manifest) {
  RefusedResend out;
  out.unknown = kRecoveryRequired;
  base::Result<apiclient::ArtifactSummary> artifact = client.GetArtifact(ctx, input.artifact_slug);
  if (!artifact.ok()) {
    out.unknown = WithRecoveryHint(PublishFailure(artifact.error()));
    return out;
  }
  if (artifact->current_revision == input.base_revision) {
    out.outcome = RefusedResend::Outcome::kNothingMade;
    return out;
  }
  if (artifact->current_revision != input.base_revision + 1) return out;
  base::Result<apiclient::RevisionManifest> held =
      client.GetManifest(ctx, input.artifact_slug, artifact->current_revision);
  if (!held.ok()) {
    out.unknown = WithRecoveryHint(PublishFailure(held.error()));
    return out;
  }
  if (held->manifest.hash() != manifest.hash()) return out;
  out.outcome = RefusedResend::Outcome::kMade;
  out.made.artifact_slug = input.artifact_slug;
  out.made.revision_number = artifact->current_revision;
  out.made.manifest_hash = manifest.hash();
  out.made.file_count = manifest.file_count();
  out.made.total_bytes = manifest.total_bytes();
  return out;
}

CommitPublishOutput PublishCoordinator::SendChangeSet(const base::Context& ctx, const apiclient::Client& client,
                                                      bool again) {
  const PublishAttempt& attempt = *prepared_->attempt;
  base::Result<apiclient::CommitResult> result = client.CommitChangeSet(ctx, attempt.input);
  if (result.ok()) {
    if (Stopped("change_set_committed")) return CommitFailure(kServerUnavailableRecovery);
    return FinishPublished(ctx, client, *result);
  }
  bool definite = DefinitePublishFailure(result.error());
  if (definite && again) {
    RefusedResend settled = SettleRefusedResend(ctx, client, attempt.input, attempt.manifest);
    if (settled.outcome == RefusedResend::Outcome::kMade) return FinishPublished(ctx, client, settled.made);
    if (settled.outcome == RefusedResend::Outcome::kUnknown) return CommitFailure(settled.unknown);
  }
  if (definite) {
    // The service refused for certain: nothing is left pending, and the same commit can run
    // again from the start under the prepare's key.
    GiveBackLease(ctx, client, attempt.input.artifact_slug, attempt.condition);
    IgnoreOutcome(localsync::CleanupPreparedControl(attempt.control));
    prepared_->attempt.reset();
  }
  Words words = CommitPublishFailure(result.error());
  return CommitFailure(definite ? words : WithRecoveryHint(words));
}

CommitPublishOutput PublishCoordinator::RetryPublishAttempt(const base::Context& ctx, const apiclient::Client& client) {
  const PublishAttempt& attempt = *prepared_->attempt;
  auto lock = options_.locks->Acquire(options_.server_url, attempt.input.workspace_id.String());
  if (!lock.ok()) return PublishLockFailure(lock.error());
  base::Result<localsync::Journal> journal = localsync::LoadJournal(attempt.control);
  if (!journal.ok() || journal->kind != localsync::JournalKind::kPublish ||
      journal->phase != localsync::JournalPhase::kPublishRequested ||
      journal->idempotency_key != attempt.input.idempotency_key || journal->manifest_hash != attempt.manifest.hash()) {
    return CommitFailure(kRecoveryRequired);
  }
  return SendChangeSet(ctx, client, true);
}

CommitPublishOutput PublishCoordinator::FinishPublished(const base::Context& ctx, const apiclient::Client& client,
                                                        const apiclient::CommitResult& result) {
  if (!prepared_ || !prepared_->attempt) return CommitFailure(kServerUnavailable);
  PublishAttempt& attempt = *prepared_->attempt;
  const std::string slug = attempt.input.artifact_slug;
  const apiclient::LeaseCondition condition = attempt.condition;
  bool release = true;
  // The lease is given back once the answer is settled, whatever it is.
  auto settle = [&](CommitPublishOutput out) {
    if (release) GiveBackLease(ctx, client, slug, condition);
    return out;
  };
  base::Result<std::string> room = client.RoomURL(result.artifact_slug);
  if (!room.ok()) return settle(CommitFailure(kServerUnavailable));
  bool matches = result.artifact_slug == slug && result.manifest_hash == attempt.manifest.hash() &&
                 result.revision_number >= 1 && result.file_count == attempt.manifest.file_count() &&
                 result.total_bytes == attempt.manifest.total_bytes();
  if (!matches) {
    // The revision may exist although it is not the one asked for: only the recovery, which
    // replays the journal, may settle it, and it needs the lease until then.
    release = false;
    return CommitFailure(kRecoveryRequired);
  }

  CommitPublishOutput committed = CommitFailure(Words{"local_state_recovery_required", "recover_local_state"});
  committed.artifact_slug = result.artifact_slug;
  committed.revision = result.revision_number;
  committed.manifest_hash = result.manifest_hash;
  committed.file_count = result.file_count;
  committed.total_bytes = result.total_bytes;
  committed.room_url = *room;

  localsync::Journal journal = attempt.journal;
  switch (journal.phase) {
    case localsync::JournalPhase::kPublishRequested:
      journal.phase = localsync::JournalPhase::kRemoteCommitted;
      journal.target_revision = result.revision_number;
      if (!localsync::WriteJournal(attempt.control, journal).ok()) return settle(committed);
      attempt.journal = journal;
      if (Stopped("remote_committed")) return CommitFailure(kServerUnavailableRecovery);
      break;
    case localsync::JournalPhase::kRemoteCommitted:
    case localsync::JournalPhase::kStateWritten:
      if (journal.target_revision != result.revision_number) return settle(CommitFailure(kRecoveryRequired));
      break;
    default:
      return settle(CommitFailure(kRecoveryRequired));
  }

  localsync::LocalBaseline baseline;
  baseline.state.server_origin = options_.server_url;
  baseline.state.artifact_slug = result.artifact_slug;
  baseline.state.workspace_id = attempt.input.workspace_id.String();
  baseline.state.device_id = attempt.device_id;
  baseline.state.baseline_revision = result.revision_number;
  baseline.state.manifest_hash = result.manifest_hash;
  baseline.manifest = attempt.manifest;
  if (!localsync::WriteBaseline(prepared_->snapshot.root, baseline).ok()) return settle(committed);
  if (Stopped("state_files_written")) return CommitFailure(kServerUnavailableRecovery);
  if (journal.phase != localsync::JournalPhase::kStateWritten) {
    journal.phase = localsync::JournalPhase::kStateWritten;
    if (!localsync::WriteJournal(attempt.control, journal).ok()) return settle(committed);
    attempt.journal = journal;
    if (Stopped("state_written")) return CommitFailure(kServerUnavailableRecovery);
  }
  // The lease goes back before the control directory does: a process that ends in between leaves
  // the journal, whose recovery gives the lease back again (a second release is only refused) and
  // answers that the publish was made. A call that ended while giving it back leaves the same to
  // the next call, which then answers what happened in its place.
  release = false;
  GiveBackLease(ctx, client, slug, condition);
  if (ctx.Done()) return CommitFailure(kServerUnavailableRecovery);
  if (!localsync::CleanupCompletedControl(attempt.control).ok()) return committed;

  std::string source_set_id = prepared_->source_set_id;
  bool task_scoped = prepared_->task_scoped;
  prepared_.reset();
  // A task submission owns its source set's end; any other set is done with.
  if (!source_set_id.empty() && options_.managed != nullptr && !task_scoped) {
    IgnoreOutcome(options_.managed->MarkTerminal(source_set_id));
  }
  committed.status = "published";
  committed.next_action = "open_room";
  return committed;
}

}  // namespace mcpserver::publish
