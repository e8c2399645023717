// Recovery of an interrupted publish. Every prepare and every commit without an attempt to
// resend first looks for a publish journal beside the root it scanned, and brings it to an end
// before anything else: a journal from before the change-set request is continued (or, when the
// files changed, re-prepared for a person to confirm again, keeping its idempotency key), one
// from the request on is replayed with its key or finished locally. The journal only ever moves
// forward or is removed; its lease is released whenever it is removed. The journal of an edit
// intent that is over is removed too: it holds neither a lease nor an operation.
#include "localsync/control_cleanup.h"
#include "localsync/ended_edit.h"
#include "mcpserver/publish/coordinator.h"
#include "mcpserver/publish/shapes.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace mcpserver::publish {
namespace {

using localsync::JournalPhase;

bool HoldsLease(const localsync::Journal& journal) { return journal.lease_id != localsync::kNilUUID; }

// An edit lease acquired for a publish and not yet released.
bool IsPublishEditHandover(const localsync::Journal& journal) {
  return journal.kind == localsync::JournalKind::kEdit && journal.phase == JournalPhase::kEditAcquired &&
         journal.resume_action == "prepare_publish" && journal.workspace_id != localsync::kNilUUID;
}

apiclient::LeaseCondition ConditionOf(const localsync::Journal& journal) {
  apiclient::LeaseCondition condition;
  condition.workspace_id = UUIDOf(journal.workspace_id);
  condition.lease_id = UUIDOf(journal.lease_id);
  condition.lease_epoch = journal.lease_epoch;
  return condition;
}

}  // namespace

PublishCoordinator::Recovered PublishCoordinator::RecoverPendingPublish(const base::Context& ctx,
                                                                        const localpublish::Snapshot& snapshot) {
  auto handled = [](Words words) { return Recovered{true, EmptyPrepare(words), std::nullopt}; };
  base::Result<localsync::Control> resolved = localsync::ResolveControl(snapshot.root);
  if (!resolved.ok()) return handled(Words{"workspace_control_unavailable", "choose_safe_workspace"});
  base::Result<platform::FileInfo> present = platform::Lstat(resolved->path);
  if (!present.ok() && present.error().Is(platform::kNotExist)) return Recovered{};
  if (!present.ok()) return handled(kRecoveryRequired);
  base::Result<localsync::Control> control = localsync::ExistingControl(snapshot.root);
  base::Result<localsync::Journal> journal =
      control.ok() ? localsync::LoadJournal(*control) : base::Result<localsync::Journal>(control.error());
  if (!journal.ok() || journal->server_origin != options_.server_url) return handled(kRecoveryRequired);
  if (IsPublishEditHandover(*journal)) {
    Authenticated auth = AuthenticatedClient(ctx);
    if (!auth.failure.status.empty()) return Recovered{true, EmptyPrepareOf(auth.failure), std::nullopt};
    if (journal->device_id != auth.installation.device_id.String() ||
        journal->principal_user_id != auth.installation.user_id.String()) {
      return handled(kRecoveryRequired);
    }
    return Recovered{false, {}, std::move(journal).value()};
  }
  // An edit intent that is over holds no lease and no operation: it does not keep a publish away.
  if (localsync::EndedEditJournal(*journal)) {
    Authenticated auth = AuthenticatedClient(ctx);
    if (!auth.failure.status.empty()) return Recovered{true, EmptyPrepareOf(auth.failure), std::nullopt};
    base::Result<bool> ended =
        localsync::RemoveEndedEditJournal(*options_.locks, options_.server_url, auth.installation, snapshot.root);
    if (!ended.ok() && !ended.error().Is(localsync::kErrRecoveryRequired)) {
      return Recovered{true, EmptyPrepareOf(PublishLockFailure(ended.error())), std::nullopt};
    }
    if (ended.ok() && *ended) return Recovered{};
    return handled(kRecoveryRequired);
  }
  // Every other kind belongs to another operation; only recovery of that operation may touch it.
  if (journal->kind != localsync::JournalKind::kPublish) return handled(kRecoveryRequired);
  Authenticated auth = AuthenticatedClient(ctx);
  if (!auth.failure.status.empty()) return Recovered{true, EmptyPrepareOf(auth.failure), std::nullopt};
  base::Result<uuid::UUID> device = options_.credentials->DeviceID(ctx);
  if (!device.ok() || device->String() != journal->device_id) return handled(kRecoveryRequired);
  return Recovered{true, RecoverJournal(ctx, *auth.client, snapshot, *control, *journal), std::nullopt};
}

PreparePublishOutput PublishCoordinator::TakeOverEditJournal(PreparePublishOutput prepared,
                                                             const localsync::Journal& journal) {
  if (!prepared_) return prepared;
  if (prepared_->artifact.public_slug != journal.artifact_slug ||
      prepared_->workspace_id.String() != journal.workspace_id) {
    prepared_.reset();
    return EmptyPrepare(kRecoveryRequired);
  }
  prepared_->edit_journal = journal;
  return prepared;
}

PreparePublishOutput PublishCoordinator::RecoverJournal(const base::Context& ctx, const apiclient::Client& client,
                                                        const localpublish::Snapshot& snapshot,
                                                        const localsync::Control& control,
                                                        const localsync::Journal& journal) {
  if (journal.phase == JournalPhase::kWorkspaceRegistering || journal.phase == JournalPhase::kPublishPrepared) {
    return RecoverPreparedPublish(ctx, client, snapshot, control, journal);
  }
  // The change set was requested for exactly these files; other files cannot finish it.
  if (journal.manifest_hash != snapshot.manifest.hash()) return EmptyPrepare(kRecoveryRequired);
  auto lock = options_.locks->Acquire(options_.server_url, journal.workspace_id);
  if (!lock.ok()) return EmptyPrepareOf(PublishLockFailure(lock.error()));
  if (journal.phase != JournalPhase::kPublishRequested && journal.phase != JournalPhase::kRemoteCommitted &&
      journal.phase != JournalPhase::kStateWritten) {
    return EmptyPrepare(kRecoveryRequired);
  }

  PreparedPublish& prepared = prepared_.emplace();
  prepared.attempt = AttemptOf(journal, ConditionOf(journal), snapshot, control, journal.device_id);
  prepared.snapshot = snapshot;
  prepared.target = "bound";
  prepared.workspace_id = prepared.attempt->input.workspace_id;
  prepared.deletion_hash = journal.deletion_hash;
  prepared.idempotency_key = journal.idempotency_key;
  prepared.source_set_id = task_source_set_id_;
  prepared.task_scoped = !task_source_set_id_.empty();

  apiclient::CommitResult result;
  if (journal.phase == JournalPhase::kPublishRequested) {
    // The service either commits it now or answers with the revision it committed the first time.
    base::Result<apiclient::CommitResult> replayed = client.CommitChangeSet(ctx, prepared.attempt->input);
    if (!replayed.ok()) {
      bool definite = DefinitePublishFailure(replayed.error());
      if (definite) {
        // A lease not released expires on the service; a directory not removed is found again.
        IgnoreOutcome(client.ReleaseLease(ctx, journal.artifact_slug, prepared.attempt->condition));
        IgnoreOutcome(localsync::CleanupPreparedControl(control));
      }
      prepared_.reset();
      Words words = CommitPublishFailure(replayed.error());
      return EmptyPrepare(definite ? words : WithRecoveryHint(words));
    }
    result = std::move(replayed).value();
  } else {
    result.artifact_slug = journal.artifact_slug;
    result.revision_number = journal.target_revision;
    result.manifest_hash = journal.manifest_hash;
    result.file_count = snapshot.manifest.file_count();
    result.total_bytes = snapshot.manifest.total_bytes();
  }
  return RecoveredPublishOutput(snapshot, FinishPublished(ctx, client, result));
}

PreparePublishOutput PublishCoordinator::RecoverPreparedPublish(const base::Context& ctx,
                                                                const apiclient::Client& client,
                                                                const localpublish::Snapshot& snapshot,
                                                                const localsync::Control& control,
                                                                localsync::Journal journal) {
  bool registering = journal.phase == JournalPhase::kWorkspaceRegistering;
  if (registering) {
    auto mode = journal.durable_registration ? apiclient::WorkspaceRegistrationMode::kCreateOrReplay
                                             : apiclient::WorkspaceRegistrationMode::kReplayOnly;
    base::Result<apiclient::Workspace> workspace = client.RegisterWorkspaceDurable(
        ctx, journal.artifact_slug, options_.device_name, journal.idempotency_key, mode);
    if (!workspace.ok()) return EmptyPrepare(WithRecoveryHint(PublishFailure(workspace.error())));
    journal.workspace_id = workspace->id.String();
  }
  auto lock = options_.locks->Acquire(options_.server_url, journal.workspace_id);
  if (!lock.ok()) return EmptyPrepareOf(PublishLockFailure(lock.error()));
  if (registering) {
    journal.phase = JournalPhase::kPublishPrepared;
    if (!localsync::WriteJournal(control, journal).ok()) return EmptyPrepare(kRecoveryRequired);
    if (Stopped("publish_prepared")) return EmptyPrepare(kServerUnavailableRecovery);
  }
  base::Result<localpublish::Snapshot> fresh = options_.scanner->Scan(snapshot.root);
  if (!fresh.ok() || fresh->identity != snapshot.identity) return EmptyPrepare(kRecoveryRequired);
  base::Result<apiclient::ArtifactSummary> artifact = client.GetArtifact(ctx, journal.artifact_slug);
  if (!artifact.ok()) return EmptyPrepare(PublishFailure(artifact.error()));
  if (!apiclient::AtLeast(artifact->permission, apiclient::Permission::kEditor) ||
      artifact->current_revision != journal.base_revision) {
    if (auto failed = AbandonPreparedJournal(ctx, client, control, journal)) return std::move(*failed);
    return EmptyPrepare(Words{"revision_conflict", "pull_artifact"});
  }
  uuid::UUID workspace_id = UUIDOf(journal.workspace_id);
  if (fresh->manifest.hash() == journal.manifest_hash) {
    PreparedPublish& prepared = prepared_.emplace();
    prepared.snapshot = *fresh;
    prepared.target = "bound";
    prepared.artifact = *artifact;
    prepared.workspace_id = workspace_id;
    prepared.deletion_hash = journal.deletion_hash;
    prepared.idempotency_key = journal.idempotency_key;
    std::string device_id = journal.device_id;
    return RecoveredPublishOutput(
        *fresh, ExecutePreparedPublish(ctx, client, *fresh, control, std::move(journal), device_id));
  }
  // The files changed since the person confirmed them: they confirm again, and the commit of
  // the new prepare still sends the journal's key.
  BaseRead base = ReadBase(ctx, client, *artifact);
  if (!base.manifest) return EmptyPrepare(base.failure);
  if (auto failed = AbandonPreparedJournal(ctx, client, control, journal)) return std::move(*failed);
  PreparePublishOutput out = FinishPrepare("bound", std::move(fresh).value(), *artifact, workspace_id, *base.manifest);
  if (prepared_) prepared_->idempotency_key = journal.idempotency_key;
  return out;
}

std::optional<PreparePublishOutput> PublishCoordinator::AbandonPreparedJournal(const base::Context& ctx,
                                                                               const apiclient::Client& client,
                                                                               const localsync::Control& control,
                                                                               const localsync::Journal& journal) {
  // A lease the release cannot give back expires on the service.
  if (HoldsLease(journal)) IgnoreOutcome(client.ReleaseLease(ctx, journal.artifact_slug, ConditionOf(journal)));
  if (!localsync::CleanupPreparedControl(control).ok()) return EmptyPrepare(kRecoveryRequired);
  return std::nullopt;
}

}  // namespace mcpserver::publish
