// The commit of a confirmed submission: it drives the operation record forward from the stage on
// disk (create the artifact, publish the set, attach the output, take the edit lease, submit,
// release the lease, then the optional summary comment), writing the record after every remote
// step. A failure that may pass leaves the record where it is for the next commit; any other
// makes the operation terminal. Nothing is undone.
#include <algorithm>

#include "localpublish/errors.h"
#include "localsync/errors.h"
#include "localsync/state.h"
#include "mcpserver/submit/coordinator.h"
#include "mcpserver/submit/locks.h"
#include "mcpserver/submit/summary_text.h"
#include "platform/fs.h"

namespace mcpserver::submit {
namespace {

constexpr std::int64_t kCommitContextLimit = 100;

bool EarlyStage(std::string_view s) {
  return s == stage::kSourcePrepared || s == stage::kOperationConfirmed || s == stage::kArtifactResolved;
}

std::optional<task::TaskOutputResource> SelectCommitOutput(const std::vector<task::TaskOutputResource>& active,
                                                     std::string_view slug) {
  if (slug.empty() && active.size() == 1) return active.front();
  for (const task::TaskOutputResource& output : active) {
    if (!slug.empty() && output.artifact_slug == slug) return output;
  }
  return std::nullopt;
}

CommitSubmitOutput Retry(std::string_view status, std::string_view stage) {
  return CommitFailure(status, stage, "retry_commit_task_submit");
}

CommitSubmitOutput WriteFailed(std::string_view stage) { return CommitFailure("recovery_required", stage, "stop_terminal"); }

// Whether a publish failure may pass: the service's answer is unknown, the local state must be put
// right first, the workspace or the artifact's lease is held by someone else for a while, or the
// readiness of the workspace could not be checked just now.
bool PassingPublishStatus(std::string_view word) {
  return word.empty() || RetryStatus(word) || word == "local_state_recovery_required" || word == "lease_unavailable" ||
         word == "workspace_busy" || word == "workspace_authorization_unavailable" ||
         word == "credential_store_unavailable";
}

}  // namespace

CommitSubmitOutput SubmitCoordinator::Commit(const base::Context& ctx, const CommitTaskOperationInput& in) {
  base::CallLock guard(mu_, ctx);
  if (!guard.held()) return CommitFailure("workspace_busy", "prepare", "retry_commit_task_submit");
  if (options_.publish != nullptr && submit_ && submit_->workspace) return CommitRoot(ctx, in);
  if (options_.publish == nullptr || !submit_ || !TaskConfirmationMatches(submit_->hash, in.confirmation_hash)) {
    return CommitFailure("prepare_required", "prepare", "prepare_task_submit");
  }
  base::Result<std::unique_ptr<localsync::WorkspaceLock>> lock =
      AcquireSubmitLock(ctx, options_.publish->locks(), options_.clock != nullptr ? *options_.clock : base::SystemClock(),
                        options_.server_url, OperationLockID(in.confirmation_hash), kOperationLockWait);
  if (!lock.ok()) return CommitFailure("workspace_busy", "prepare", "retry_commit_task_submit");
  return CommitLocked(ctx, in);
}

CommitSubmitOutput SubmitCoordinator::CommitLocked(const base::Context& ctx, const CommitTaskOperationInput& in) {
  base::Result<std::string> path = OperationPath(submit_->root, in.confirmation_hash);
  base::Result<SubmitOperation> read = path.ok() ? ReadOperation(*path) : base::Result<SubmitOperation>(path.error());
  if (!read.ok() && path.ok() && UnreadableOperation(read.error())) read = ReadOperation(*path);
  if (!read.ok() && path.ok() && UnreadableOperation(read.error())) read = Rerecord(*path);
  // Records of every version are compared on the service origin: a record of another service
  // never drives requests to this one.
  if (!read.ok() || read->fingerprint != submit_->operation.fingerprint || read->server_origin != options_.server_url) {
    return CommitFailure("recovery_required", "prepare", "stop_terminal");
  }
  submit_->operation = std::move(read).value();
  submit_->recorded = submit_->operation;
  SubmitOperation& op = submit_->operation;

  std::string mode = in.comment_mode;
  if (op.legacy && mode.empty()) mode = std::string(kSubmitOnly);
  if (mode != kSubmitOnly && (op.legacy || mode != kSubmitWithAISummary)) {
    return CommitFailure("invalid_request", "prepare", "stop_terminal");
  }
  if (!op.legacy && op.idempotency_key.empty() && op.host == "dudorazed" &&
      in.idempotency_key != IdempotencyKeyFor(op.confirmation_hash)) {
    return ConflictOutput(op, "idempotency_mismatch");
  }
  if (!op.comment_mode.empty() && mode != op.comment_mode) return ChoiceMismatchOutput(op);
  if (!op.idempotency_key.empty() && in.idempotency_key != op.idempotency_key) {
    return ConflictOutput(op, "idempotency_mismatch");
  }
  if (!op.live()) return TerminalOutput(op);
  const std::vector<std::string> key{in.idempotency_key};
  if (SummaryContainsInternalIdentity(op.work_summary, op.conclusion, key)) {
    return CommitFailure("invalid_request", "prepare", "stop_terminal");
  }
  if (op.host == "codex") {
    std::string current = options_.publish->WorkspaceIdentity();
    if (current.empty() || current != op.workspace_identity) {
      if (PostSubmit(op)) return CommentFailure(false);
      return Terminal(ctx, nullptr, "workspace_authorization_revoked", "prepare");
    }
  }
  if (!PostSubmit(op)) {
    const timestamp::Timestamp now = Now();
    if (op.expires_at < now ||
        (op.stage == stage::kSourcePrepared && op.idempotency_key.empty() && op.confirmation_expires_at < now)) {
      return Terminal(ctx, nullptr, "confirmation_expired", "prepare");
    }
  }
  if (in.resume_after_retry_limit) {
    if (op.idempotency_key.empty() || !op.retry_limit_reached) {
      return CommitFailure("invalid_request", "prepare", "stop_for_fresh_user_intent");
    }
    op.automatic_retry_count = 0;
    op.retry_limit_reached = false;
    op.lease_wait_recorded = false;
  } else if (op.retry_limit_reached) {
    return RetryOutput(op, 0, "retry_submit_later");
  }
  if (op.idempotency_key.empty()) {
    if (op.host == "codex") return CommitFailure("first_attempt_dispatch_required", "prepare", "continue_in_card");
    SubmitOperation confirmed = op;
    confirmed.idempotency_key = in.idempotency_key;
    if (!confirmed.legacy) confirmed.comment_mode = mode;
    confirmed.stage = std::string(stage::kOperationConfirmed);
    if (!WriteRecord(submit_->root, confirmed).ok()) return WriteFailed("prepare");
    op = confirmed;
    if (Stopped(op.stage)) return Retry("server_unavailable", "prepare");
  }

  Authenticated auth = AuthenticatedClient(ctx);
  if (!auth.client || !SameTaskInstallation(BindTaskInstallation(auth.installation), submit_->installation)) {
    // A credential store that cannot be read now may be readable on the next call.
    const bool store_hiccup = auth.status == "credential_store_unavailable";
    if (PostSubmit(op)) return CommentFailure(store_hiccup);
    if (store_hiccup) {
      // Resumed by the same commit once the store can be read; a failure code says whether a person
      // must act first.
      CommitSubmitOutput retry = Retry("credential_store_unavailable", "prepare");
      retry.failure_code = std::string(auth.failure.store_failure_code());
      return retry;
    }
    return Terminal(ctx, nullptr, "workspace_authorization_revoked", "prepare");
  }
  const apiclient::Client& client = *auth.client;
  Binding binding = OperationBinding(ctx, client, auth.installation, op);
  if (!binding.bound) {
    const bool passing = !binding.passing.empty();
    if (PostSubmit(op)) return CommentFailure(passing);
    if (passing) return Retry(binding.passing, "prepare");
    return Terminal(ctx, &client, "workspace_authorization_revoked", "prepare");
  }
  if (PostSubmit(op)) return SummaryComment(ctx, client);

  localpublish::ManagedFileStager* stager = Stager();
  base::Result<localpublish::ManagedSourceSet> set =
      stager != nullptr ? stager->Load(op.source_set_id, binding.binding)
                        : base::Result<localpublish::ManagedSourceSet>(localpublish::kErrManagedSetMissing);
  if (!set.ok() || set->manifest.hash() != op.source_manifest_hash || set->entry_path != op.entry_path) {
    return Terminal(ctx, &client, "source_set_changed", "prepare");
  }
  std::optional<task::TaskOutputResource> current;
  if (op.stage != stage::kSubmissionPending) {
    Revalidated fit = Revalidate(ctx, client, op);
    if (RetryStatus(fit.status) || fit.status == "workspace_busy") return Retry(fit.status, "prepare");
    if (!fit.status.empty()) return Terminal(ctx, &client, fit.status, "prepare");
    if (fit.confirmed_files) Adopt(*fit.confirmed_files);
    submit_->observed_task = fit.task;
    if (fit.current) submit_->observed_output = fit.current;
    current = std::move(fit.current);
  }
  return RunStages(ctx, client, in, binding, *set, std::move(current));
}

// A confirmed operation whose record went (or was damaged) after this process last wrote it may
// have reached the service under its key: it goes on from the record this process holds, written
// again (a damaged file set aside first), and the service settles every step it already took
// under the same key. An operation nobody confirmed yet has sent nothing and is not taken back.
base::Result<SubmitOperation> SubmitCoordinator::Rerecord(const std::string& path) {
  const SubmitOperation& held = submit_->recorded;
  if (held.idempotency_key.empty() || held.confirmation_hash != submit_->hash || !held.live() ||
      held.fingerprint != submit_->operation.fingerprint) {
    return kErrInvalidOperationFile;
  }
  if (platform::Lstat(path).ok()) RETURN_IF_ERROR(SetAsideOperation(submit_->root, held.confirmation_hash));
  RETURN_IF_ERROR(WriteRecord(submit_->root, held));
  return ReadOperation(path);
}

CommitSubmitOutput SubmitCoordinator::RunStages(const base::Context& ctx, const apiclient::Client& client,
                                                const CommitTaskOperationInput& in, const Binding& binding,
                                                const localpublish::ManagedSourceSet& set,
                                                std::optional<task::TaskOutputResource> current) {
  SubmitOperation& op = submit_->operation;
  // A submission request an earlier commit may have sent.
  const bool submission_sent_before = op.stage == stage::kSubmissionPending;
  // Writes the next state of the record; on failure the record in memory stays as on disk.
  auto advance = [&](SubmitOperation next) -> bool {
    if (!WriteRecord(submit_->root, next).ok()) return false;
    op = std::move(next);
    return true;
  };

  if (op.stage == stage::kOperationConfirmed) {
    SubmitOperation next = op;
    if (op.action == "new") {
      apiclient::TaskScopedArtifactCreateInput create{op.title, op.task_public_id, op.idempotency_key};
      base::Result<apiclient::ArtifactSummary> created = client.CreateArtifactForTask(ctx, create);
      if (!created.ok()) {
        std::string word = MutationStatus(created.error(), "create");
        if (UncertainError(created.error())) return Retry(word, "artifact_resolved");
        if (word == "existing_output_decision_required") word = "relation_changed";
        return Terminal(ctx, &client, word, "artifact_resolved");
      }
      next.artifact_slug = created->public_slug;
      next.artifact_title = created->title;
      next.base_revision = created->current_revision;
      submit_->artifact_slug = created->public_slug;
    } else if (!current && !op.attach_required) {
      return Terminal(ctx, &client, "relation_changed", "artifact_resolved");
    }
    next.stage = std::string(stage::kArtifactResolved);
    if (!advance(std::move(next))) return WriteFailed("artifact_resolved");
    if (Stopped(op.stage)) return Retry("server_unavailable", "artifact_resolved");
  }

  if (op.stage == stage::kArtifactResolved) {
    SubmitOperation next = op;
    if (!op.existing_revision_ready) {
      std::string published_root;
      CommitSubmitOutput published = Publish(ctx, client, binding, set, published_root);
      if (!published.status.empty()) return published;
      // The revision published, or one found to hold the confirmed files already.
      next = op;
      if (!op.existing_revision_ready) {
        base::Result<localsync::LocalBaseline> state = localsync::LoadBaseline(published_root);
        if (!state.ok() || state->state.artifact_slug != op.artifact_slug ||
            state->state.baseline_revision != next.revision) {
          return Retry("local_state_recovery_required", "publish");
        }
        base::Result<uuid::UUID> workspace = uuid::Parse(state->state.workspace_id);
        if (!workspace.ok()) return Retry("local_state_recovery_required", "publish");
        next.workspace_id = *workspace;
      }
    }
    next.stage = std::string(stage::kRevisionPublished);
    if (!advance(std::move(next))) return WriteFailed("publish");
    if (Stopped(op.stage)) return Retry("server_unavailable", "publish");
  }

  if (op.stage == stage::kRevisionPublished) {
    SubmitOperation next = op;
    if (op.action == "new" || op.attach_required) {
      task::TaskOutputAttachInput attach{op.task_team_id, op.task_public_id, op.artifact_slug, op.idempotency_key};
      base::Result<task::TaskOutputAttachResult> attached = client.AttachTaskOutput(ctx, attach);
      if (!attached.ok()) {
        std::string word = MutationStatus(attached.error(), "attach");
        if (UncertainError(attached.error())) return Retry(word, "attach");
        return Terminal(ctx, &client, word, "attach");
      }
      next.relation_generation = attached->output.submission_generation;
    } else if (!current) {
      return Terminal(ctx, &client, "relation_changed", "attach");
    }
    next.stage = std::string(stage::kOutputAttached);
    if (!advance(std::move(next))) return WriteFailed("attach");
    if (Stopped(op.stage)) return Retry("server_unavailable", "attach");
  }

  // From the lease to the submission the bound folder's workspace is held, as a publish of the
  // folder holds it: a publish of the folder meanwhile would take over the lease the submission
  // is sent under, and the submission's key could not be sent again under another.
  std::unique_ptr<localsync::WorkspaceLock> folder;
  auto hold_folder = [&]() -> bool {
    if (folder != nullptr || submit_->bound_workspace_id.empty() ||
        op.workspace_id.String() != submit_->bound_workspace_id) {
      return true;
    }
    base::Result<std::unique_ptr<localsync::WorkspaceLock>> lock =
        options_.publish->locks().Acquire(options_.server_url, submit_->bound_workspace_id);
    if (lock.ok()) folder = std::move(lock).value();
    return lock.ok() || !lock.error().Is(localsync::kErrWorkspaceBusy);
  };

  if (op.stage == stage::kOutputAttached) {
    Revalidated fit = Revalidate(ctx, client, op);
    if (fit.status.empty() && !fit.current) fit.status = "relation_changed";
    if (RetryStatus(fit.status)) return Retry(fit.status, "submit");
    if (!fit.status.empty()) return Terminal(ctx, &client, fit.status, "submit");
    // A folder busy with a publish of its own holds the lease as good as.
    if (!hold_folder()) return LeaseWait(!in.resume_after_retry_limit);
    SubmitOperation next = op;
    if (op.lease_id.IsNil()) {
      base::Result<apiclient::Lease> lease = client.AcquireLease(ctx, op.artifact_slug, op.workspace_id);
      if (!lease.ok()) {
        std::string word = RequestStatus(lease.error());
        if (word == "lease_unavailable") return LeaseWait(!in.resume_after_retry_limit);
        if (RetryStatus(word)) return Retry(word, "submit");
        return Terminal(ctx, &client, word, "submit");
      }
      next.lease_id = lease->id;
      next.lease_epoch = lease->epoch;
      next.lease_wait_recorded = false;
      if (!advance(next)) return WriteFailed("submit");
      if (Stopped("lease")) return Retry("server_unavailable", "submit");
    } else {
      apiclient::LeaseCondition condition{op.workspace_id, op.lease_id, op.lease_epoch};
      base::Result<apiclient::Lease> renewed = client.HeartbeatLease(ctx, op.artifact_slug, condition);
      if (!renewed.ok()) {
        std::string word = RequestStatus(renewed.error());
        if (RetryStatus(word)) return Retry(word, "submit");
        return Terminal(ctx, &client, word, "submit");
      }
    }
    next.relation_generation = fit.current->submission_generation;
    next.stage = std::string(stage::kSubmissionPending);
    if (!advance(std::move(next))) return WriteFailed("submit");
    if (Stopped(op.stage)) return Retry("server_unavailable", "submit");
  }

  if (op.stage == stage::kSubmissionPending) {
    if (!hold_folder()) return Retry("workspace_busy", "submit");
    task::TaskOutputSubmitInput request{op.task_team_id,  op.task_public_id, op.artifact_slug, op.relation_generation,
                                        op.workspace_id,  op.lease_id,       op.lease_epoch,   op.idempotency_key};
    base::Result<task::TaskOutputMutationResult> submitted = client.SubmitTaskOutput(ctx, request);
    if (!submitted.ok()) {
      std::string word = MutationStatus(submitted.error(), "submit");
      // The lease stays held and recorded: the same request is sent again under it.
      if (UncertainError(submitted.error())) return Retry(word, "submit");
      if (submission_sent_before) {
        SettledSubmission settled = SettleRefusedSubmission(ctx, client, request, op.revision);
        if (settled.outcome == SettledSubmission::Outcome::kMade) {
          submitted = std::move(settled.made);
        } else if (settled.outcome == SettledSubmission::Outcome::kUnknown) {
          if (!settled.unknown.empty()) return Retry(settled.unknown, "submit");
          return Terminal(ctx, &client, kOutcomeUnknown, "submit");
        }
      }
    }
    if (!submitted.ok()) {
      return Terminal(ctx, &client, MutationStatus(submitted.error(), "submit"), "submit");
    }
    SubmitOperation next = op;
    ReleaseRecordedLease(ctx, client, next);
    next.stage = std::string(stage::kSubmitted);
    if (submitted->output.submitted_revision) next.revision = *submitted->output.submitted_revision;
    next.automatic_retry_count = 0;
    next.retry_limit_reached = false;
    next.lease_wait_recorded = false;
    if (next.legacy || next.comment_mode == kSubmitOnly) next.terminal_status = std::string(stage::kSubmitted);
    if (!advance(std::move(next))) return WriteFailed("submit");
    if (Stopped(op.stage)) return Retry("server_unavailable", "submit");
    if (!op.live()) {
      MarkSetTerminal(op.source_set_id);
      return TerminalOutput(op);
    }
    return SummaryComment(ctx, client);
  }
  return Terminal(ctx, &client, "recovery_required", "prepare");
}

CommitSubmitOutput SubmitCoordinator::Publish(const base::Context& ctx, const apiclient::Client& client,
                                              const Binding& binding, const localpublish::ManagedSourceSet& set,
                                              std::string& published_root) {
  SubmitOperation& op = submit_->operation;
  // A set the hand-over staged from a bound folder is published from the folder itself while the
  // folder is still at the revision the operation builds on, so that its state and baseline
  // follow the new revision as after any publish of it. When the folder cannot be published as
  // it stands (its files changed since, another of its operations is pending) and nothing of that
  // attempt can have reached the service, the set's frozen copy of the confirmed files is
  // published instead.
  if (!submit_->bound_root.empty()) {
    base::Result<localsync::LocalBaseline> root = localsync::LoadBaseline(submit_->bound_root);
    if (root.ok() && root->state.artifact_slug == op.artifact_slug && root->state.baseline_revision == op.base_revision) {
      publish::CommitPublishOutput published =
          PublishRoot(ctx, submit_->bound_root, op.artifact_slug, set.manifest.hash(), op.base_revision);
      if (published.status == "published") {
        op.revision = published.revision;
        published_root = submit_->bound_root;
        return {};
      }
      // A folder busy with another publish of it is waited for: that publish may put the
      // confirmed files there, and the set's copy would then race it.
      if (published.status.empty() || RetryStatus(published.status) ||
          published.status == "local_state_recovery_required" || published.status == "workspace_busy") {
        return Retry(published.status.empty() ? "service_unavailable" : published.status, "publish");
      }
    }
  }
  published_root = set.root;
  apiclient::ArtifactSummary expected;
  expected.public_slug = op.artifact_slug;
  expected.title = op.artifact_title;
  expected.current_revision = op.base_revision;
  expected.permission = apiclient::Permission::kEditor;
  const std::unique_ptr<publish::PublishCoordinator> publisher = options_.publish->Twin();
  publish::PreparePublishOutput prepared =
      publisher->PrepareTaskSource(ctx, set, expected, binding.binding, binding.task_app_source);
  if (prepared.status == "publish_recovered") {
    op.revision = prepared.target.base_revision;
    return {};
  }
  // Any other answer but a retry ends the operation, unless the artifact moved on meanwhile to
  // exactly the confirmed files (another publish of the bound folder put them there).
  auto failed = [&](const std::string& status) -> CommitSubmitOutput {
    if (PassingPublishStatus(status)) return Retry(status.empty() ? "service_unavailable" : status, "publish");
    if (status == "revision_conflict") {
      base::Result<apiclient::ArtifactSummary> artifact = client.GetArtifact(ctx, op.artifact_slug);
      if (!artifact.ok() && UncertainError(artifact.error())) return Retry(RequestStatus(artifact.error()), "publish");
      if (artifact.ok()) {
        MovedOn moved = MovedOnTo(ctx, client, op, *artifact);
        if (moved.there) {
          Adopt(*moved.there);
          return {};
        }
        if (!moved.retry.empty()) return Retry(moved.retry, "publish");
      }
    }
    return Terminal(ctx, nullptr, PrepareStatusWord(status), "publish");
  };
  if (prepared.status != "prepared") return failed(prepared.status);
  publish::CommitPublishInput commit{set.manifest.hash(), "existing", "", set.source_set_id};
  publish::CommitPublishOutput published = publisher->Commit(ctx, commit);
  if (published.status == "published") {
    op.revision = published.revision;
    return {};
  }
  return failed(published.status);
}

SubmitCoordinator::MovedOn SubmitCoordinator::MovedOnTo(const base::Context& ctx, const apiclient::Client& client,
                                                       const SubmitOperation& op,
                                                       const apiclient::ArtifactSummary& artifact) const {
  MovedOn out;
  if (submit_->bound_root.empty() || artifact.public_slug != op.artifact_slug ||
      artifact.current_revision <= op.base_revision ||
      !apiclient::AtLeast(artifact.permission, apiclient::Permission::kEditor)) {
    return out;
  }
  base::Result<apiclient::RevisionManifest> manifest = client.GetManifest(ctx, op.artifact_slug, artifact.current_revision);
  if (!manifest.ok()) {
    if (UncertainError(manifest.error())) out.retry = RequestStatus(manifest.error());
    return out;
  }
  if (manifest->manifest.hash() != op.source_manifest_hash) return out;
  // The folder's state follows a publish of it once its change set is in: a publish of it that
  // still holds its workspace lock may not have written it yet, or be writing it now.
  auto folder_there = [&]() -> std::optional<localsync::LocalBaseline> {
    base::Result<localsync::LocalBaseline> root = localsync::LoadBaseline(submit_->bound_root);
    if (!root.ok() || root->state.server_origin != options_.server_url || root->state.artifact_slug != op.artifact_slug) {
      return std::nullopt;
    }
    return std::move(root).value();
  };
  std::optional<localsync::LocalBaseline> root = folder_there();
  if (root && root->state.baseline_revision == op.base_revision) {
    // The folder's own publish (this submission's, its answer lost or its process ended) may
    // have put the revision there and stopped before the folder followed: it is finished first,
    // as every publish call of the folder does.
    std::optional<publish::PreparePublishOutput> recovered =
        options_.publish->Twin()->RecoverFolder(ctx, submit_->bound_root);
    if (recovered && recovered->status != "publish_recovered" && PassingPublishStatus(recovered->status)) {
      out.retry = recovered->status;
      return out;
    }
    root = folder_there();
  }
  if (!root || root->state.baseline_revision == op.base_revision) {
    base::Result<std::unique_ptr<localsync::WorkspaceLock>> lock =
        options_.publish->locks().Acquire(options_.server_url, submit_->bound_workspace_id);
    if (!lock.ok()) {
      if (lock.error().Is(localsync::kErrWorkspaceBusy)) out.retry = "workspace_busy";
      return out;
    }
    root = folder_there();
  }
  if (!root || root->state.baseline_revision != artifact.current_revision ||
      root->state.manifest_hash != op.source_manifest_hash) {
    return out;
  }
  base::Result<uuid::UUID> workspace = uuid::Parse(root->state.workspace_id);
  if (workspace.ok()) out.there = ConfirmedFiles{artifact.current_revision, *workspace};
  return out;
}

void SubmitCoordinator::Adopt(const ConfirmedFiles& there) {
  SubmitOperation& op = submit_->operation;
  op.existing_revision_ready = true;
  op.revision = there.revision;
  op.workspace_id = there.workspace_id;
}

SubmitCoordinator::Revalidated SubmitCoordinator::Revalidate(const base::Context& ctx, const apiclient::Client& client,
                                                             const SubmitOperation& op) const {
  Revalidated out;
  task::TaskContextQuery query{op.task_team_id, op.task_public_id, task::TaskContextPurpose::kAgent, kCommitContextLimit, ""};
  base::Result<task::TaskContextPage> page = client.GetTaskContext(ctx, query);
  if (!page.ok()) {
    out.status = RequestStatus(page.error());
    return out;
  }
  if (page->task.team_id != op.task_team_id || page->task.public_id != op.task_public_id ||
      page->task.archived_at.has_value()) {
    out.status = "not_found";
    return out;
  }
  out.task = page->task;
  std::vector<task::TaskOutputResource> active;
  for (const task::TaskOutputResource& output : page->outputs) {
    if (!output.artifact_deleted) active.push_back(output);
  }
  std::optional<task::TaskOutputResource> selected = SelectCommitOutput(active, op.artifact_slug);
  const bool early = EarlyStage(op.stage);
  if (op.action == "new") {
    if (early) {
      if (!active.empty()) out.status = "relation_changed";
      return out;
    }
    if (op.stage == stage::kRevisionPublished && active.empty()) return out;
    if (!selected) {
      out.status = "relation_changed";
      return out;
    }
    out.current = selected;
    return out;
  }
  if (op.attach_required && (early || op.stage == stage::kRevisionPublished)) {
    if (active.empty()) return out;
    if (selected) {
      out.current = selected;
    } else {
      out.status = "relation_changed";
    }
    return out;
  }
  if (!selected || selected->submission_generation != op.relation_generation) {
    out.status = "relation_changed";
    return out;
  }
  base::Result<apiclient::ArtifactSummary> artifact = client.GetArtifact(ctx, selected->artifact_slug);
  if (!artifact.ok()) {
    // Only a definite answer says the artifact is gone; a read that may pass is retried.
    out.status = UncertainError(artifact.error()) ? RequestStatus(artifact.error()) : "not_found";
    return out;
  }
  if (!apiclient::AtLeast(artifact->permission, apiclient::Permission::kEditor)) {
    out.status = "not_found";
    return out;
  }
  if (early && artifact->current_revision != op.base_revision) {
    // Moved on to exactly the confirmed files (the bound folder was published meanwhile): that
    // revision is the one to submit.
    MovedOn moved = op.existing_revision_ready && op.revision == artifact->current_revision
                        ? MovedOn{ConfirmedFiles{op.revision, op.workspace_id}, {}}
                        : MovedOnTo(ctx, client, op, *artifact);
    out.confirmed_files = moved.there;
    if (!moved.there) {
      out.status = moved.retry.empty() ? "stale_revision" : moved.retry;
      return out;
    }
  }
  out.current = selected;
  return out;
}

SubmitCoordinator::Binding SubmitCoordinator::OperationBinding(const base::Context& ctx, const apiclient::Client& client,
                                                               const credentialstore::Installation& installation,
                                                               const SubmitOperation& op) const {
  const std::string identity = options_.publish->WorkspaceIdentity();
  const std::string readiness = options_.publish->PublishReadiness(ctx).status;
  if (readiness.empty() && !identity.empty() && op.host == HostWord() && op.workspace_identity == identity) {
    return Binding{{op.host, op.workspace_identity}, false, true, {}};
  }
  // A readiness check that could not be made just now (the service or the credential store did
  // not answer) is no verdict on the workspace: unless a task app vouches for the set, the
  // operation waits for the next commit rather than ending.
  Binding unbound;
  if (!readiness.empty() && PassingPublishStatus(readiness)) unbound.passing = readiness;
  if (options_.publish->task_app_publish() == nullptr) return unbound;
  task::TaskContextQuery query{op.task_team_id, op.task_public_id, task::TaskContextPurpose::kAgent, kCommitContextLimit, ""};
  base::Result<task::TaskContextPage> page = client.GetTaskContext(ctx, query);
  if (!page.ok()) {
    if (unbound.passing.empty() && UncertainError(page.error())) unbound.passing = RequestStatus(page.error());
    return unbound;
  }
  if (page->task.team_id != op.task_team_id || page->task.public_id != op.task_public_id ||
      page->task.archived_at.has_value()) {
    return unbound;
  }
  std::optional<localpublish::ManagedSourceSetBinding> granted = TaskAppBinding(installation, page->task);
  if (!granted || granted->host != op.host || granted->workspace_identity != op.workspace_identity) return unbound;
  return Binding{*granted, true, true, {}};
}

}  // namespace mcpserver::submit
