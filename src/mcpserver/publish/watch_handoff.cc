// Taking over a deletion the watch engine parked: the watch engine never publishes a deletion
// itself, it leaves a journal of kind "watch" in phase "watch_deletion_pending" and sends the
// agent to prepare a publish, so that a person confirms the deletions on the publish card. The
// journal is consumed only while the local baseline still matches the service exactly; when
// the service cannot be asked now it stays for a later prepare.
#include "localsync/control.h"
#include "localsync/control_cleanup.h"
#include "localsync/errors.h"
#include "mcpserver/publish/coordinator.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/path_policy.h"

namespace mcpserver::publish {
namespace {

const platform::PathPolicy& Policy() { return platform::NativePolicy(); }

// The root made absolute, cleaned and with its links resolved, and its control directory.
base::Result<localsync::Control> ControlOfInput(const std::string& workspace_root) {
  if (workspace_root.empty() || !Policy().IsAbsolute(workspace_root)) return localsync::kErrControlUnavailable;
  ASSIGN_OR_RETURN(std::string resolved, platform::RealPath(Policy().Clean(workspace_root)));
  return localsync::ResolveControl(Policy().Clean(resolved));
}

base::Result<localsync::Journal> ReadJournal(const std::string& root) {
  ASSIGN_OR_RETURN(localsync::Control control, localsync::ExistingControl(root));
  return localsync::LoadJournal(control);
}

bool StateMatches(const localsync::State& state, const localsync::Journal& journal) {
  return state.server_origin == journal.server_origin && state.artifact_slug == journal.artifact_slug &&
         state.workspace_id == journal.workspace_id && state.device_id == journal.device_id &&
         state.baseline_revision == journal.base_revision;
}

}  // namespace

PublishCoordinator::Handoff PublishCoordinator::ConsumeWatchDeletionHandoff(const base::Context& ctx,
                                                                            const std::string& workspace_root,
                                                                            const std::string& word,
                                                                            const std::string& artifact_slug) {
  Handoff out;
  auto answer = [&out](Words words) -> Handoff {
    out.lock.reset();
    out.answer = EmptyPrepare(words);
    return std::move(out);
  };
  base::Result<localsync::Control> control = ControlOfInput(workspace_root);
  // Another account holds a name the folder's operations need beside it, or the folder's state (a
  // folder it bound): nothing is taken over, and it is answered for what it is before the folder is
  // read, even where the folder is not there.
  const std::string root = control.ok() ? control->root : Policy().IsAbsolute(workspace_root) ? workspace_root : "";
  if (PreparePublishOutput refused = RefuseForeignNames(root); !root.empty() && !refused.status.empty()) {
    out.lock.reset();
    out.answer = std::move(refused);
    return out;
  }
  if (!control.ok()) return answer(Words{"workspace_control_unavailable", "choose_safe_workspace"});
  base::Result<platform::FileInfo> present = platform::Lstat(control->path);
  if (!present.ok() && present.error().Is(platform::kNotExist)) return out;
  if (Stopped("watch_handoff_control_seen")) return answer(kServerUnavailable);
  base::Result<localsync::Journal> journal = ReadJournal(control->root);
  // Every other kind, and a journal that does not read, is the recovery's to judge under the
  // workspace lock: read without it, the journal may be another call's in the middle of being
  // written again or cleaned up, which that lock waits out.
  if (!journal.ok() || journal->kind != localsync::JournalKind::kWatch) return out;
  if (journal->server_origin != options_.server_url || journal->phase != localsync::JournalPhase::kWatchDeletionPending) {
    return answer(kRecoveryRequired);
  }
  if (word == "new" || (word == "existing" && artifact_slug != journal->artifact_slug)) {
    return answer(Words{"target_unavailable", "choose_new_or_existing"});
  }
  base::Result<uuid::UUID> device = options_.credentials->DeviceID(ctx);
  if (!device.ok() || device->String() != journal->device_id) return answer(kRecoveryRequired);

  auto lock = options_.locks->Acquire(options_.server_url, journal->workspace_id);
  if (!lock.ok()) {
    CommitPublishOutput failure = PublishLockFailure(lock.error());
    return answer(Words{failure.status, failure.next_action, failure.failure_code});
  }
  out.lock = std::move(lock).value();
  // Another call ended or moved on the parked deletion meanwhile: what is there now is the
  // recovery's to judge.
  base::Result<localsync::Journal> again = ReadJournal(control->root);
  if (!again.ok() || !(*again == *journal)) {
    out.lock.reset();
    return out;
  }

  // Removes the parked journal; `words` is the answer once it is gone.
  auto consume = [&](Words words) {
    return answer(localsync::CleanupPreparedControl(*control).ok() ? words : kRecoveryRequired);
  };
  base::Result<localsync::LocalBaseline> local = localsync::LoadBaseline(control->root);
  if (!local.ok()) return consume(Words{"local_state_invalid", "repair_local_state"});
  const Words pull_latest{"pull_required", "pull_latest"};
  if (!StateMatches(local->state, *journal)) return consume(pull_latest);

  Authenticated auth = AuthenticatedClient(ctx);
  if (!auth.failure.status.empty()) {
    const CommitPublishOutput& failure = auth.failure;
    return answer(Words{failure.status, failure.next_action, failure.failure_code});
  }
  base::Result<apiclient::ArtifactSummary> artifact = auth.client->GetArtifact(ctx, journal->artifact_slug);
  if (!artifact.ok()) return answer(PublishFailure(artifact.error()));
  if (!apiclient::AtLeast(artifact->permission, apiclient::Permission::kEditor)) {
    return answer(Words{"target_unavailable", "choose_new_or_existing"});
  }

  base::Result<uuid::UUID> workspace_id = uuid::ParseCanonical(journal->workspace_id);
  base::Result<apiclient::Workspace> workspace =
      workspace_id.ok() ? auth.client->GetWorkspace(ctx, journal->artifact_slug, *workspace_id)
                        : base::Result<apiclient::Workspace>(workspace_id.error());
  bool agrees = artifact->current_revision == journal->base_revision && workspace.ok() &&
                workspace->last_synced_revision == journal->base_revision;
  std::optional<base::Error> manifest_error;
  if (agrees) {
    base::Result<apiclient::RevisionManifest> base =
        auth.client->GetManifest(ctx, journal->artifact_slug, journal->base_revision);
    if (!base.ok()) manifest_error = base.error();
    agrees = base.ok() && base->manifest.hash() == local->manifest.hash() &&
             base->manifest.files() == local->manifest.files();
  }
  bool uncertain = manifest_error ? UncertainPublishError(*manifest_error)
                                  : !workspace.ok() && UncertainPublishError(workspace.error());
  if (uncertain) return answer(kServerUnavailable);
  if (!agrees) return consume(pull_latest);
  if (!localsync::CleanupPreparedControl(*control).ok()) return answer(kRecoveryRequired);
  return out;
}

}  // namespace mcpserver::publish
