// Recovery of an interrupted publish. Every prepare and every commit without an attempt to
// resend first looks for a publish journal beside the root it scanned, and brings it to an end
// before anything else: a journal from before the change-set request is continued (or, when the
// files changed, re-prepared for a person to confirm again, keeping its idempotency key), one
// from the request on is replayed with its key or finished locally, with the confirmed manifest
// kept beside it when the folder changed since. The journal is read under the workspace
// lock, only ever moves forward or is removed, and its lease is released whenever it is removed.
// The journal of an edit intent that is over is removed too: it holds neither a lease nor an
// operation; so is that of another account's pull stopped while registering its workspace.
#include <vector>

#include "localsync/change_set.h"
#include "localsync/control.h"
#include "localsync/control_cleanup.h"
#include "localsync/ended_edit.h"
#include "localsync/errors.h"
#include "localsync/journal_holder.h"
#include "localsync/journal_lock.h"
#include "localsync/unreadable_journal.h"
#include "mcpserver/pending_journal.h"
#include "mcpserver/publish/confirmed_manifest.h"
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

// Whether the control directory's path is there, without following a link.
base::Result<bool> ControlPresent(const localsync::Control& control) {
  base::Result<platform::FileInfo> present = platform::Lstat(control.path);
  if (present.ok()) return true;
  if (present.error().Is(platform::kNotExist)) return false;
  return present.error();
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
  // Another account holds a name the folder's operations need beside it: nothing is recovered.
  if (PreparePublishOutput refused = RefuseForeignNames(snapshot.root); !refused.status.empty()) {
    return Recovered{true, std::move(refused), std::nullopt};
  }
  base::Result<bool> present = ControlPresent(*resolved);
  if (!present.ok()) return handled(kRecoveryRequired);
  if (!*present) return Recovered{};
  if (localsync::JournalUnreadable(*resolved)) {
    // It names no publish to finish: it is set aside in a backup in the folder, with whatever the
    // directory held, and the prepare goes on from the folder as it is.
    crypto::RandomSource& random = options_.random != nullptr ? *options_.random : crypto::SystemRandom();
    base::Result<std::vector<std::string>> kept = localsync::LockAndSetAsideUnreadableJournal(
        *resolved, options_.server_url, *options_.locks, base::SystemClock(), random);
    if (!kept.ok() && kept.error().Is(localsync::kErrWorkspaceBusy)) {
      return Recovered{true, EmptyPrepareOf(PublishLockFailure(kept.error())), std::nullopt};
    }
    if (!kept.ok()) {
      if (!kept.error().Is(localsync::kErrControlUnavailable)) return handled(kRecoveryRequired);
      PreparePublishOutput refused = EmptyPrepare(Words{"workspace_control_unavailable", "choose_safe_workspace"});
      refused.cause = localsync::RefusalCause(kept.error(), *resolved);
      return Recovered{true, std::move(refused), std::nullopt};
    }
    if (!kept->empty()) return Recovered{};
    // Another call settled the directory meanwhile; it is looked at again under the lock.
  }
  // The journal is judged only under the workspace lock: another server may be finishing the same
  // operation, and a journal read before that lock can be gone, or moved on, once it is held.
  const std::string hint = localsync::GuardingWorkspace(*resolved, options_.server_url);
  auto acquired = localsync::LockNamedWorkspace(*options_.locks, options_.server_url, hint);
  if (!acquired.ok()) return Recovered{true, EmptyPrepareOf(PublishLockFailure(acquired.error())), std::nullopt};
  std::unique_ptr<localsync::WorkspaceLock> lock = std::move(acquired).value();
  if (lock != nullptr) {
    present = ControlPresent(*resolved);
    if (!present.ok()) return handled(kRecoveryRequired);
    if (!*present) return Recovered{};
  }
  base::Result<localsync::Control> control = localsync::ExistingControl(snapshot.root);
  base::Result<localsync::Journal> journal =
      control.ok() ? localsync::LoadJournal(*control) : base::Result<localsync::Journal>(control.error());
  if (!journal.ok()) return handled(kRecoveryRequired);
  // A journal this call may not go on with: another host's or service's (mcpserver/pending_journal.h).
  auto elsewhere = [&]() -> Recovered {
    Authenticated auth = AuthenticatedClient(ctx);
    if (!auth.failure.status.empty()) return Recovered{true, EmptyPrepareOf(auth.failure), std::nullopt};
    return handled(PendingJournalAnswer(*journal, options_.server_url, auth.installation));
  };
  if (journal->server_origin != options_.server_url) return elsewhere();
  if (journal->workspace_id != localsync::kNilUUID && journal->workspace_id != hint) {
    // The directory changed hands while it was looked at; the next call reads it again.
    return handled(Words{"workspace_busy", "retry_later"});
  }
  // A workspace still being registered has no lock yet; its exclusive control directory guards it.
  if (journal->workspace_id == localsync::kNilUUID) lock.reset();
  if (IsPublishEditHandover(*journal)) {
    Authenticated auth = AuthenticatedClient(ctx);
    if (!auth.failure.status.empty()) return Recovered{true, EmptyPrepareOf(auth.failure), std::nullopt};
    if (journal->device_id != auth.installation.device_id.String() ||
        journal->principal_user_id != auth.installation.user_id.String()) {
      return elsewhere();
    }
    return Recovered{false, {}, std::move(journal).value()};
  }
  // An edit intent that is over holds no lease and no operation: it does not keep a publish away.
  if (localsync::EndedEditJournal(*journal)) {
    // The removal takes the workspace lock itself and reads the journal again under it.
    lock.reset();
    base::Result<bool> ended = localsync::RemoveEndedEditJournal(*options_.locks, options_.server_url, snapshot.root);
    if (!ended.ok() && !ended.error().Is(localsync::kErrRecoveryRequired)) {
      return Recovered{true, EmptyPrepareOf(PublishLockFailure(ended.error())), std::nullopt};
    }
    if (ended.ok() && *ended) return Recovered{};
    return handled(kRecoveryRequired);
  }
  // Nor does another account's pull that stopped while registering its workspace: it touched
  // nothing, and only its own device could go on with it.
  if (journal->kind == localsync::JournalKind::kPull && journal->phase == JournalPhase::kWorkspaceRegistering) {
    Authenticated auth = AuthenticatedClient(ctx);
    if (!auth.failure.status.empty()) return Recovered{true, EmptyPrepareOf(auth.failure), std::nullopt};
    base::Result<bool> abandoned = localsync::RemoveAbandonedRegistration(*options_.locks, options_.server_url,
                                                                          snapshot.root, auth.installation);
    if (!abandoned.ok() && !abandoned.error().Is(localsync::kErrRecoveryRequired)) {
      return Recovered{true, EmptyPrepareOf(PublishLockFailure(abandoned.error())), std::nullopt};
    }
    if (abandoned.ok() && *abandoned) return Recovered{};
    return handled(kRecoveryRequired);
  }
  // Every other kind belongs to another operation; only recovery of that operation may touch it.
  if (journal->kind != localsync::JournalKind::kPublish) return elsewhere();
  Authenticated auth = AuthenticatedClient(ctx);
  if (!auth.failure.status.empty()) return Recovered{true, EmptyPrepareOf(auth.failure), std::nullopt};
  base::Result<uuid::UUID> device = options_.credentials->DeviceID(ctx);
  if (!device.ok()) return handled(kRecoveryRequired);
  if (device->String() != journal->device_id) return elsewhere();
  return Recovered{true, RecoverJournal(ctx, *auth.client, snapshot, *control, *journal, std::move(lock)),
                   std::nullopt};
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
                                                        const localsync::Journal& journal,
                                                        std::unique_ptr<localsync::WorkspaceLock> lock) {
  if (journal.phase == JournalPhase::kWorkspaceRegistering || journal.phase == JournalPhase::kPublishPrepared) {
    return RecoverPreparedPublish(ctx, client, snapshot, control, journal, std::move(lock));
  }
  if (journal.phase != JournalPhase::kPublishRequested && journal.phase != JournalPhase::kRemoteCommitted &&
      journal.phase != JournalPhase::kStateWritten) {
    return EmptyPrepare(kRecoveryRequired);
  }
  // The change set was requested for the confirmed manifest; every blob it names is on the
  // service. When the person has changed the folder since, it is the manifest kept beside the
  // journal; the change stays in the folder for the next prepare to offer. No file is read.
  localpublish::Snapshot published;
  published.root = snapshot.root;
  published.identity = snapshot.identity;
  published.ignored = snapshot.ignored;
  if (journal.manifest_hash == snapshot.manifest.hash()) {
    published.manifest = snapshot.manifest;
  } else {
    base::Result<content::Manifest> kept = LoadConfirmedManifest(control, journal.manifest_hash);
    if (!kept.ok()) return EmptyPrepare(kRecoveryRequired);
    published.manifest = std::move(kept).value();
  }

  PreparedPublish& prepared = prepared_.emplace();
  prepared.attempt = AttemptOf(journal, ConditionOf(journal), published, control, journal.device_id);
  prepared.snapshot = published;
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
    bool definite = !replayed.ok() && DefinitePublishFailure(replayed.error());
    if (definite) {
      // The refusal is of the change set sent again: the first sending may have made the revision.
      RefusedResend settled = SettleRefusedResend(ctx, client, prepared.attempt->input, published.manifest);
      if (settled.outcome == RefusedResend::Outcome::kMade) {
        replayed = settled.made;
      } else if (settled.outcome == RefusedResend::Outcome::kUnknown) {
        prepared_.reset();
        return EmptyPrepare(settled.unknown);
      }
    }
    if (!replayed.ok()) {
      if (definite) {
        // A lease not released expires on the service; a directory not removed is found again.
        GiveBackLease(ctx, client, journal.artifact_slug, prepared.attempt->condition);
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
    result.file_count = published.manifest.file_count();
    result.total_bytes = published.manifest.total_bytes();
  }
  return RecoveredPublishOutput(published, FinishPublished(ctx, client, result));
}

PreparePublishOutput PublishCoordinator::RecoverPreparedPublish(const base::Context& ctx,
                                                                const apiclient::Client& client,
                                                                const localpublish::Snapshot& snapshot,
                                                                const localsync::Control& control,
                                                                localsync::Journal journal,
                                                                std::unique_ptr<localsync::WorkspaceLock> lock) {
  bool registering = journal.phase == JournalPhase::kWorkspaceRegistering;
  if (registering) {
    auto mode = journal.durable_registration ? apiclient::WorkspaceRegistrationMode::kCreateOrReplay
                                             : apiclient::WorkspaceRegistrationMode::kReplayOnly;
    base::Result<apiclient::Workspace> workspace = client.RegisterWorkspaceDurable(
        ctx, journal.artifact_slug, options_.device_name, journal.idempotency_key, mode);
    if (!workspace.ok()) return EmptyPrepare(WithRecoveryHint(PublishFailure(workspace.error())));
    journal.workspace_id = workspace->id.String();
  }
  if (lock == nullptr) {
    auto acquired = options_.locks->Acquire(options_.server_url, journal.workspace_id);
    if (!acquired.ok()) return EmptyPrepareOf(PublishLockFailure(acquired.error()));
    lock = std::move(acquired).value();
  }
  if (registering) {
    journal.phase = JournalPhase::kPublishPrepared;
    if (!localsync::WriteJournal(control, journal).ok()) return EmptyPrepare(kRecoveryRequired);
    if (Stopped("publish_prepared")) return EmptyPrepare(kServerUnavailableRecovery);
  }
  base::Result<localpublish::Snapshot> fresh = options_.scanner->ScanDigests(snapshot.root);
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
    prepared.target = "bound";
    prepared.artifact = *artifact;
    prepared.workspace_id = workspace_id;
    prepared.deletion_hash = journal.deletion_hash;
    prepared.idempotency_key = journal.idempotency_key;
    std::string device_id = journal.device_id;
    CommitPublishOutput committed = ExecutePreparedPublish(ctx, client, *fresh, control, std::move(journal), device_id,
                                                           localsync::UnsentFiles::kTrusted);
    return RecoveredPublishOutput(*fresh, committed);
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
  if (HoldsLease(journal)) GiveBackLease(ctx, client, journal.artifact_slug, ConditionOf(journal));
  if (!localsync::CleanupPreparedControl(control).ok()) return EmptyPrepare(kRecoveryRequired);
  return std::nullopt;
}

}  // namespace mcpserver::publish
