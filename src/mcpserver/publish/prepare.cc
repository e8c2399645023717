// The prepare of a workspace folder: which artifact the folder becomes a new revision of, that
// the workspace, the device and the service agree where that artifact stands, the scan, and the
// paths of the base revision the new one would no longer hold. Nothing is sent that changes the
// service; the only writes are the recovery's, the watch handoff's, a legacy binding's migration
// and the removal of what a finished operation left under its completed name.
#include <set>

#include "localsync/control.h"
#include "localsync/control_cleanup.h"
#include "localsync/errors.h"
#include "localsync/pull_api_client.h"
#include "mcpserver/publish/coordinator.h"
#include "mcpserver/publish/shapes.h"

namespace mcpserver::publish {
namespace {

// Decides whether a folder may be published and into which artifact, and keeps the accepted plan
// in prepared_ for the commit. PrepareLocked checks the arguments and the login, consumes a watch
// handoff, scans, and runs the recovery, in that order. PrepareScanned then picks a branch from
// the target word and from whether the folder has a baseline. The branches compare local state
// with the service and meet in FinishPrepare, which alone in this code fills prepared_. A branch
// that refuses returns its words before that point.
constexpr Words kInvalidTarget{"invalid_target", "choose_new_or_existing"};
constexpr Words kTargetUnavailable{"target_unavailable", "choose_new_or_existing"};
// Unlike the service table's row for the same code, this sends the person to pull, because here
// the local baseline and the service disagree.
constexpr Words kRevisionConflict{"revision_conflict", "pull_artifact"};
constexpr Words kBindingInvalid{"binding_invalid", "repair_local_binding"};

bool KnownTargetWord(const std::string& word) { return word == "auto" || word == "new" || word == "existing"; }

// Asked before any revision is compared, so someone without edit rights gets "target_unavailable"
// and not a conflict.
bool CanEdit(const apiclient::ArtifactSummary& artifact) {
  return apiclient::AtLeast(artifact.permission, apiclient::Permission::kEditor);
}

// Local causes are matched first. The rest goes to PublishFailure, so a service refusal during the
// migration keeps its usual words.
Words MigrationFailure(const base::Error& error) {
  if (error.Is(localsync::kErrWorkspaceBusy)) return Words{"workspace_busy", "retry_later"};
  if (error.Is(localsync::kErrBindingTargetUnavailable)) return kTargetUnavailable;
  if (error.Is(localsync::kErrBindingInvalid) || error.Is(localsync::kErrStateInvalid)) return kBindingInvalid;
  return PublishFailure(error);
}

}  // namespace

// Holds mu_ through the scan and the service requests. PrepareLocked does not take it, so its
// caller must already hold it.
PreparePublishOutput PublishCoordinator::Prepare(const base::Context& ctx, const std::string& workspace_root,
                                                 const std::string& target, const std::string& artifact_slug) {
  std::lock_guard lock(mu_);
  return PrepareLocked(ctx, workspace_root, target, artifact_slug);
}

PreparePublishOutput PublishCoordinator::PrepareLocked(const base::Context& ctx, const std::string& workspace_root,
                                                       const std::string& target, const std::string& artifact_slug) {
  // Whatever this call answers, an earlier prepare can no longer be committed.
  prepared_.reset();
  task_source_set_id_.clear();
  const std::string word = target.empty() ? "auto" : target;
  // A slug must be given exactly when the word is "existing": "auto" with a slug is refused, and
  // so is "existing" without one.
  if (!KnownTargetWord(word) || (!artifact_slug.empty()) != (word == "existing")) return EmptyPrepare(kInvalidTarget);
  Authenticated auth = AuthenticatedClient(ctx);
  // An empty status means the login succeeded. Only the failure is used here, so a missing login
  // is answered before the scan; the branches ask for their own client.
  if (!auth.failure.status.empty()) return EmptyPrepareOf(auth.failure);
  // A parked deletion's lock is held until this call returns.
  Handoff handoff = ConsumeWatchDeletionHandoff(ctx, workspace_root, word, artifact_slug);
  if (handoff.answer) return std::move(*handoff.answer);
  base::Result<localpublish::Snapshot> scanned = options_.scanner->ScanDigests(workspace_root);
  if (!scanned.ok()) return ScanFailure(scanned.error());
  // Runs before PrepareScanned loads the baseline, so that the branches see the workspace's state
  // as the recovery left it.
  Recovered recovered = RecoverPendingPublish(ctx, *scanned);
  // A handled recovery is the whole answer, and no new publish is prepared in this call.
  if (recovered.handled) return std::move(recovered.output);
  // Moves the snapshot out, which is possible only now that the recovery has read it.
  PreparePublishOutput out = PrepareScanned(ctx, word, artifact_slug, std::move(scanned).value());
  // A handover does not cut the prepare short: the ordinary answer is worked out first and then
  // passed on, whether it succeeded or not.
  if (recovered.edit_handover) return TakeOverEditJournal(std::move(out), *recovered.edit_handover);
  return out;
}

PreparePublishOutput PublishCoordinator::PrepareScanned(const base::Context& ctx, const std::string& word,
                                                        const std::string& artifact_slug,
                                                        localpublish::Snapshot snapshot) {
  // Only kErrStateMissing counts as unbound. Any other load error, or a baseline written for
  // another server, is refused whatever the target word, even "new".
  base::Result<localsync::LocalBaseline> local = localsync::LoadBaseline(snapshot.root);
  bool bound = local.ok();
  if ((!bound && !local.error().Is(localsync::kErrStateMissing)) ||
      (bound && local->state.server_origin != options_.server_url)) {
    return Summary(snapshot, Words{"local_state_invalid", "repair_local_state"});
  }
  // Ignores any baseline the folder has. The default artifact, nil workspace id and empty base
  // manifest mean that no path can count as deleted.
  if (word == "new") return FinishPrepare("new", std::move(snapshot), {}, uuid::UUID(), content::Manifest());
  if (word == "auto") {
    if (!bound) return PrepareUnboundAuto(ctx, std::move(snapshot));
    std::string slug = local->state.artifact_slug;
    // Takes the same path as "existing" below; only the target status reported to the person
    // differs.
    return PrepareFromLocalState(ctx, "bound", slug, std::move(snapshot), *local);
  }
  if (!bound) return PrepareUnboundExisting(ctx, artifact_slug, std::move(snapshot));
  // A bound folder can name only its own artifact, because its baseline says nothing about another
  // one's revisions.
  if (artifact_slug != local->state.artifact_slug) return Summary(snapshot, kTargetUnavailable);
  return PrepareFromLocalState(ctx, "existing", artifact_slug, std::move(snapshot), *local);
}

PreparePublishOutput PublishCoordinator::PrepareUnboundAuto(const base::Context& ctx, localpublish::Snapshot snapshot) {
  if (options_.bindings == nullptr) return Summary(snapshot, kBindingInvalid);
  // Looked up by the folder identity the scan found, not by its path.
  base::Result<localsync::Binding> binding = options_.bindings->Load(ctx, snapshot.identity);
  if (!binding.ok()) {
    bool missing = binding.error().Is(localsync::kErrBindingMissing);
    // A folder with no binding needs a choice from the person, while one that cannot be loaded
    // needs repair.
    return Summary(snapshot, missing ? Words{"target_choice_required", "choose_new_or_existing"} : kBindingInvalid);
  }
  Authenticated auth = AuthenticatedClient(ctx);
  if (!auth.failure.status.empty()) return Summary(snapshot, auth.failure);
  base::Result<uuid::UUID> device = options_.credentials->DeviceID(ctx);
  // A nil device id is treated like a failed read, since the migration is handed this id.
  if (!device.ok() || device->IsNil()) return Summary(snapshot, kLogin);
  std::shared_ptr<localsync::PullAPI> api = localsync::NewClientPullAPI(*auth.client);
  // Holds plain pointers to the API object and the locks, so api must stay alive until the
  // migration returns.
  localsync::BindingMigrationOptions migration{options_.server_url, snapshot.root, snapshot.identity,
                                               device->String(),    *binding,      api.get(),
                                               &*options_.locks};
  base::Result<localsync::LocalBaseline> migrated = localsync::MigrateM2Binding(ctx, migration);
  if (!migrated.ok()) return Summary(snapshot, MigrationFailure(migrated.error()));
  // The migration wrote the workspace's state directory, which the scan lists.
  base::Result<localpublish::Snapshot> rescanned = options_.scanner->ScanDigests(snapshot.root);
  if (!rescanned.ok()) return ScanFailure(rescanned.error());
  // Passes on the new scan, not the one this method was given, together with the baseline the
  // migration returned.
  return PrepareFromLocalState(ctx, "bound", binding->artifact_slug, std::move(rescanned).value(), *migrated);
}

PreparePublishOutput PublishCoordinator::PrepareUnboundExisting(const base::Context& ctx,
                                                                const std::string& artifact_slug,
                                                                localpublish::Snapshot snapshot) {
  Authenticated auth = AuthenticatedClient(ctx);
  if (!auth.failure.status.empty()) return Summary(snapshot, auth.failure);
  base::Result<apiclient::ArtifactSummary> artifact = auth.client->GetArtifact(ctx, artifact_slug);
  if (!artifact.ok()) return Summary(snapshot, PublishFailure(artifact.error()));
  if (!CanEdit(*artifact)) return Summary(snapshot, kTargetUnavailable);
  // An artifact that already has revisions is published into only from a workspace bound to it.
  if (artifact->current_revision > 0) return Summary(snapshot, Words{"pull_required", "pull_artifact"});
  // At revision 0 ReadBase returns an empty manifest without a request, so a first publish lists
  // no deletions.
  BaseRead base = ReadBase(ctx, *auth.client, *artifact);
  if (!base.manifest) return Summary(snapshot, base.failure);
  // The nil id records that this folder has no workspace for the artifact in its local state.
  return FinishPrepare("existing", std::move(snapshot), *artifact, uuid::UUID(), *base.manifest);
}

PreparePublishOutput PublishCoordinator::PrepareFromLocalState(const base::Context& ctx,
                                                               const std::string& target_status,
                                                               const std::string& artifact_slug,
                                                               localpublish::Snapshot snapshot,
                                                               const localsync::LocalBaseline& local) {
  base::Result<uuid::UUID> device = options_.credentials->DeviceID(ctx);
  // The stored state belongs to the device that wrote it. Under another device id, or when the id
  // cannot be read, the person has to pull instead.
  if (!device.ok() || device->String() != local.state.device_id) {
    return Summary(snapshot, Words{"target_unavailable", "pull_artifact"});
  }
  // What a finished operation could not remove, a file in it being held elsewhere, goes once
  // nothing holds it; while something still does, or another call holds the workspace, it waits
  // for a later call.
  if (base::Result<localsync::Control> control = localsync::ResolveControl(snapshot.root); control.ok()) {
    base::ConsumeError(localsync::CleanupCompletedResidueLocked(*options_.locks, options_.server_url,
                                                                local.state.workspace_id, *control));
  }
  Authenticated auth = AuthenticatedClient(ctx);
  if (!auth.failure.status.empty()) return Summary(snapshot, auth.failure);
  base::Result<apiclient::ArtifactSummary> artifact = auth.client->GetArtifact(ctx, artifact_slug);
  if (!artifact.ok()) return Summary(snapshot, PublishFailure(artifact.error()));
  if (!CanEdit(*artifact)) return Summary(snapshot, kTargetUnavailable);
  // With a baseline at 4 and the artifact at 5, publishing would build on a revision this folder
  // has never seen.
  if (artifact->current_revision != local.state.baseline_revision) return Summary(snapshot, kRevisionConflict);
  base::Result<uuid::UUID> workspace_id = uuid::ParseCanonical(local.state.workspace_id);
  // A malformed stored id sends no request. Its error is carried into the same result, so both
  // failures leave by one return and workspace_id is known to be valid afterwards.
  base::Result<apiclient::Workspace> workspace =
      workspace_id.ok() ? auth.client->GetWorkspace(ctx, artifact_slug, *workspace_id)
                        : base::Result<apiclient::Workspace>(workspace_id.error());
  if (!workspace.ok()) return Summary(snapshot, PublishFailure(workspace.error()));
  // The service's own record of this workspace must agree as well: baseline 7 and artifact 7 with
  // a last sync at 6 is still a conflict.
  if (workspace->last_synced_revision != artifact->current_revision) return Summary(snapshot, kRevisionConflict);
  // The local manifest can serve as the base without being fetched, because all three revision
  // numbers were just found equal.
  return FinishPrepare(target_status, std::move(snapshot), *artifact, *workspace_id, local.manifest);
}

PreparePublishOutput PublishCoordinator::FinishPrepare(const std::string& target_status,
                                                       localpublish::Snapshot snapshot,
                                                       const apiclient::ArtifactSummary& artifact,
                                                       const uuid::UUID& workspace_id,
                                                       const content::Manifest& base_manifest) {
  // With a base of a, b, c and a scan of a, c, d, only b is a deletion; the new d is not listed. A
  // renamed file therefore shows up as the deletion of its old path.
  std::set<std::string> scanned;
  for (const content::File& file : snapshot.manifest.files()) scanned.insert(file.path);
  std::vector<std::string> deletions;
  for (const content::File& file : base_manifest.files()) {
    if (!scanned.contains(file.path)) deletions.push_back(file.path);
  }
  // Fixes one order for both the hash and the list shown, whatever order the base manifest had.
  std::sort(deletions.begin(), deletions.end());
  // Stays empty when nothing is deleted, and DeletionHash is then not called.
  std::string deletion_hash;
  if (!deletions.empty()) {
    base::Result<content::DeletionDigest> digest = content::DeletionHash(deletions);
    if (!digest.ok()) return Summary(snapshot, kServerUnavailable);
    deletion_hash = digest->hash;
  }
  // Made before prepared_ is filled, so a failure here leaves nothing to commit. The key belongs
  // to the prepare, so running the same commit again uses it again.
  base::Result<std::string> key = NewIdempotencyKey();
  if (!key.ok()) return Summary(snapshot, kServerUnavailable);

  // Must read the snapshot before it is moved into prepared_ below.
  PreparePublishOutput out = Summary(snapshot, Words{"prepared", "confirm_publish"});
  if (!deletions.empty()) out.deletions = deletions;
  out.deletion_hash = deletion_hash;
  out.target = TargetOf(target_status, artifact);

  // All failing returns are above this line, so a filled record goes with a "prepared" answer.
  // Fields not set below, such as the attempt, start at their defaults.
  PreparedPublish& prepared = prepared_.emplace();
  // The scan kept no file's bytes: the person may take their time to confirm, and the commit
  // reads the files again anyway.
  prepared.snapshot = std::move(snapshot);
  prepared.target = target_status;
  prepared.artifact = artifact;
  prepared.workspace_id = workspace_id;
  prepared.base_manifest = base_manifest;
  // The answer took its own copy of the list above, so this one can be moved.
  prepared.deletions = std::move(deletions);
  prepared.deletion_hash = std::move(deletion_hash);
  prepared.idempotency_key = std::move(key).value();
  return out;
}

PublishCoordinator::BaseRead PublishCoordinator::ReadBase(const base::Context& ctx, const apiclient::Client& client,
                                                         const apiclient::ArtifactSummary& artifact) const {
  // Revision 0 has no manifest to ask for. The empty one returned here is a success, unlike the
  // missing one below.
  if (artifact.current_revision == 0) return BaseRead{content::Manifest(), {}};
  base::Result<apiclient::RevisionManifest> base =
      client.GetManifest(ctx, artifact.public_slug, artifact.current_revision);
  // Callers test whether a manifest is present, and read the failure words only when it is not.
  if (!base.ok()) return BaseRead{std::nullopt, PublishFailure(base.error())};
  return BaseRead{std::move(base).value().manifest, {}};
}

}  // namespace mcpserver::publish
