// A submission straight from the bound workspace root: the root is published when its files
// changed, the artifact is attached to the task, and the last step (the edit lease and the submit
// request) is journaled in the root's pending-operation journal of kind `task_submit`, so that
// a commit stopped there is resumed by the next prepare without publishing or attaching again.
// Every journal write or removal holds the workspace lock (fail-fast), and a lease recorded by
// a submission that ends or whose journal is dropped is given back.
#include "content/content.h"
#include "localsync/control_cleanup.h"
#include "mcpserver/answer_words.h"
#include "mcpserver/submit/coordinator.h"
#include "mcpserver/task/validation.h"

namespace mcpserver::submit {
namespace {

// The prepare and both checks in the commit read the task's context with this same limit and an
// empty cursor, so an output is looked up in that one page each time.
constexpr std::int64_t kRootContextLimit = 100;
// An operation id is "op_" plus this many leading characters of the confirmation hash, 25
// characters in all; PersistRootJournal refuses a shorter hash before it takes the prefix.
constexpr std::size_t kOperationIDHashChars = 22;

using localsync::JournalPhase;

// The artifact is filled in only when the status is empty, so callers must test the status before
// they read a revision or slug from it.
struct RootWorkspaceRead {
  apiclient::ArtifactSummary artifact;
  std::string status;  // empty: the service is at the root's baseline
};

// Whether the artifact and the root's registered workspace on the service are exactly at the
// root's baseline revision.
RootWorkspaceRead ReadRootWorkspace(const base::Context& ctx, const apiclient::Client& client,
                                    const localsync::LocalBaseline& local) {
  RootWorkspaceRead out;
  base::Result<apiclient::ArtifactSummary> artifact = client.GetArtifact(ctx, local.state.artifact_slug);
  if (!artifact.ok()) {
    out.status = RequestStatus(artifact.error());
    return out;
  }
  // With a baseline of 7 and a current revision of 8 on the service, the answer is already a
  // conflict and the workspace is not asked for.
  if (artifact->current_revision != local.state.baseline_revision) {
    out.status = "revision_conflict";
    return out;
  }
  const uuid::UUID workspace_id = localsync::UUIDOf(local.state.workspace_id);
  base::Result<apiclient::Workspace> workspace = client.GetWorkspace(ctx, local.state.artifact_slug, workspace_id);
  if (!workspace.ok()) {
    out.status = RequestStatus(workspace.error());
    return out;
  }
  // The artifact can be at the baseline while the service holds another synced revision for this
  // workspace, so both must agree with the current revision.
  if (workspace->id != workspace_id || workspace->last_synced_revision != artifact->current_revision) {
    out.status = "revision_conflict";
    return out;
  }
  out.artifact = std::move(artifact).value();
  return out;
}

// Returns a copy of the first output with this slug, or nothing when the task has no such output
// on the page; callers read the latter as "not attached yet".
std::optional<task::TaskOutputResource> RootOutput(const task::TaskContextPage& page, std::string_view slug) {
  for (const task::TaskOutputResource& output : page.outputs) {
    if (output.artifact_slug == slug) return output;
  }
  return std::nullopt;
}

// This record and RootInputRecord are fed to the confirmation hash, so adding, renaming or leaving
// out a field changes what a confirmation stands for.
jsonio::Value StateRecord(const localsync::State& state) {
  jsonio::Value v = jsonio::Value::EmptyObject();
  v.Set("schema_version", jsonio::Value::String(state.schema_version));
  v.Set("server_origin", jsonio::Value::String(state.server_origin));
  v.Set("artifact_slug", jsonio::Value::String(state.artifact_slug));
  v.Set("workspace_id", jsonio::Value::String(state.workspace_id));
  v.Set("device_id", jsonio::Value::String(state.device_id));
  v.Set("baseline_revision", jsonio::Value::Int(state.baseline_revision));
  v.Set("manifest_hash", jsonio::Value::String(state.manifest_hash));
  return v;
}

jsonio::Value RootInputRecord(const PrepareSubmitTaskInput& in) {
  jsonio::Value v = jsonio::Value::EmptyObject();
  v.Set("team_id", jsonio::Value::String(in.team_id));
  v.Set("task_public_id", jsonio::Value::String(in.task_public_id));
  v.Set("workspace_root", jsonio::Value::String(in.workspace_root));
  v.Set("artifact_slug", jsonio::Value::String(in.artifact_slug));
  v.Set("work_summary", jsonio::Value::String(in.work_summary));
  v.Set("conclusion", jsonio::Value::String(in.conclusion));
  return v;
}

// Needs just the manifest, so it is also used on a snapshot whose file contents were already
// dropped.
std::vector<std::string> ManifestPaths(const localpublish::Snapshot& scan) {
  std::vector<std::string> paths;
  paths.reserve(scan.manifest.files().size());
  for (const content::File& file : scan.manifest.files()) paths.push_back(file.path);
  return paths;
}

// The answer while another holder has the edit lease. Below the limit it asks for the same commit
// again after 5 seconds; at the limit it gives no delay and leaves the retry for later.
CommitSubmitOutput RootRetryAnswer(const RootSubmit& r) {
  CommitSubmitOutput out = CommitFailure("lease_unavailable", "submit",
                                         r.retry_limit_reached ? "retry_submit_later" : "retry_commit_task_submit");
  out.comment_mode = std::string(kSubmitOnly);
  out.automatic_retry_count = r.automatic_retry_count;
  out.retry_limit_reached = r.retry_limit_reached;
  if (!r.retry_limit_reached) out.retry_after_seconds = 5;
  return out;
}

// Gives the mapping both possible steps: repeat the commit, or start over with a prepare. The
// status decides between them.
std::string RootMapped(std::string_view status) {
  return TaskMutationNextAction(status, "commit_task_submit", "prepare_task_submit");
}

// Removes the root's journal and control directory (the caller holds the workspace lock).
base::Status RemoveRootJournal(const std::string& root) {
  // A control directory that cannot be opened is an error here, which PrepareRoot reports as a
  // recovery case rather than going on beside a journal it could not remove.
  ASSIGN_OR_RETURN(localsync::Control control, localsync::ExistingControl(root));
  return localsync::RemoveJournal(control);
}

// Removes the root's journal when it is still this submission's (same confirmation hash and
// key), failure ignored: it then stays until a later prepare resumes or removes it. The caller
// holds the workspace lock.
void RemoveOwnRootJournal(const PreparedSubmit& p) {
  base::Result<localsync::Control> control = localsync::ExistingControl(p.root);
  if (!control.ok()) return;
  base::Result<localsync::Journal> journal = localsync::LoadJournal(*control);
  // All three comparisons are needed: the root may meanwhile hold a journal of another kind, or
  // one written for another confirmation or key, and that one must stay for its own operation.
  if (journal.ok() && journal->kind == localsync::JournalKind::kTaskSubmit && journal->confirmation_hash == p.hash &&
      journal->idempotency_key == p.workspace->idempotency_key) {
    base::ConsumeError(localsync::RemoveJournal(*control));
  }
}

}  // namespace

// Settles what an earlier journal left, compares the root with the service, prepares a publish if
// the files changed, and then stores a submission for CommitRoot to carry out. An empty result
// means that a stale journal was dropped and the caller should go on by another route. Nothing is
// attached or published by a fresh prepare itself, though finishing an interrupted publish or
// replaying a journaled request can happen on the way.
std::optional<PrepareSubmitOutput> SubmitCoordinator::PrepareRoot(const base::Context& ctx,
                                                                  const PrepareSubmitTaskInput& in,
                                                                  localpublish::Snapshot scan,
                                                                  localsync::LocalBaseline local,
                                                                  std::optional<localsync::Journal> journal) {
  Authenticated auth = AuthenticatedClient(ctx);
  if (!auth.client) {
    return CredentialStop(PrepareFailure(auth.status, {}), auth, TaskNextAction(auth.status, "prepare_task_submit"));
  }
  const apiclient::Client& client = *auth.client;
  const TaskInstallationBinding installation = BindTaskInstallation(auth.installation);
  // This refers into `local`, so it shows the new baseline once `local` is replaced after a
  // recovered publish, and it must not be read after `local` is moved into the prepared
  // submission.
  const localsync::State& state = local.state;

  // The answer for a submission the service already holds.
  auto already_submitted = [&](const task::TaskResource& task, const task::TaskOutputResource& output) {
    // The lambda reads `scan` by reference, so it may be called only before the snapshot is moved
    // away near the end of the prepare.
    PrepareSubmitOutput out;
    out.status = "already_submitted";
    out.task = task;
    out.output = output;
    out.artifact_slug = output.artifact_slug;
    out.expected_submission_generation = output.submission_generation;
    out.file_count = static_cast<std::int64_t>(scan.manifest.files().size());
    out.total_bytes = scan.manifest.total_bytes();
    out.paths = ManifestPaths(scan);
    out.ignored = scan.ignored;
    out.allowed_comment_modes = std::vector<std::string>{std::string(kSubmitOnly)};
    out.comment_mode = std::string(kSubmitOnly);
    out.next_action = "await_task_decision";
    return out;
  };

  // Drops the journal, under the workspace lock, giving back a lease it recorded. A submit
  // request it journaled may have reached the service: unless `known` (the task already shows
  // the submission), the request of this device's user is sent once more under its own key
  // first. A submission of this task that the service holds is then reported rather than
  // dropped unseen (and submitted again); an answer that may pass keeps the journal.
  auto drop_journal = [&](bool known = false) -> std::optional<PrepareSubmitOutput> {
    // Must be called with a journal present. An empty result means the journal is gone and the
    // prepare can go on; a filled one is the answer to return, either a failure or a submission
    // found on the service.
    base::Result<std::unique_ptr<localsync::WorkspaceLock>> lock =
        options_.publish->locks().Acquire(options_.server_url, state.workspace_id);
    if (!lock.ok()) {
      if (lock.error().Is(localsync::kErrWorkspaceBusy)) return PrepareFailure("workspace_busy", "retry_prepare_task_submit");
      return PrepareFailure("recovery_required", "recover_workspace");
    }
    std::optional<PrepareSubmitOutput> settled;
    // A journal in the lease-wait phase records no lease and no sent request, so it is simply
    // removed.
    if (journal->phase == JournalPhase::kTaskSubmitRequested) {
      apiclient::LeaseCondition condition{localsync::UUIDOf(journal->workspace_id), localsync::UUIDOf(journal->lease_id),
                                          journal->lease_epoch};
      base::Result<uuid::UUID> team = uuid::Parse(journal->task_team_id);
      // The replay needs the server, device and user that the journal was written for; under
      // another user the same key would not stand for the same request.
      const bool ours = journal->server_origin == options_.server_url &&
                        localsync::UUIDOf(journal->device_id) == installation.device_id &&
                        localsync::UUIDOf(journal->task_principal_user_id) == installation.user_id;
      if (!known && ours && team.ok()) {
        task::TaskOutputSubmitInput request{*team,
                                            journal->task_public_id,
                                            journal->artifact_slug,
                                            journal->task_generation,
                                            condition.workspace_id,
                                            condition.lease_id,
                                            condition.lease_epoch,
                                            journal->idempotency_key};
        base::Result<task::TaskOutputMutationResult> replayed = client.SubmitTaskOutput(ctx, request);
        // The outcome is still open, so this returns before the lease is released and the journal
        // removed, and the next prepare can ask again.
        if (!replayed.ok() && UncertainError(replayed.error())) {
          const std::string word = MutationStatus(replayed.error(), "submit");
          return PrepareFailure(word, TaskNextAction(word, "prepare_task_submit"));
        }
        // A replay that succeeds for a different task is settled on the service too, but it says
        // nothing about the task asked for now, so the prepare goes on.
        if (replayed.ok() && journal->task_team_id == in.team_id && journal->task_public_id == in.task_public_id) {
          settled = already_submitted(replayed->task, replayed->output);
        }
      }
      // The result is ignored because the journal goes either way; a failed release must not block
      // the root.
      base::ConsumeError(client.ReleaseLease(ctx, journal->artifact_slug, condition));
    }
    if (!RemoveRootJournal(scan.root).ok()) return PrepareFailure("recovery_required", "recover_workspace");
    // Later steps test this optional, so clearing it sends them down the path of a fresh
    // submission.
    journal.reset();
    return settled;
  };

  if (journal) {
    // The journal belongs to this call only if server, device, user, folder, file contents,
    // workspace, artifact and task are all the same. One edited file changes the manifest hash and
    // is enough to drop it. The team is compared later, once its id has been parsed.
    const bool matches = journal->server_origin == options_.server_url &&
                         localsync::UUIDOf(journal->device_id) == installation.device_id &&
                         localsync::UUIDOf(journal->task_principal_user_id) == installation.user_id &&
                         journal->workspace_identity == scan.identity &&
                         journal->manifest_hash == scan.manifest.hash() &&
                         journal->workspace_id == state.workspace_id && journal->artifact_slug == state.artifact_slug &&
                         journal->task_public_id == in.task_public_id;
    if (!matches) {
      if (std::optional<PrepareSubmitOutput> answer = drop_journal()) return answer;
      // With a stager present the caller chooses again how to submit, now without the journal;
      // otherwise the prepare goes on here as a fresh one.
      if (Stager() != nullptr) return std::nullopt;
    }
  }

  RootWorkspaceRead read = ReadRootWorkspace(ctx, client, local);
  if (!read.status.empty()) {
    // A journal is tied to one revision, so a conflict makes it useless and it is dropped; the
    // next prepare then starts without it. Other failures, such as an unreachable service, leave
    // it in place.
    if (journal && read.status == "revision_conflict") {
      if (std::optional<PrepareSubmitOutput> answer = drop_journal()) return answer;
      return PrepareFailure("prepare_required", "prepare_task_submit");
    }
    return PrepareFailure(read.status, TaskNextAction(read.status, "prepare_task_submit"));
  }

  std::optional<publish::PreparePublishOutput> published;
  // Content that differs from the baseline needs a publish first. Here it is only prepared, so
  // that its paths and deletions can be confirmed; PublishRoot prepares it again and commits it.
  if (!content::SameContent(scan.manifest, local.manifest)) {
    publish::PreparePublishOutput prepared = options_.publish->Twin()->Prepare(ctx, scan.root, "", "");
    if (prepared.status == "prepared") {
      // The publish must go to the artifact this root is already bound to; a root that would
      // create or switch an artifact has to go through the publish tools first.
      if (prepared.target.status != "bound" || prepared.target.artifact_slug != state.artifact_slug) {
        return PrepareFailure("artifact_required", "prepare_publish");
      }
      published = std::move(prepared);
    } else if (prepared.status == "publish_recovered") {
      // An interrupted publish of this root was finished: start from what it left.
      base::Result<localpublish::Snapshot> again = options_.publish->scanner().Scan(scan.root);
      if (!again.ok()) return PrepareFailure("workspace_control_unavailable", "choose_safe_workspace");
      base::Result<localsync::LocalBaseline> reloaded = localsync::LoadBaseline(again->root);
      // After the recovery the files must equal the new baseline, which is why `published` can
      // stay empty. If they differ, the finished publish does not describe this folder and the
      // user has to recover it.
      if (!reloaded.ok() || reloaded->state.artifact_slug != state.artifact_slug ||
          reloaded->state.manifest_hash != again->manifest.hash()) {
        return PrepareFailure("recovery_required", "recover_workspace");
      }
      scan = std::move(again).value();
      local = std::move(reloaded).value();
      // The baseline revision moved with the recovery, say from 7 to 8, so the earlier read is out
      // of date and is repeated against the new one.
      read = ReadRootWorkspace(ctx, client, local);
      if (!read.status.empty()) return PrepareFailure(read.status, TaskNextAction(read.status, "prepare_task_submit"));
    } else {
      return PrepareFailure(prepared.status, prepared.next_action);
    }
  }

  base::Result<uuid::UUID> team_id = ParseTaskToolUUID(in.team_id);
  if (!team_id.ok()) return PrepareFailure("not_found", "select_task");
  task::TaskContextQuery query{*team_id, in.task_public_id, task::TaskContextPurpose::kAgent, kRootContextLimit, ""};
  base::Result<task::TaskContextPage> page = client.GetTaskContext(ctx, query);
  if (!page.ok()) {
    const std::string word = RequestStatus(page.error());
    return PrepareFailure(word, TaskNextAction(word, "prepare_task_submit"));
  }
  // A copy, because `local` is moved into the submission further down while the slug is still in
  // use.
  const std::string slug = local.state.artifact_slug;
  std::optional<task::TaskOutputResource> output = RootOutput(*page, slug);
  if (output && output->artifact_deleted) return PrepareFailure("not_found", "prepare_task_submit");

  PrepareSubmitOutput out;
  out.status = "prepared";
  out.task = page->task;
  out.output = output;
  out.artifact_slug = slug;
  // Zero stands for a task that has no output for this artifact yet.
  out.expected_submission_generation = output ? output->submission_generation : 0;
  out.file_count = static_cast<std::int64_t>(scan.manifest.files().size());
  out.total_bytes = scan.manifest.total_bytes();
  out.paths = ManifestPaths(scan);
  out.ignored = scan.ignored;

  // Counts as submitted when the submitted revision is the current one, is not stale, and is
  // either undecided or accepted. With revision 8 submitted and current, any other decision makes
  // this false and lets the same revision be submitted again.
  const bool submitted = output && output->submitted_revision &&
                         *output->submitted_revision == read.artifact.current_revision && !output->submission_stale &&
                         (!output->current_decision || output->current_decision->decision == task::AcceptanceDecision::kAccepted);
  // A pending publish would create a newer revision than the submitted one, so changed files lead
  // to a new submission even when the current revision is already submitted.
  if (!published && submitted) {
    // The task shows the submission; a journal that cannot be dropped now goes at a later prepare.
    if (journal) drop_journal(true);
    return already_submitted(page->task, *output);
  }

  PreparedSubmit prepared;
  prepared.installation = installation;
  prepared.input = in;
  prepared.team_id = *team_id;
  prepared.root = scan.root;
  prepared.artifact_slug = slug;
  prepared.observed_task = page->task;
  prepared.observed_output = output;
  // The reference points into `prepared`, so it must not be used once `prepared` has been moved
  // into `submit_`.
  RootSubmit& r = prepared.workspace.emplace();

  if (journal) {
    // The journal goes on where it stopped only while everything it was written for still holds.
    const bool resumable = journal->task_team_id == team_id->String() &&
                           journal->target_revision == read.artifact.current_revision && output &&
                           journal->task_generation == output->submission_generation;
    if (resumable) {
      // The old hash is kept instead of making a new one, since the journal on disk is recognised
      // as this submission's own by its hash and key.
      prepared.hash = journal->confirmation_hash;
      r.publish_done = true;
      r.confirmed_revision = journal->target_revision;
      // These flags and the attach result rebuilt from the context page make the commit skip the
      // publish, the comparison with the observed task, and the attach.
      r.attach_attempted = true;
      r.attached = task::TaskOutputAttachResult{*output, page->task, false};
      r.idempotency_key = journal->idempotency_key;
      r.journal_phase = journal->phase;
      r.automatic_retry_count = journal->automatic_retry_count;
      r.retry_limit_reached = journal->retry_limit_reached;
      // Only this phase has a lease on record. Lease and request are rebuilt exactly as journaled,
      // so the commit resends the same request under the same key; from the lease-wait phase the
      // commit asks for a lease first.
      if (journal->phase == JournalPhase::kTaskSubmitRequested) {
        r.lease = apiclient::LeaseCondition{localsync::UUIDOf(journal->workspace_id),
                                            localsync::UUIDOf(journal->lease_id), journal->lease_epoch};
        r.request = task::TaskOutputSubmitInput{*team_id, in.task_public_id, slug, journal->task_generation,
                                                r.lease->workspace_id, r.lease->lease_id, r.lease->lease_epoch,
                                                journal->idempotency_key};
      }
      r.snapshot = std::move(scan);
      // The commit scans the folder again and compares identity, manifest hash and ignored list,
      // so the file bytes need not be held until then.
      localpublish::DropContents(r.snapshot);
      r.local = std::move(local);
      out.paths = ManifestPaths(r.snapshot);
      out.ignored = r.snapshot.ignored;
      out.confirmation_hash = prepared.hash;
      out.idempotency_key = r.idempotency_key;
      out.automatic_retry_count = r.automatic_retry_count;
      out.retry_limit_reached = r.retry_limit_reached;
      out.retry_after_seconds = r.retry_limit_reached ? 0 : 5;
      out.allowed_comment_modes = std::vector<std::string>{std::string(kSubmitOnly)};
      out.comment_mode = std::string(kSubmitOnly);
      out.next_action = r.retry_limit_reached ? "retry_submit_later" : "retry_commit_task_submit";
      submit_ = std::move(prepared);
      return out;
    }
    if (std::optional<PrepareSubmitOutput> answer = drop_journal()) return answer;
  }

  // Everything the user is shown and agrees to goes into the hash. It is built before `scan` and
  // `local` are moved below, as it reads both.
  jsonio::Value observed = jsonio::Value::EmptyObject();
  observed.Set("SnapshotIdentity", jsonio::Value::String(scan.identity));
  observed.Set("ManifestHash", jsonio::Value::String(scan.manifest.hash()));
  observed.Set("LocalState", StateRecord(local.state));
  observed.Set("Task", task::ToJSON(page->task));
  // A missing output or publish is entered as an empty value, which keeps the set of keys the same
  // in every case.
  observed.Set("Output", output ? task::ToJSON(*output) : jsonio::Value());
  observed.Set("Publish", published ? published->ToJson() : jsonio::Value());
  crypto::RandomSource& random = options_.random != nullptr ? *options_.random : crypto::SystemRandom();
  base::Result<std::string> hash = NewTaskConfirmationHash(random, "submit_task_output", options_.server_url,
                                                           installation, RootInputRecord(in), observed);
  if (!hash.ok()) return PrepareFailure("service_unavailable", "prepare_task_submit");
  prepared.hash = *hash;
  r.publish_required = published.has_value();
  if (published) {
    // PublishRoot compares this with the folder at commit time, so files edited after the
    // confirmation are not published.
    r.publish_manifest = published->manifest_hash;
    out.publish_required = true;
    // The lists of the prepared publish replace those of the scan, so the user confirms what the
    // publish would send and delete.
    out.paths = published->paths.value_or(std::vector<std::string>{});
    out.ignored = published->ignored.value_or(std::vector<std::string>{});
    out.deletions = published->deletions.value_or(std::vector<std::string>{});
  } else {
    // With a publish pending the target revision does not exist yet; the commit fills it in from
    // its read of the artifact after the publish.
    r.confirmed_revision = read.artifact.current_revision;
  }
  r.snapshot = std::move(scan);
  localpublish::DropContents(r.snapshot);
  r.local = std::move(local);
  out.confirmation_hash = prepared.hash;
  out.next_action = "commit_task_submit";
  // Replaces whatever submission was prepared before; from here on the hash just returned is the
  // one CommitRoot accepts.
  submit_ = std::move(prepared);
  return out;
}

// Works on a separate publish coordinator, so prepare and commit form one turn and leave the state
// of the shared one alone. The result has status "published" on success; otherwise its status and
// next action are passed on by the caller.
publish::CommitPublishOutput SubmitCoordinator::PublishRoot(const base::Context& ctx, const std::string& root,
                                                            const std::string& artifact_slug,
                                                            const std::string& manifest_hash,
                                                            std::int64_t base_revision) {
  const std::unique_ptr<publish::PublishCoordinator> publisher = options_.publish->Twin();
  publish::PreparePublishOutput prepared = publisher->Prepare(ctx, root, "", "");
  // If the user confirmed against revision 7 and the root is now at 8, equal file hashes would not
  // be enough: the confirmation was for a change from 7. A recovered publish is left out here
  // because its base has already moved.
  if (prepared.status == "prepared" && prepared.target.base_revision != base_revision) {
    // Another publish of the folder came first.
    publish::CommitPublishOutput moved;
    moved.status = "revision_conflict";
    moved.next_action = "prepare_publish";
    return moved;
  }
  const bool ours = prepared.target.status == "bound" && prepared.target.artifact_slug == artifact_slug &&
                    prepared.manifest_hash == manifest_hash;
  publish::CommitPublishOutput out;
  if (prepared.status == "prepared" && ours) return publisher->Commit(ctx, {manifest_hash, "bound", "", ""});
  // The interrupted publish was this very one, finished by the prepare, so there is nothing to
  // commit and the revision is the new base.
  if (prepared.status == "publish_recovered" && ours) {
    out.status = "published";
    out.artifact_slug = artifact_slug;
    out.revision = prepared.target.base_revision;
  } else if (prepared.status == "prepared" || prepared.status == "publish_recovered") {
    // The folder holds other files now, or another publish of it was just finished.
    out.status = "manifest_changed";
    out.next_action = "prepare_publish";
  } else {
    out.status = prepared.status;
    out.next_action = prepared.next_action;
  }
  return out;
}

// Writes the submission's state to the root's journal in the given phase. The caller holds the
// workspace lock and has attached the artifact. It overwrites this submission's own earlier entry,
// which is how a wait turns into a sent request, but refuses to overwrite another one.
base::Status SubmitCoordinator::PersistRootJournal(JournalPhase phase) {
  const PreparedSubmit& p = *submit_;
  RootSubmit& r = *submit_->workspace;
  base::Result<localsync::Control> control = localsync::ExistingControl(p.root);
  // Only a missing control directory is created; other failures to open it are returned, so that
  // an existing but unusable one is not written over.
  if (!control.ok() && control.error().Is(localsync::kErrJournalMissing)) control = localsync::CreateControl(p.root);
  if (!control.ok()) return control.error();
  base::Result<localsync::Journal> existing = localsync::LoadJournal(*control);
  if (!existing.ok() && !existing.error().Is(localsync::kErrJournalMissing)) return existing.error();
  if (existing.ok() && (existing->kind != localsync::JournalKind::kTaskSubmit ||
                        existing->confirmation_hash != p.hash || existing->idempotency_key != r.idempotency_key)) {
    return localsync::kErrRecoveryRequired;
  }
  // A resume relies on the attached output's generation and on a real revision, so a journal
  // without them would be of no use to a later prepare.
  if (p.hash.size() < kOperationIDHashChars || !r.attached || r.attached->output.artifact_slug.empty() ||
      r.confirmed_revision <= 0) {
    return localsync::kErrJournalInvalid;
  }
  localsync::Journal j;
  j.operation_id = "op_" + p.hash.substr(0, kOperationIDHashChars);
  j.kind = localsync::JournalKind::kTaskSubmit;
  j.server_origin = r.local.state.server_origin;
  j.artifact_slug = p.artifact_slug;
  j.workspace_id = r.local.state.workspace_id;
  j.device_id = p.installation.device_id.String();
  j.idempotency_key = r.idempotency_key;
  // After a publish from 7 to 8 whose baseline was reloaded, base and target are both 8: the
  // journal covers the submission, not the publish.
  j.base_revision = r.local.state.baseline_revision;
  j.target_revision = r.confirmed_revision;
  j.manifest_hash = r.snapshot.manifest.hash();
  j.phase = phase;
  j.preserve_paths = {};
  if (phase == JournalPhase::kTaskSubmitRequested) {
    // A sent request cannot be repeated or its lease given back without the lease id and epoch, so
    // this phase is not written without them.
    if (!r.lease) return localsync::kErrJournalInvalid;
    j.lease_id = r.lease->lease_id.String();
    j.lease_epoch = r.lease->lease_epoch;
  }
  j.confirmation_hash = p.hash;
  j.workspace_identity = r.snapshot.identity;
  j.task_team_id = p.team_id.String();
  j.task_public_id = p.input.task_public_id;
  j.task_generation = r.attached->output.submission_generation;
  j.task_principal_user_id = p.installation.user_id.String();
  j.automatic_retry_count = r.automatic_retry_count;
  j.retry_limit_reached = r.retry_limit_reached;
  RETURN_IF_ERROR(localsync::WriteJournal(*control, j));
  // Set after the write succeeded, because a filled phase also tells the drop and success paths
  // that there is a journal to remove.
  r.journal_phase = phase;
  return base::Ok();
}

// Records that the lease was not free and counts the retry if asked to. The first refusal is not
// counted, the next three bring the count to 1, 2 and 3, and at 3 the limit is reached. The count
// is journaled, so a restart does not begin it anew.
CommitSubmitOutput SubmitCoordinator::RootLeaseWait(bool count) {
  RootSubmit& r = *submit_->workspace;
  if (count && r.automatic_retry_count < 3) ++r.automatic_retry_count;
  if (r.automatic_retry_count > 2) r.retry_limit_reached = true;
  r.lease.reset();
  if (!PersistRootJournal(JournalPhase::kTaskSubmitLeaseWait).ok()) {
    return CommitFailure("recovery_required", "submit", "recover_workspace");
  }
  return RootRetryAnswer(r);
}

// Ends the submission: the lease is given back first, while its data is still at hand. Without the
// lock the journal is left for a later prepare. References into `submit_` are dead after this
// call.
void SubmitCoordinator::DropRoot(const base::Context& ctx, const apiclient::Client& client, bool locked) {
  RootSubmit& r = *submit_->workspace;
  if (r.lease) base::ConsumeError(client.ReleaseLease(ctx, submit_->artifact_slug, *r.lease));
  if (r.journal_phase && locked) RemoveOwnRootJournal(*submit_);
  submit_.reset();
}

// Checks that the call belongs to the prepared submission before anything is sent: hash, key,
// mode, retry limit, then the signed-in user. Needs a prepared root submission in `submit_`.
CommitSubmitOutput SubmitCoordinator::CommitRoot(const base::Context& ctx, const CommitTaskOperationInput& in) {
  auto refused = [&] {
    return in.resume_after_retry_limit ? CommitFailure("invalid_request", "prepare", "stop_for_fresh_user_intent")
                                       : CommitFailure("prepare_required", "prepare", "prepare_task_submit");
  };
  if (!TaskConfirmationMatches(submit_->hash, in.confirmation_hash)) return refused();
  RootSubmit& r = *submit_->workspace;
  // The first commit that gets past these checks fixes the key. After that another key is refused,
  // and a repeat with the same key gets the stored result without contacting the service.
  if (!r.idempotency_key.empty()) {
    if (in.idempotency_key != r.idempotency_key) return refused();
    if (r.result) return *r.result;
  }
  if (!in.comment_mode.empty() && in.comment_mode != kSubmitOnly) {
    return CommitFailure("invalid_request", "prepare", "stop_terminal");
  }
  // Resuming is accepted only for a submission that really hit the limit, so it cannot be used to
  // reset the count early.
  if (in.resume_after_retry_limit) {
    if (r.idempotency_key.empty() || !r.retry_limit_reached) {
      return CommitFailure("invalid_request", "prepare", "stop_for_fresh_user_intent");
    }
  } else if (r.retry_limit_reached) {
    // At the limit plain commits are answered here, with no request to the service, until one asks
    // to resume.
    return RootRetryAnswer(r);
  }

  Authenticated auth = AuthenticatedClient(ctx);
  if (!auth.client) {
    // A credential store that cannot be read now may be readable on the next call.
    if (auth.status == "credential_store_unavailable") {
      return CredentialStop(CommitFailure(auth.status, "prepare", {}), auth, "retry_credential_store");
    }
    // Only the copy in memory is dropped; a journal on disk stays for the next prepare to resume
    // or remove.
    submit_.reset();
    return CommitFailure("prepare_required", "prepare", "prepare_task_submit");
  }
  // The confirmation was given by one user on one device, so a change of sign-in since the prepare
  // ends it.
  if (!SameTaskInstallation(BindTaskInstallation(auth.installation), submit_->installation)) {
    submit_.reset();
    return CommitFailure("prepare_required", "prepare", "prepare_task_submit");
  }
  return CommitRootLocked(ctx, *auth.client, in);
}

// Carries the submission through publish, attach, lease and submit. Each step that succeeded is
// noted in `r`, so a repeated commit goes on after it. Failures that may pass return directly and
// keep the submission; the others go through `drop`, after which `p` and `r` must not be touched.
CommitSubmitOutput SubmitCoordinator::CommitRootLocked(const base::Context& ctx, const apiclient::Client& client,
                                                       const CommitTaskOperationInput& in) {
  PreparedSubmit& p = *submit_;
  RootSubmit& r = *p.workspace;
  const std::string workspace_id = r.local.state.workspace_id;
  auto lock_workspace = [&](std::string_view workspace) {
    return options_.publish->locks().Acquire(options_.server_url, workspace);
  };
  std::unique_ptr<localsync::WorkspaceLock> held;  // from the workspace check on
  auto drop = [&](std::string_view status, std::string_view stage, std::string_view next) {
    // Copied first: dropping ends the submission these words may belong to.
    CommitSubmitOutput out = CommitFailure(status, stage, next);
    std::unique_ptr<localsync::WorkspaceLock> taken;
    // Before the commit holds the lock itself, `drop` tries to take it for the journal removal. If
    // that fails the submission still ends, and the journal stays on disk.
    if (held == nullptr && r.journal_phase) {
      if (auto lock = lock_workspace(workspace_id); lock.ok()) taken = std::move(lock).value();
    }
    DropRoot(ctx, client, held != nullptr || taken != nullptr);
    return out;
  };

  if (in.resume_after_retry_limit) {
    // The lock is held for this block only and released at its end, because the commit takes the
    // workspace lock again further down.
    base::Result<std::unique_ptr<localsync::WorkspaceLock>> lock = lock_workspace(workspace_id);
    if (!lock.ok()) return CommitFailure("workspace_busy", "submit", "retry_commit_task_submit");
    r.automatic_retry_count = 0;
    r.retry_limit_reached = false;
    // The cleared count must reach the disk before going on, or a restart would bring the reached
    // limit back.
    if (!PersistRootJournal(JournalPhase::kTaskSubmitLeaseWait).ok()) {
      submit_.reset();
      return CommitFailure("recovery_required", "submit", "recover_workspace");
    }
  }
  r.idempotency_key = in.idempotency_key;

  // Until a request exists, the folder and its baseline must be exactly as confirmed. A built
  // request is fixed and names the revision's generation, so later edits in the folder do not
  // matter to it.
  if (!r.request) {
    base::Result<localpublish::Snapshot> scan = options_.publish->scanner().Scan(p.root);
    base::Result<localsync::LocalBaseline> local = localsync::LoadBaseline(p.root);
    const bool same = scan.ok() && scan->identity == r.snapshot.identity &&
                      scan->manifest.hash() == r.snapshot.manifest.hash() && scan->ignored == r.snapshot.ignored &&
                      local.ok() && local->state == r.local.state;
    if (!same) return drop("prepare_required", "prepare", "prepare_task_submit");
  }
  // Compared only before the first attach: the attach may change the task and its output, so a
  // retry after it would take its own effect for someone else's change.
  if (!r.attach_attempted && !r.request) {
    task::TaskContextQuery query{p.team_id, p.input.task_public_id, task::TaskContextPurpose::kAgent, kRootContextLimit, ""};
    base::Result<task::TaskContextPage> page = client.GetTaskContext(ctx, query);
    std::string word;
    if (!page.ok()) {
      word = RequestStatus(page.error());
    } else if (!EqualTaskResource(page->task, p.observed_task)) {
      word = "status_conflict";
    } else {
      std::optional<task::TaskOutputResource> found = RootOutput(*page, p.artifact_slug);
      // An output that was seen must be unchanged, and one that was not there must still be
      // absent; otherwise the user confirmed a different state of the task.
      if (p.observed_output && (!found || !EqualTaskOutput(*found, *p.observed_output))) word = "stale_submission";
      if (!p.observed_output && found) word = "status_conflict";
    }
    if (RetryStatus(word)) return CommitFailure(word, "prepare", RootMapped(word));
    if (!word.empty()) return drop(word, "prepare", RootMapped(word));
  }
  if (r.publish_required && !r.publish_done) {
    // The confirmed files are prepared again and committed in one turn.
    publish::CommitPublishOutput published =
        PublishRoot(ctx, p.root, p.artifact_slug, r.publish_manifest, r.local.state.baseline_revision);
    if (published.status != "published") {
      const std::string word = published.status.empty() ? "service_unavailable" : published.status;
      // These outcomes keep the submission, so the next commit tries the publish again; the rest
      // mean the confirmed publish can no longer be made as it was.
      if (word == "server_unavailable" || word == kRetryable.status || word == "local_state_recovery_required") {
        return CommitFailure(word, "publish", published.next_action);
      }
      return drop(word, "publish", published.next_action);
    }
    r.publish_done = true;
    // The publish moved the baseline. Without this reload, the next commit would find a baseline
    // other than the confirmed one and drop a submission that only had to be retried.
    if (base::Result<localsync::LocalBaseline> local = localsync::LoadBaseline(p.root); local.ok()) {
      r.local = std::move(local).value();
    }
  }
  base::Result<localsync::LocalBaseline> local = localsync::LoadBaseline(p.root);
  // Read again even when nothing was published: the journal and lease to come must be for the
  // server, artifact and device this submission was prepared for.
  if (!local.ok() || local->state.server_origin != options_.server_url ||
      local->state.artifact_slug != p.artifact_slug ||
      localsync::UUIDOf(local->state.device_id) != p.installation.device_id) {
    return drop("recovery_required", "publish", "recover_workspace");
  }
  base::Result<std::unique_ptr<localsync::WorkspaceLock>> lock = lock_workspace(local->state.workspace_id);
  if (!lock.ok()) return CommitFailure("workspace_busy", "attach", "retry_commit_task_submit");
  // Held by a local variable until the function returns, so the journal writes and the removal
  // below are covered on every path.
  held = std::move(lock).value();

  // A failure of a read after which the submission no longer fits; one that may pass keeps it.
  auto unfit = [&](std::string word, std::string_view stage) {
    if (RetryStatus(word)) return CommitFailure(word, stage, RootMapped(word));
    // Once a journal was written the submission had gone past its attach, so the specific word is
    // replaced by a request for a new prepare.
    if (r.journal_phase) word = "prepare_required";
    return drop(word, stage, RootMapped(word));
  };
  RootWorkspaceRead read = ReadRootWorkspace(ctx, client, *local);
  if (!read.status.empty()) return unfit(read.status, "publish");
  if (read.artifact.public_slug != p.artifact_slug) return drop("prepare_required", "publish", "prepare_task_submit");

  if (!r.attached) {
    // Set before the call, because an attach whose answer is lost may still have been made; the
    // retry then skips the comparison above and repeats the attach under the same key.
    r.attach_attempted = true;
    task::TaskOutputAttachInput attach{p.team_id, p.input.task_public_id, p.artifact_slug, r.idempotency_key};
    base::Result<task::TaskOutputAttachResult> attached = client.AttachTaskOutput(ctx, attach);
    if (!attached.ok()) {
      const std::string word = MutationStatus(attached.error(), "attach");
      if (UncertainError(attached.error())) return CommitFailure(word, "attach", RootMapped(word));
      return drop(word, "attach", RootMapped(word));
    }
    r.attached = std::move(attached).value();
  }

  // A request left by an earlier commit or a journal may already have been sent, so it is sent
  // again unchanged instead of building a new one with another lease.
  const bool resent = r.request.has_value();
  if (!resent) {
    task::TaskContextQuery query{p.team_id, p.input.task_public_id, task::TaskContextPurpose::kAgent, kRootContextLimit, ""};
    base::Result<task::TaskContextPage> page = client.GetTaskContext(ctx, query);
    std::string word;
    std::optional<task::TaskOutputResource> found;
    if (!page.ok()) {
      word = RequestStatus(page.error());
    } else if (!EqualTaskResource(page->task, r.attached->task)) {
      word = "status_conflict";
    } else if (found = RootOutput(*page, p.artifact_slug); !found || !EqualTaskOutput(*found, r.attached->output)) {
      word = "stale_submission";
    }
    if (!word.empty()) return unfit(word, "attach");
    // After a publish from 7 to 8 this turns 0 into 8. If a retry then finds 9 as the current
    // revision, the submission is dropped rather than sent for files nobody confirmed.
    if (r.confirmed_revision == 0) r.confirmed_revision = read.artifact.current_revision;
    if (r.confirmed_revision != read.artifact.current_revision) {
      return drop("prepare_required", "submit", "prepare_task_submit");
    }
    const uuid::UUID workspace = localsync::UUIDOf(local->state.workspace_id);
    base::Result<apiclient::Lease> lease = client.AcquireLease(ctx, p.artifact_slug, workspace);
    if (!lease.ok()) {
      const std::string acquire = RequestStatus(lease.error());
      if (acquire == "lease_unavailable") {
        // A refusal counts only when the submission was already waiting and the user did not just
        // resume it, so the first refusal and the one right after a resume are free.
        return RootLeaseWait(r.journal_phase == JournalPhase::kTaskSubmitLeaseWait && !in.resume_after_retry_limit);
      }
      return CommitFailure(acquire, "submit", RootMapped(acquire));
    }
    r.lease = apiclient::LeaseCondition{workspace, lease->id, lease->epoch};
    r.request = task::TaskOutputSubmitInput{p.team_id,  p.input.task_public_id, p.artifact_slug,
                                            r.attached->output.submission_generation,
                                            workspace,  lease->id,              lease->epoch,
                                            r.idempotency_key};
    // The wait is over once the lease is held, so the journal below is written with a fresh count.
    r.automatic_retry_count = 0;
    r.retry_limit_reached = false;
    // Written before the request goes out: if the process ends in between, the next prepare finds
    // the lease and key and can repeat the request. If the write fails nothing was sent yet, and
    // `drop` gives the lease back.
    if (!PersistRootJournal(JournalPhase::kTaskSubmitRequested).ok()) {
      return drop("recovery_required", "submit", "recover_workspace");
    }
    // The request is journaled but unsent at this point, and the next commit sends it by the
    // resend path.
    if (Stopped(localsync::PhaseText(JournalPhase::kTaskSubmitRequested))) {
      return CommitFailure("server_unavailable", "submit", "retry_commit_task_submit");
    }
  }
  // A lease that can no longer be renewed says nothing of a request sent under it before: that
  // request goes out once more under its key, and only a refusal of it ends the submission.
  std::string lost;
  if (resent && r.lease) {
    base::Result<apiclient::Lease> renewed = client.HeartbeatLease(ctx, p.artifact_slug, *r.lease);
    if (!renewed.ok()) {
      const std::string word = RequestStatus(renewed.error());
      // Nothing is sent on a failure that may pass; lease, request and journal stay as they are
      // for the next commit.
      if (RetryStatus(word)) return CommitFailure(word, "submit", RootMapped(word));
      lost = word;
    }
  }

  base::Result<task::TaskOutputMutationResult> submitted = client.SubmitTaskOutput(ctx, *r.request);
  if (!submitted.ok()) {
    const std::string word = MutationStatus(submitted.error(), "submit");
    // The lease stays held and journaled: the same request is sent again under it.
    if (UncertainError(submitted.error())) return CommitFailure(word, "submit", RootMapped(word));
    // A resent request can be refused precisely because the earlier one went through, so the
    // service is asked what became of it. A refusal of a first send needs no such check.
    if (resent) {
      SettledSubmission settled = SettleRefusedSubmission(ctx, client, *r.request, r.confirmed_revision);
      if (settled.outcome == SettledSubmission::Outcome::kMade) {
        submitted = std::move(settled.made);
      } else if (settled.outcome == SettledSubmission::Outcome::kUnknown) {
        // A word here means the question itself can be repeated, so the submission is kept. An
        // empty one leaves the outcome open for good, and the user is sent to look at the task.
        if (!settled.unknown.empty()) return CommitFailure(settled.unknown, "submit", RootMapped(settled.unknown));
        return drop(kOutcomeUnknown, "submit", "get_task_context");
      }
    }
  }
  // Tested again because the settling may have replaced the refusal with the submission that was
  // made.
  if (!submitted.ok()) {
    const std::string word = MutationStatus(submitted.error(), "submit");
    // When the lease was already lost before the resend, its word explains the refusal better than
    // the refusal itself does.
    if (!lost.empty()) return drop(lost, "submit", RootMapped(lost));
    return drop(word, "submit", RootMapped(word));
  }
  // Done before the result is stored, and the lease is cleared so that it is not released a second
  // time; a failed release does not change the outcome.
  if (r.lease) base::ConsumeError(client.ReleaseLease(ctx, p.artifact_slug, *r.lease));
  r.lease.reset();
  CommitSubmitOutput out = CommitFailure("submitted", "complete", "await_task_decision");
  out.task = submitted->task;
  out.output = submitted->output;
  out.artifact_slug = p.artifact_slug;
  out.revision = submitted->output.submitted_revision.value_or(0);
  out.comment_mode = std::string(kSubmitOnly);
  out.summary_comment_status = "not_requested";
  // The submission stays in memory with its result, so a repeated commit with the same key gets
  // the same answer instead of a second submission.
  r.result = out;
  if (r.journal_phase) RemoveOwnRootJournal(p);
  r.journal_phase.reset();
  return out;
}

}  // namespace mcpserver::submit
