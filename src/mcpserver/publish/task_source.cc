// The task submission's narrow entries: the prepare of the staged source set of a task output,
// published into the artifact the submission already chose, at the revision it expects (the
// submission has its own confirmation and retries, so every surprise is a terminal refusal rather
// than a choice), and the recovery of a bound folder's interrupted publish before its submission
// reads the folder's state.
#include "mcpserver/publish/coordinator.h"
#include "mcpserver/publish/shapes.h"

namespace mcpserver::publish {

PreparePublishOutput PublishCoordinator::PrepareTaskSource(const base::Context& ctx,
                                                           const localpublish::ManagedSourceSet& set,
                                                           const apiclient::ArtifactSummary& expected,
                                                           const localpublish::ManagedSourceSetBinding& binding,
                                                           bool task_app_source) {
  std::lock_guard lock(mu_);
  prepared_.reset();
  if (!task_app_source) {
    CommitPublishOutput readiness = ExactPublishReadiness(ctx);
    if (!readiness.status.empty()) return EmptyPrepareOf(readiness);
  }
  Authenticated auth = AuthenticatedClient(ctx);
  if (!auth.failure.status.empty()) return EmptyPrepareOf(auth.failure);
  base::Result<localpublish::Snapshot> snapshot = options_.scanner->ScanDigests(set.root);
  if (!snapshot.ok() || snapshot->manifest.hash() != set.manifest.hash()) {
    return EmptyPrepare(Words{"manifest_changed", "stop_terminal"});
  }
  task_source_set_id_ = set.source_set_id;
  Recovered recovered = RecoverPendingPublish(ctx, *snapshot);
  if (recovered.handled) return std::move(recovered.output);
  if (recovered.edit_handover) return EmptyPrepare(kRecoveryRequired);
  base::Result<apiclient::ArtifactSummary> artifact = auth.client->GetArtifact(ctx, expected.public_slug);
  if (!artifact.ok()) return EmptyPrepare(PublishFailure(artifact.error()));
  if (artifact->public_slug != expected.public_slug || artifact->current_revision != expected.current_revision ||
      !apiclient::AtLeast(artifact->permission, apiclient::Permission::kEditor)) {
    return EmptyPrepare(Words{"revision_conflict", "stop_terminal"});
  }
  BaseRead base = ReadBase(ctx, *auth.client, *artifact);
  if (!base.manifest) return EmptyPrepare(base.failure);
  PreparePublishOutput out = FinishPrepare("existing", std::move(snapshot).value(), *artifact, uuid::UUID(), *base.manifest);
  if (prepared_) {
    prepared_->source_set_id = set.source_set_id;
    prepared_->default_title = set.default_title;
    prepared_->task_scoped = true;
    prepared_->source_binding = binding;
    prepared_->task_app_source = task_app_source;
  }
  return out;
}

std::optional<PreparePublishOutput> PublishCoordinator::RecoverFolder(const base::Context& ctx,
                                                                     const std::string& workspace_root) {
  std::lock_guard lock(mu_);
  prepared_.reset();
  task_source_set_id_.clear();
  base::Result<localpublish::Snapshot> snapshot = options_.scanner->ScanDigests(workspace_root);
  if (!snapshot.ok()) return ScanFailure(snapshot.error());
  Recovered recovered = RecoverPendingPublish(ctx, *snapshot);
  // A publish the recovery prepared again is for the folder's own prepare to offer.
  prepared_.reset();
  if (recovered.handled) return std::move(recovered.output);
  return std::nullopt;
}

}  // namespace mcpserver::publish
