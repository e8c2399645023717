// The commit of the prepared publish a person approved: the call must name exactly that prepare,
// the files must be exactly what the person saw, and an interrupted publish of the same root is
// finished first. Then the artifact is checked or created, the root registered when it has no
// workspace yet, and the remote half runs under the workspace lock. Before anything is sent, the
// files' status tells whether the folder may have changed since the prepare; only then is it read
// and hashed whole first, before and under the lock. Under the lock every file is read and hashed
// once more in any case, each as it is sent or beside the uploads, and a file that changed since
// is refused: that is what makes sure.
#include "localpublish/errors.h"
#include "localsync/change_set.h"
#include "localsync/control_cleanup.h"
#include "mcpserver/answer_words.h"
#include "mcpserver/publish/coordinator.h"
#include "unicode/unicode.h"

namespace mcpserver::publish {
namespace {

constexpr Words kConfirmationRequired{"confirmation_required", "prepare_publish"};

bool SameScan(const localpublish::Snapshot& a, const localpublish::Snapshot& b) {
  return a.identity == b.identity && a.manifest.hash() == b.manifest.hash() && a.ignored == b.ignored;
}

}  // namespace

CommitPublishOutput PublishCoordinator::Commit(const base::Context& ctx, const CommitPublishInput& input) {
  std::lock_guard lock(mu_);
  return CommitLocked(ctx, input);
}

CommitPublishOutput PublishCoordinator::CommitLocked(const base::Context& ctx, const CommitPublishInput& input) {
  if (!prepared_ || input.manifest_hash.empty() || input.manifest_hash != prepared_->snapshot.manifest.hash() ||
      input.target != prepared_->target || input.source_set_id != prepared_->source_set_id) {
    return CommitFailure(kConfirmationRequired);
  }
  std::string title(unicode::TrimSpace(input.title));
  if (input.target == "new" && title.empty()) title = std::string(unicode::TrimSpace(prepared_->default_title));
  if (input.target == "new" && title.empty()) return CommitFailure(Words{"title_required", "choose_artifact_title"});
  if (input.target != "new" && !title.empty()) return CommitFailure(kConfirmationRequired);
  if (!prepared_->source_set_id.empty()) {
    CommitPublishOutput refused = CheckSourceSet(ctx);
    if (!refused.status.empty()) return refused;
  }
  Authenticated auth = AuthenticatedClient(ctx);
  if (!auth.failure.status.empty()) return auth.failure;
  if (prepared_->attempt) return RetryPublishAttempt(ctx, *auth.client);

  if (!localpublish::Unchanged(prepared_->snapshot)) {
    // Something was touched since the prepare: read and hash the folder to tell an edit from a
    // save of the same bytes. Those contents go before the scan under the lock.
    base::Result<localpublish::Snapshot> rescanned = options_.scanner->ScanDigests(prepared_->snapshot.root);
    if (!rescanned.ok() || !SameScan(*rescanned, prepared_->snapshot)) return CommitFailure(kManifestChanged);
  }
  // A copy: the recovery may replace the prepared publish.
  const localpublish::Snapshot confirmed = prepared_->snapshot;
  Recovered recovered = RecoverPendingPublish(ctx, confirmed);
  if (recovered.handled) {
    // An earlier publish of other files was finished first: what the person confirmed here is
    // still to be prepared against its revision.
    if (recovered.output.status == "publish_recovered" &&
        recovered.output.manifest_hash != confirmed.manifest.hash()) {
      return CommitFailure(kConfirmationRequired);
    }
    return CommitRecoveryOutput(recovered.output);
  }
  // The edit lease the prepare took over must still be the root's, unchanged. An edit journal
  // written, replaced or ended since (an edit request taking the lease after this prepare, say)
  // makes what was confirmed stale: it is prepared again against the folder as it is now.
  if (recovered.edit_handover != prepared_->edit_journal) return CommitFailure(kConfirmationRequired);
  return CommitConfirmed(ctx, *auth.client, auth.installation, confirmed, title);
}

CommitPublishOutput PublishCoordinator::CheckSourceSet(const base::Context& ctx) {
  const PreparedPublish& prepared = *prepared_;
  localpublish::ManagedSourceSetBinding binding;
  if (prepared.task_app_source) {
    FileBinding active = ActiveTaskAppPublishBinding(ctx);
    if (!active.granted || active.binding.host != prepared.source_binding.host ||
        active.binding.workspace_identity != prepared.source_binding.workspace_identity) {
      return CommitFailure(Words{"workspace_authorization_required", "begin_workspace_authorization"});
    }
    binding = prepared.source_binding;
  } else {
    CommitPublishOutput readiness = ExactPublishReadiness(ctx);
    if (!readiness.status.empty()) return readiness;
    std::string identity = CurrentWorkspaceIdentity();
    if (!options_.host.has_value() || identity.empty()) {
      return CommitFailure(Words{"invalid_workspace", "choose_valid_workspace"});
    }
    binding = {std::string(credentialstore::ToString(*options_.host)), identity};
  }
  if (options_.managed == nullptr) return CommitFailure(kManifestChanged);
  base::Result<localpublish::ManagedSourceSet> set = options_.managed->Load(prepared.source_set_id, binding);
  if (!set.ok() || !SameRoot(set->root, prepared.snapshot.root) ||
      set->manifest.hash() != prepared.snapshot.manifest.hash()) {
    return CommitFailure(kManifestChanged);
  }
  return {};
}

CommitPublishOutput PublishCoordinator::CommitConfirmed(const base::Context& ctx, const apiclient::Client& client,
                                                        const credentialstore::Installation& installation,
                                                        const localpublish::Snapshot& confirmed,
                                                        const std::string& title) {
  PreparedPublish& prepared = *prepared_;
  if (prepared.target != "new") {
    base::Result<apiclient::ArtifactSummary> artifact = client.GetArtifact(ctx, prepared.artifact.public_slug);
    if (!artifact.ok()) return CommitFailure(PublishFailure(artifact.error()));
    if (artifact->current_revision != prepared.artifact.current_revision) {
      return CommitFailure(Words{"revision_conflict", "choose_new_or_existing"});
    }
  } else if (prepared.artifact.public_slug.empty()) {
    // Kept in the prepared publish, so a repeated commit never creates a second artifact.
    base::Result<apiclient::ArtifactSummary> created = client.CreateArtifact(ctx, title);
    if (!created.ok()) return CommitFailure(PublishFailure(created.error()));
    prepared.artifact = std::move(created).value();
  }
  base::Result<std::string> operation_id = NewOperationID();
  if (!operation_id.ok()) return CommitFailure(kServerUnavailable);

  localsync::Journal journal;
  journal.operation_id = *operation_id;
  journal.kind = localsync::JournalKind::kPublish;
  journal.server_origin = options_.server_url;
  journal.artifact_slug = prepared.artifact.public_slug;
  journal.device_id = installation.device_id.String();
  journal.idempotency_key = prepared.idempotency_key;
  journal.base_revision = prepared.artifact.current_revision;
  journal.manifest_hash = confirmed.manifest.hash();
  journal.deletion_hash = prepared.deletion_hash;

  std::unique_ptr<localsync::WorkspaceLock> lock;
  localsync::Control control;
  if (prepared.workspace_id.IsNil()) {
    // No workspace id, so no lock yet: the exclusive creation of the control directory keeps any
    // other operation out until the registration gives one.
    base::Result<localsync::Control> created = localsync::CreateControl(confirmed.root);
    if (!created.ok()) return PublishControlFailure(created.error(), confirmed.root);
    control = *created;
    journal.phase = localsync::JournalPhase::kWorkspaceRegistering;
    journal.durable_registration = true;
    if (!localsync::WriteJournal(control, journal).ok()) {
      IgnoreOutcome(localsync::CleanupPreparedControl(control));
      return CommitFailure(kRecoveryRequired);
    }
    if (Stopped("workspace_registering")) return CommitFailure(kServerUnavailableRecovery);
    base::Result<apiclient::Workspace> workspace = client.RegisterWorkspaceDurable(
        ctx, journal.artifact_slug, options_.device_name, prepared.idempotency_key,
        apiclient::WorkspaceRegistrationMode::kCreateOrReplay);
    if (!workspace.ok()) return CommitFailure(WithRecoveryHint(PublishFailure(workspace.error())));
    prepared.workspace_id = workspace->id;
    if (Stopped("workspace_registered")) return CommitFailure(kServerUnavailableRecovery);
    auto acquired = options_.locks->Acquire(options_.server_url, prepared.workspace_id.String());
    if (!acquired.ok()) return PublishLockFailure(acquired.error());
    lock = std::move(acquired).value();
  } else {
    auto acquired = options_.locks->Acquire(options_.server_url, prepared.workspace_id.String());
    if (!acquired.ok()) return PublishLockFailure(acquired.error());
    lock = std::move(acquired).value();
    if (prepared.edit_journal) {
      // The publish journal replaces the edit journal in its control directory and carries its
      // lease on; read again under the lock, it must still be the one the prepare took over.
      base::Result<localsync::Control> existing = localsync::ExistingControl(confirmed.root);
      base::Result<localsync::Journal> edit = existing.ok() ? localsync::LoadJournal(*existing)
                                                            : base::Result<localsync::Journal>(existing.error());
      if (!edit.ok() || *edit != *prepared.edit_journal) return CommitFailure(kConfirmationRequired);
      control = *existing;
      journal.lease_id = edit->lease_id;
      journal.lease_epoch = edit->lease_epoch;
    } else {
      base::Result<localsync::Control> created = localsync::CreateControl(confirmed.root);
      if (!created.ok()) return PublishControlFailure(created.error(), confirmed.root);
      control = *created;
    }
  }
  journal.workspace_id = prepared.workspace_id.String();
  journal.phase = localsync::JournalPhase::kPublishPrepared;
  if (!localsync::WriteJournal(control, journal).ok()) return CommitFailure(kRecoveryRequired);
  if (Stopped("publish_prepared")) return CommitFailure(kServerUnavailableRecovery);

  // What is uploaded must be what was confirmed, and every file must still hold it, as a scan
  // under the lock would tell. When the files' status says the folder may have changed since the
  // prepare, it is scanned again here and must give the same files; otherwise each file is read and
  // hashed once, beside the uploads: a file sent is checked as it is read, one the service has is
  // read just to be checked, and none is held.
  if (localpublish::Unchanged(confirmed)) {
    return ExecutePreparedPublish(ctx, client, confirmed, control, std::move(journal), installation.device_id.String(),
                                  localsync::UnsentFiles::kVerified);
  }
  base::Result<localpublish::Snapshot> fresh = options_.scanner->ScanDigests(confirmed.root);
  if (!fresh.ok() && fresh.error().Is(localpublish::kErrFileInUse)) return HeldFileFailure(control, journal);
  if (!fresh.ok() || !SameScan(*fresh, confirmed)) return CommitFailure(kManifestChanged);
  return ExecutePreparedPublish(ctx, client, *fresh, control, std::move(journal), installation.device_id.String(),
                                localsync::UnsentFiles::kTrusted);
}

}  // namespace mcpserver::publish
