// The prepare of a submission from a managed source set: it checks the task, the binding, the
// set, the output and the artifact, binds the facts to a fingerprint, finds the operation of the
// same request again or registers a new one, and keeps one prepared submission. It changes
// nothing on the service.
#include <algorithm>
#include <vector>

#include "content/content.h"
#include "crypto/hash.h"
#include "encoding/hex.h"
#include "jsonio/write.h"
#include "localpublish/errors.h"
#include "localsync/control.h"
#include "localsync/unreadable_journal.h"
#include "localsync/errors.h"
#include "platform/path_policy.h"
#include "mcpserver/submit/coordinator.h"
#include "mcpserver/submit/locks.h"
#include "mcpserver/submit/summary_text.h"
#include "mcpserver/task/validation.h"
#include "unicode/unicode.h"

namespace mcpserver::submit {
namespace {

// Compared with the byte length of the string: 100 two-byte letters already fill it.
constexpr std::size_t kMaxArtifactTitleBytes = 200;
// SupersedeAndWrite both writes this word and looks for it when it makes room, so the two uses
// must stay the same.
constexpr std::string_view kSuperseded = "operation_superseded";
const std::vector<std::string> kAllowedModes{std::string(kSubmitOnly), std::string(kSubmitWithAISummary)};

// True from the published revision onward. The three earlier stages give false, and so does
// "terminal", which no longer tells how far the operation came.
bool PublishDone(std::string_view stage) {
  return stage == stage::kRevisionPublished || stage == stage::kOutputAttached || stage == stage::kSubmissionPending ||
         stage == stage::kSubmitted || stage == stage::kSummaryCommentPending ||
         stage == stage::kSummaryCommentAdded || stage == stage::kSummaryCommentFailed;
}

// Builds the answer for a live operation: the facts come from its record, the file list and sizes
// from the set. The next action passed in is only a default and may be replaced at the end.
PrepareSubmitOutput OperationOutput(const SubmitOperation& op, const localpublish::ManagedSourceSet& set,
                                    std::string_view status, std::string_view next_action) {
  PrepareSubmitOutput out;
  out.status = std::string(status);
  out.next_action = std::string(next_action);
  out.task_title = op.task_title;
  out.artifact_title = op.artifact_title;
  out.source_set_id = op.source_set_id;
  out.action = op.action;
  out.confirmation_hash = op.confirmation_hash;
  out.idempotency_key = op.idempotency_key;
  out.automatic_retry_count = op.automatic_retry_count;
  out.retry_limit_reached = op.retry_limit_reached;
  out.work_summary = op.work_summary;
  out.conclusion = op.conclusion;
  out.expected_submission_generation = op.relation_generation;
  out.file_count = static_cast<std::int64_t>(set.manifest.files().size());
  out.total_bytes = set.manifest.total_bytes();
  out.paths = set.paths;
  // Tells whether the commit still has a publish step ahead of it, judged by the recorded stage
  // and not by existing_revision_ready.
  out.publish_required = !PublishDone(op.stage);
  // A version 2 operation is offered submit-only, in line with what SelectedMode reports for it.
  out.allowed_comment_modes = op.legacy ? std::vector<std::string>{std::string(kSubmitOnly)} : kAllowedModes;
  out.comment_mode = SelectedMode(op);
  // The retry limit wins over a recorded key: an operation that has used up its retries must not
  // be told to try again in 5 seconds.
  if (op.retry_limit_reached) {
    out.next_action = "retry_submit_later";
  } else if (!op.idempotency_key.empty()) {
    out.next_action = "retry_commit_task_submit";
    out.retry_after_seconds = 5;
  }
  return out;
}

// The answer for an operation found again. A fresh operation gets OperationOutput directly, so its
// first answer carries no key; a repeated prepare of it may, from the branch below. The key goes
// into the answer only, and the record stays as it was.
PrepareSubmitOutput RecoveryOutput(const SubmitOperation& op, const localpublish::ManagedSourceSet& set) {
  PrepareSubmitOutput out = OperationOutput(op, set, "prepared", "commit_task_submit");
  if (!op.legacy && op.stage == stage::kSourcePrepared && op.idempotency_key.empty() && op.host != "codex") {
    // A DudoRazed host learns the key its first commit must present.
    out.idempotency_key = IdempotencyKeyFor(op.confirmation_hash);
    out.next_action = "retry_commit_task_submit";
  }
  return out;
}

// The answer for an operation that has ended. It carries no confirmation hash and no key, so
// nothing can be committed from it; the texts and file list are added only when the submission was
// made.
PrepareSubmitOutput FinishedOutput(const SubmitOperation& op, const localpublish::ManagedSourceSet& set,
                                   std::string_view status, std::string_view next_action) {
  PrepareSubmitOutput out = PrepareFailure(status, next_action);
  out.task_title = op.task_title;
  out.artifact_title = op.artifact_title;
  out.source_set_id = op.source_set_id;
  out.action = op.action;
  if (status == "already_submitted") {
    out.work_summary = op.work_summary;
    out.conclusion = op.conclusion;
    out.allowed_comment_modes = op.legacy ? std::vector<std::string>{std::string(kSubmitOnly)} : kAllowedModes;
    out.comment_mode = SelectedMode(op);
    out.file_count = static_cast<std::int64_t>(set.manifest.files().size());
    out.total_bytes = set.manifest.total_bytes();
    out.paths = set.paths;
  }
  return out;
}

// Outputs whose artifact was deleted are dropped first, so they neither ask for a decision nor can
// be chosen for an update.
std::vector<task::TaskOutputResource> ActiveOutputs(const task::TaskContextPage& page) {
  std::vector<task::TaskOutputResource> active;
  for (const task::TaskOutputResource& output : page.outputs) {
    if (!output.artifact_deleted) active.push_back(output);
  }
  return active;
}

// Without a slug a choice is made only when there is nothing to choose between: one active output
// is taken, while two give no result and the caller answers "not_found".
std::optional<task::TaskOutputResource> SelectOutput(const std::vector<task::TaskOutputResource>& active,
                                                     std::string_view slug) {
  if (slug.empty() && active.size() == 1) return active.front();
  for (const task::TaskOutputResource& output : active) {
    if (!slug.empty() && output.artifact_slug == slug) return output;
  }
  return std::nullopt;
}

// The request as it goes into the confirmation hash. Empty optional fields are left out, but both
// summary texts are written even when empty.
jsonio::Value InputRecord(const PrepareSubmitTaskInput& in) {
  jsonio::Value v = jsonio::Value::EmptyObject();
  v.Set("team_id", jsonio::Value::String(in.team_id));
  v.Set("task_public_id", jsonio::Value::String(in.task_public_id));
  auto optional = [&v](std::string key, const std::string& text) {
    if (!text.empty()) v.Set(std::move(key), jsonio::Value::String(text));
  };
  optional("workspace_root", in.workspace_root);
  optional("artifact_slug", in.artifact_slug);
  optional("source_set_id", in.source_set_id);
  optional("action", in.action);
  optional("title", in.title);
  v.Set("work_summary", jsonio::Value::String(in.work_summary));
  v.Set("conclusion", jsonio::Value::String(in.conclusion));
  return v;
}

}  // namespace

// Holds the coordinator's lock for the whole prepare, since both paths replace submit_. A source
// set id takes precedence over a workspace root; the root path ends in PrepareLocked as well when
// it hands its files over as a set.
PrepareSubmitOutput SubmitCoordinator::Prepare(const base::Context& ctx, const PrepareSubmitTaskInput& in) {
  base::CallLock lock(mu_, ctx);
  if (!lock.held()) return PrepareFailure("workspace_busy", "retry_prepare_task_submit");
  if (options_.publish == nullptr) return PrepareFailure("host_upgrade_required", "upgrade_client");
  if (!in.source_set_id.empty()) return PrepareLocked(ctx, in);
  return PrepareWorkspaceRoot(ctx, in);
}

// Runs under the lock taken by Prepare. The steps are: task, binding, set, resume of a live
// operation, output and artifact, fingerprint, new record. The input is taken by value because its
// texts are replaced by their normalized form. The bound folder is given only by
// PrepareWorkspaceRoot.
PrepareSubmitOutput SubmitCoordinator::PrepareLocked(const base::Context& ctx, PrepareSubmitTaskInput in,
                                                     const std::optional<BoundRoot>& bound) {
  const localsync::LocalBaseline* baseline = bound ? &bound->local : nullptr;
  // Dropped before any check, so a prepare that fails leaves no earlier submission to commit.
  submit_.reset();
  // Both texts empty asks only to resume something. With just one of them empty, the request goes
  // through normalization like any other.
  const bool recovery_only = in.work_summary.empty() && in.conclusion.empty();
  if (!recovery_only) {
    // The artifact title is not known yet, so a placeholder stands in and the texts are normalized
    // again below with the real one. This early pass lets them be compared with recorded texts,
    // which were normalized before they were stored.
    base::Result<SummaryTexts> texts = NormalizeSummary(in.work_summary, in.conclusion, kPlaceholderSummaryTitle);
    if (!texts.ok()) return PrepareFailure("invalid_request", "stop_terminal");
    in.work_summary = texts->work_summary;
    in.conclusion = texts->conclusion;
  }
  Authenticated auth = AuthenticatedClient(ctx);
  if (!auth.client) {
    return CredentialStop(PrepareFailure(auth.status, {}), auth, TaskNextAction(auth.status, "prepare_task_submit"));
  }
  const apiclient::Client& client = *auth.client;

  base::Result<uuid::UUID> team_id = ParseTaskToolUUID(in.team_id);
  if (!team_id.ok()) return PrepareFailure("not_found", "stop_terminal");
  base::Result<task::TaskContextPage> page = ReadTaskContext(ctx, client, *team_id, in.task_public_id);
  // A failed read, a task of another team and an archived task all get the same word.
  if (!page.ok() || page->task.team_id != *team_id || page->task.archived_at.has_value()) {
    return PrepareFailure("not_found", "stop_terminal");
  }

  // The source set's owner: the host's bound workspace, else a task app remembered for this task.
  const std::string host = HostWord();
  publish::CommitPublishOutput readiness = options_.publish->PublishReadiness(ctx);
  // The identity in this binding decides which sets can be loaded and is part of the fingerprint,
  // so it has to be settled before either is used.
  localpublish::ManagedSourceSetBinding binding{host, options_.publish->WorkspaceIdentity()};
  bool task_app_source = false;
  // The host's own workspace comes first. If it is not ready or has no identity, a binding granted
  // through a task app is used; only without one does the answer give the readiness problem.
  if (!readiness.status.empty() || host.empty() || binding.workspace_identity.empty()) {
    std::optional<localpublish::ManagedSourceSetBinding> granted = TaskAppBinding(auth.installation, page->task);
    if (granted) {
      binding = *granted;
      task_app_source = true;
    } else if (!readiness.status.empty()) {
      return PrepareFailure(readiness.status, readiness.next_action);
    } else {
      return PrepareFailure("invalid_workspace", "choose_valid_workspace");
    }
  }
  localpublish::ManagedFileStager* stager = Stager();
  if (stager == nullptr) return PrepareFailure("invalid_source_set", "stop_terminal");
  base::Result<localpublish::ManagedSourceSet> set = stager->Load(in.source_set_id, binding);
  // A ready host workspace may still not own this set, so the task app's binding gets a second
  // try. The binding changes only when the load succeeds; otherwise the first error is kept for
  // the answer below.
  if (!set.ok() && !task_app_source) {
    if (std::optional<localpublish::ManagedSourceSetBinding> granted = TaskAppBinding(auth.installation, page->task)) {
      if (base::Result<localpublish::ManagedSourceSet> again = stager->Load(in.source_set_id, *granted); again.ok()) {
        binding = *granted;
        task_app_source = true;
        set = std::move(again);
      }
    }
  }
  bool retained = false;
  // Expired has two cases. A set marked terminal before its time ran out is reactivated: with
  // expires_at at 18:00, a prepare at 12:00 gets it back. At 19:00 it is merely kept, which is
  // enough to report or resume its recorded operations but not to start a new one.
  if (!set.ok() && set.error().Is(localpublish::kErrManagedSetExpired)) {
    base::Result<localpublish::ManagedSourceSet> kept = stager->LoadRetained(in.source_set_id, binding);
    if (kept.ok()) {
      if (kept->terminal_at.has_value() && Now() < kept->expires_at) {
        set = stager->Reactivate(in.source_set_id, binding);
      } else {
        set = std::move(kept);
        retained = true;
      }
    }
  }
  // Also reached when the reactivation failed, as set then holds that error.
  if (!set.ok()) {
    if (set.error().Is(localpublish::kErrManagedSetExpired)) return PrepareFailure("source_set_expired", "stop_terminal");
    return PrepareFailure("invalid_source_set", "stop_terminal");
  }
  const std::vector<task::TaskOutputResource> active = ActiveOutputs(*page);
  const TaskInstallationBinding installation = BindTaskInstallation(auth.installation);

  // Makes a recorded operation the prepared submission and answers from it. Nothing is written to
  // the journal. It reads set and page by reference, so both must be settled before it is called.
  auto resume = [&](const SubmitOperation& op, PrepareSubmitTaskInput input,
                    std::optional<task::TaskOutputResource> observed) -> PrepareSubmitOutput {
    submit_ = PreparedSubmit{op.confirmation_hash, installation, std::move(input), op.task_team_id, set->root,
                             op.artifact_slug,     page->task,   std::move(observed), op, std::nullopt,
                             bound ? bound->root : std::string(),
                             bound ? bound->local.state.workspace_id : std::string(), op};
    return RecoveryOutput(op, *set);
  };

  // A damaged record names no operation that could be resumed; set aside, it no longer keeps the
  // set's other records from loading. (What it may have sent is weighed below against what the
  // task shows.)
  base::ConsumeError(SetAsideUnreadableOperations(set->root));
  // The same request on the same set and binding resumes its live operation.
  if (base::Result<std::vector<SubmitOperation>> ops = LoadOperations(set->root); ops.ok()) {
    for (const SubmitOperation& op : *ops) {
      // A record for another set, content, task, device, user, host or workspace is passed over,
      // not treated as an error.
      if (op.source_set_id != set->source_set_id || op.source_manifest_hash != set->manifest.hash() ||
          op.task_team_id.String() != in.team_id || op.task_public_id != in.task_public_id ||
          op.device_id != auth.installation.device_id || op.principal_user_id != auth.installation.user_id ||
          op.host != host || op.workspace_identity != binding.workspace_identity) {
        continue;
      }
      // Records are compared on the service origin whatever their version: an operation of
      // another service is never resumed here.
      if (op.server_origin != options_.server_url) return PrepareFailure("recovery_required", "stop_terminal");
      // An action or title the caller left out counts as the recorded one, so a short request can
      // still find its operation.
      const std::string action = in.action.empty() ? op.action : in.action;
      std::string title(unicode::TrimSpace(in.title));
      if (title.empty()) title = op.title;
      if (action != op.action || title != op.title) continue;
      // A version 2 record is matched without its texts, which is how a request with both texts
      // empty can resume one. For a current record both normalized texts must be equal.
      if (!op.legacy && (in.work_summary != op.work_summary || in.conclusion != op.conclusion)) continue;
      if (!in.artifact_slug.empty() && in.artifact_slug != op.artifact_slug) continue;
      // Must come before the live test, since a submitted operation is not live and would be
      // passed over.
      if (op.terminal_status == stage::kSubmitted) {
        MarkSetTerminal(set->source_set_id);
        return FinishedOutput(op, *set, "already_submitted", "await_task_decision");
      }
      // An operation that ended in another way does not decide here; the fingerprint look-up below
      // does, once the facts are known.
      if (!op.live()) continue;
      std::optional<task::TaskOutputResource> observed;
      // The output as the task shows it now, not as recorded. It stays empty if the artifact is
      // not among the active outputs.
      if (!op.artifact_slug.empty()) {
        auto it = std::find_if(active.begin(), active.end(),
                               [&](const task::TaskOutputResource& o) { return o.artifact_slug == op.artifact_slug; });
        if (it != active.end()) observed = *it;
      }
      return resume(op, in, std::move(observed));
    }
  }
  // Nothing could be resumed, and without texts there is nothing to make a new submission from.
  if (recovery_only) return PrepareFailure("invalid_request", "stop_terminal");

  // A task with an active output takes nothing but an explicit "update"; even "new" is sent back
  // for a decision. The answer shows the title of the first active output.
  if (!active.empty() && in.action != "update") {
    PrepareSubmitOutput out = PrepareFailure("existing_output_decision_required", "choose_update_existing_or_cancel");
    out.task_title = page->task.title;
    out.artifact_title = active.front().title;
    out.source_set_id = set->source_set_id;
    out.file_count = static_cast<std::int64_t>(set->manifest.files().size());
    out.total_bytes = set->manifest.total_bytes();
    out.paths = set->paths;
    return out;
  }
  // Only an update or a task without active outputs gets this far, so an empty action can mean
  // "new".
  const std::string action = in.action.empty() ? "new" : in.action;
  if (action == "update" && active.empty()) {
    return PrepareFailure(in.artifact_slug.empty() ? "not_found" : "task_artifact_team_mismatch", "stop_terminal");
  }
  // For a new artifact these three keep their defaults, and the facts and the record below are
  // filled from them.
  std::optional<task::TaskOutputResource> selected;
  apiclient::ArtifactSummary artifact;
  bool ready = false;
  if (action == "update") {
    selected = SelectOutput(active, in.artifact_slug);
    if (!selected) return PrepareFailure("not_found", "stop_terminal");
    base::Result<apiclient::ArtifactSummary> read = client.GetArtifact(ctx, selected->artifact_slug);
    if (!read.ok()) {
      // A read that may pass is no verdict on the artifact.
      if (UncertainError(read.error())) return PrepareFailure("service_unavailable", "retry_prepare_task_submit");
      return PrepareFailure("not_found", "stop_terminal");
    }
    // Submitting an update needs at least editor rights on the artifact; with less, the artifact
    // is reported as not found.
    if (!apiclient::AtLeast(read->permission, apiclient::Permission::kEditor)) {
      return PrepareFailure("not_found", "stop_terminal");
    }
    artifact = *read;
    // A workspace already synced to exactly this revision of these files needs no publish.
    ready = baseline && baseline->state.artifact_slug == artifact.public_slug &&
            baseline->state.baseline_revision == artifact.current_revision &&
            content::SameContent(baseline->manifest, set->manifest);
    publish::PreparePublishOutput publish;
    // Preset so that a folder already at this revision, for which the publish check is skipped,
    // passes the test below.
    publish.status = "prepared";
    if (!ready) publish = options_.publish->Twin()->PrepareTaskSource(ctx, *set, artifact, binding, task_app_source);
    if (publish.status != "prepared") {
      const std::string word = publish.status.empty() ? "service_unavailable" : PrepareStatusWord(publish.status);
      const std::string mapped = word == "target_unavailable" ? "not_found" : word;
      // Whether to retry is judged on the publish word before translation. An empty word counts as
      // passing and gives a retry too.
      return PrepareFailure(mapped, RetryStatus(publish.status) || publish.status.empty() ? "retry_prepare_task_submit"
                                                                                        : "stop_terminal");
    }
  }
  // A new artifact without a title takes the task's title. An update keeps the artifact's own
  // title, whatever title the request gave.
  std::string title(unicode::TrimSpace(in.title));
  if (action == "new" && title.empty()) title = page->task.title;
  if (action == "update") title = artifact.title;
  // The service takes artifact titles of at most 200 bytes; a longer one could never be created.
  if (title.empty() || title.size() > kMaxArtifactTitleBytes) return PrepareFailure("invalid_request", "stop_terminal");
  // The second normalization, now with the real title; its result is what gets hashed, recorded
  // and later formatted into the comment.
  base::Result<SummaryTexts> texts = NormalizeSummary(in.work_summary, in.conclusion, title);
  if (!texts.ok()) return PrepareFailure("invalid_request", "stop_terminal");
  // The texts can become a comment on the task, so a text that contains one of these identifiers
  // is refused.
  const std::vector<std::string> identities{in.task_public_id,
                                            artifact.public_slug,
                                            page->task.team_id.String(),
                                            auth.installation.device_id.String(),
                                            auth.installation.user_id.String(),
                                            binding.workspace_identity,
                                            set->source_set_id,
                                            baseline ? baseline->state.workspace_id : std::string()};
  if (SummaryContainsInternalIdentity(texts->work_summary, texts->conclusion, identities)) {
    return PrepareFailure("invalid_request", "stop_terminal");
  }

  // The facts that make two requests the same. The key names, their order and the values all go
  // into the hash, so changing any of them means records already on disk are no longer found by
  // fingerprint.
  jsonio::Value facts = jsonio::Value::EmptyObject();
  facts.Set("ServerOrigin", jsonio::Value::String(options_.server_url));
  facts.Set("Host", jsonio::Value::String(host));
  facts.Set("WorkspaceIdentity", jsonio::Value::String(binding.workspace_identity));
  facts.Set("DeviceID", jsonio::Value::String(auth.installation.device_id.String()));
  facts.Set("PrincipalUserID", jsonio::Value::String(auth.installation.user_id.String()));
  facts.Set("TaskTeamID", jsonio::Value::String(team_id->String()));
  facts.Set("TaskPublicID", jsonio::Value::String(in.task_public_id));
  // Any change that moves the task's update time gives a new fingerprint, so an operation prepared
  // before it is not found by this look-up.
  facts.Set("TaskUpdatedAt", jsonio::Value::String(page->task.updated_at.Format()));
  facts.Set("Action", jsonio::Value::String(action));
  facts.Set("ArtifactSlug", jsonio::Value::String(artifact.public_slug));
  facts.Set("BaseRevision", jsonio::Value::Int(artifact.current_revision));
  // A submission made meanwhile shows here: a generation that went from 3 to 4 gives another
  // fingerprint.
  facts.Set("RelationGeneration", jsonio::Value::Int(selected ? selected->submission_generation : 0));
  facts.Set("AttachRequired", jsonio::Value::Bool(false));
  facts.Set("SourceSetID", jsonio::Value::String(set->source_set_id));
  facts.Set("SourceManifestHash", jsonio::Value::String(set->manifest.hash()));
  facts.Set("EntryPath", jsonio::Value::String(set->entry_path));
  facts.Set("Title", jsonio::Value::String(title));
  facts.Set("WorkSummary", jsonio::Value::String(texts->work_summary));
  facts.Set("Conclusion", jsonio::Value::String(texts->conclusion));
  const std::string fingerprint =
      encoding::HexEncode(crypto::Sha256(jsonio::Write(facts, jsonio::Escaping::kHtmlSafe)));

  // The fingerprint look-up: an operation with exactly these facts decides.
  base::Result<std::vector<SubmitOperation>> ops = LoadOperations(set->root);
  // Here an unreadable store stops the prepare, while the earlier look-up went on without it.
  // Writing a new operation without knowing the others could repeat one that is still running.
  if (!ops.ok()) return PrepareFailure("recovery_required", "stop_terminal");
  for (SubmitOperation& op : *ops) {
    if (op.fingerprint != fingerprint) continue;
    // These values are part of the fingerprint themselves, so a record that matches the hash but
    // not the values contradicts itself.
    if (op.device_id != auth.installation.device_id || op.principal_user_id != auth.installation.user_id ||
        op.server_origin != options_.server_url || op.host != host || op.workspace_identity != binding.workspace_identity) {
      return PrepareFailure("recovery_required", "stop_terminal");
    }
    if (op.terminal_status == stage::kSubmitted) {
      MarkSetTerminal(set->source_set_id);
      return FinishedOutput(op, *set, "already_submitted", "await_task_decision");
    }
    // The same facts cannot be started again while their record exists. This includes superseded
    // wording: going from text A to B and back to A, with nothing else changed, ends here.
    if (!op.live()) {
      MarkSetTerminal(set->source_set_id);
      return FinishedOutput(op, *set, "operation_already_terminal", "stop_terminal");
    }
    // Two deadlines apply. Without a key the operation must be confirmed within 30 minutes, and
    // with one it may run for 24 hours. Created at 10:00, it expires after 10:30 if no key is
    // recorded, and otherwise after 10:00 the next day.
    const timestamp::Timestamp now = Now();
    if (op.expires_at < now || (op.idempotency_key.empty() && op.confirmation_expires_at < now)) {
      // The expiry is recorded as an ending, so a later prepare with the same facts meets an ended
      // operation.
      op.stage = std::string(stage::kTerminal);
      op.terminal_status = "confirmation_expired";
      base::ConsumeError(WriteRecord(set->root, op));
      MarkSetTerminal(set->source_set_id);
      return FinishedOutput(op, *set, "confirmation_expired", "stop_for_fresh_user_intent");
    }
    // The task title is not one of the hashed facts, so the current one is shown. It changes the
    // copy in memory; the record is not rewritten here.
    op.task_title = page->task.title;
    // The kept input is rebuilt from the record, not taken from the caller, so that it agrees with
    // the operation being resumed. The workspace root stays empty because the set is named
    // directly.
    PrepareSubmitTaskInput rebuilt;
    rebuilt.team_id = op.task_team_id.String();
    rebuilt.task_public_id = op.task_public_id;
    rebuilt.artifact_slug = op.artifact_slug;
    rebuilt.source_set_id = op.source_set_id;
    rebuilt.action = op.action;
    rebuilt.title = op.title;
    rebuilt.work_summary = op.work_summary;
    rebuilt.conclusion = op.conclusion;
    return resume(op, std::move(rebuilt), selected);
  }
  // Checked after both look-ups, so an expired set can still report or resume what it already has,
  // but nothing new is begun on it.
  if (retained) return PrepareFailure("source_set_expired", "stop_terminal");
  // The task already holds a submission of exactly this revision of these files, undecided or
  // accepted: whatever became of the record of the operation that made it (lost with its
  // process, deleted, damaged and set aside), it is reported, not submitted again, as a root
  // submission's prepare reports it.
  if (ready && selected->submitted_revision == artifact.current_revision &&
      !selected->submission_stale &&
      (!selected->current_decision || selected->current_decision->decision == task::AcceptanceDecision::kAccepted)) {
    // Being ready needs the baseline of a bound folder and an update, so selected is set whenever
    // this point is reached. A stale submission, or one with a decision other than accepted, goes
    // on to a new operation.
    MarkSetTerminal(set->source_set_id);
    PrepareSubmitOutput out = PrepareFailure("already_submitted", "await_task_decision");
    // No record may be left to answer from, so the task and the output are included as the service
    // shows them.
    out.task = page->task;
    out.task_title = page->task.title;
    out.output = selected;
    out.artifact_slug = artifact.public_slug;
    out.artifact_title = artifact.title;
    out.source_set_id = set->source_set_id;
    out.action = action;
    out.expected_submission_generation = selected->submission_generation;
    out.file_count = static_cast<std::int64_t>(set->manifest.files().size());
    out.total_bytes = set->manifest.total_bytes();
    out.paths = set->paths;
    out.work_summary = texts->work_summary;
    out.conclusion = texts->conclusion;
    return out;
  }

  // The normalized texts go into the hash and into the kept input, so both agree with the record
  // written below.
  PrepareSubmitTaskInput hashed = in;
  hashed.work_summary = texts->work_summary;
  hashed.conclusion = texts->conclusion;
  crypto::RandomSource& random = options_.random != nullptr ? *options_.random : crypto::SystemRandom();
  // The fingerprint is the same whenever the facts are; this hash also takes the random source and
  // names one particular operation. The record's file name is derived from it.
  base::Result<std::string> hash = NewTaskConfirmationHash(random, "submit_task_output_v3", options_.server_url,
                                                           installation, InputRecord(hashed), facts);
  if (!hash.ok()) return PrepareFailure("service_unavailable", "retry_prepare_task_submit");

  // The comment mode and the idempotency key are left empty: neither is decided before the
  // operation is confirmed, and the empty key is what makes the shorter deadline apply.
  SubmitOperation op;
  op.fingerprint = fingerprint;
  op.confirmation_hash = *hash;
  op.stage = std::string(stage::kSourcePrepared);
  op.work_summary = texts->work_summary;
  op.conclusion = texts->conclusion;
  op.action = action;
  op.source_set_id = set->source_set_id;
  op.source_manifest_hash = set->manifest.hash();
  op.entry_path = set->entry_path;
  op.title = title;
  op.server_origin = options_.server_url;
  op.host = host;
  op.workspace_identity = binding.workspace_identity;
  op.device_id = auth.installation.device_id;
  op.principal_user_id = auth.installation.user_id;
  op.task_team_id = *team_id;
  op.task_public_id = in.task_public_id;
  op.task_title = page->task.title;
  op.task_updated_at = page->task.updated_at;
  op.artifact_slug = artifact.public_slug;
  // For an update this is the artifact's current title, for a new artifact the title it is to be
  // created with.
  op.artifact_title = title;
  op.base_revision = artifact.current_revision;
  op.relation_generation = selected ? selected->submission_generation : 0;
  op.created_at = Now();
  op.confirmation_expires_at = op.created_at.Add(std::chrono::minutes(30));
  op.expires_at = op.created_at.Add(std::chrono::hours(24));
  // When the bound folder already holds exactly the base revision of these files, the operation
  // points at that revision. If the workspace id does not parse, these fields keep their defaults.
  if (baseline && action == "update" && baseline->state.artifact_slug == op.artifact_slug &&
      baseline->state.baseline_revision == op.base_revision && content::SameContent(baseline->manifest, set->manifest)) {
    if (base::Result<uuid::UUID> workspace = uuid::Parse(baseline->state.workspace_id); workspace.ok()) {
      op.existing_revision_ready = true;
      op.revision = op.base_revision;
      op.workspace_id = *workspace;
    }
  }
  // The record must be on disk before the operation is kept or offered, since a repeated commit
  // resumes from it.
  if (!SupersedeAndWrite(ctx, set->root, op).ok()) return PrepareFailure("recovery_required", "stop_terminal");
  submit_ = PreparedSubmit{op.confirmation_hash, installation, hashed, *team_id, set->root,
                           op.artifact_slug,     page->task,   selected, op, std::nullopt,
                           bound ? bound->root : std::string(),
                           bound ? bound->local.state.workspace_id : std::string(), op};
  return OperationOutput(op, *set, "prepared", "commit_task_submit");
}

// Ends the set's older unconfirmed operations, makes room if the store is full, and writes the new
// record last. If an earlier step fails, the new operation is not written.
base::Status SubmitCoordinator::SupersedeAndWrite(const base::Context& ctx, const std::string& root,
                                                  const SubmitOperation& op) {
  ASSIGN_OR_RETURN(std::vector<SubmitOperation> ops, LoadOperations(root));
  for (const SubmitOperation& old : ops) {
    // Operations that have ended or moved past the first stage are left alone, so a confirmed one
    // is not ended by a later prepare.
    if (!old.live() || old.fingerprint == op.fingerprint || old.stage != stage::kSourcePrepared) continue;
    // Under the old operation's own lock, and read again under it: a dispatch or commit that
    // confirmed it meanwhile keeps it.
    ASSIGN_OR_RETURN(std::unique_ptr<localsync::WorkspaceLock> lock,
                     AcquireSubmitLock(ctx, options_.publish->locks(),
                                       options_.clock != nullptr ? *options_.clock : base::SystemClock(),
                                       options_.server_url, OperationLockID(old.confirmation_hash), kOperationLockWait));
    ASSIGN_OR_RETURN(std::string path, OperationPath(root, old.confirmation_hash));
    ASSIGN_OR_RETURN(SubmitOperation current, ReadOperation(path));
    // The state read under the lock decides, not the one loaded before it. If the operation was
    // confirmed in between, its record is left as it is.
    if (current.live() && current.stage == stage::kSourcePrepared) {
      current.stage = std::string(stage::kTerminal);
      current.terminal_status = std::string(kSuperseded);
      RETURN_IF_ERROR(WriteRecord(root, current));
    }
    // Closed here rather than at the end of the scope so that a failure is returned, and so that
    // one operation's lock is released before the next is taken.
    RETURN_IF_ERROR(lock->Close());
  }
  // The number of records before the new one is added; superseded ones still count, as their files
  // remain.
  std::size_t files = ops.size();
  if (files >= kMaxOperations) {
    // A superseded operation was never confirmed: nothing of it reached the service and no
    // commit can reach it any more. Its record makes room for a live one, so a set is never
    // full of requests that were only reworded.
    ASSIGN_OR_RETURN(ops, LoadOperations(root));
    // Loaded again because the first list predates the changes above. With 32 records of which 3
    // are superseded, all 3 are removed and the new one becomes the 30th. With 32 others, the
    // prepare fails.
    for (const SubmitOperation& old : ops) {
      if (old.terminal_status != kSuperseded) continue;
      RETURN_IF_ERROR(RemoveOperation(root, old.confirmation_hash));
      --files;
    }
  }
  if (files >= kMaxOperations) return kErrTooManyOperations;
  return WriteRecord(root, op);
}

// Submits the bound folder. It finishes a stopped publish, checks that the folder belongs to this
// service and device, and then either continues a submission journaled on the root or copies the
// files into a managed set for PrepareLocked. The order matters: each step reads folder state that
// the one before may have changed.
PrepareSubmitOutput SubmitCoordinator::PrepareWorkspaceRoot(const base::Context& ctx, const PrepareSubmitTaskInput& in) {
  submit_.reset();
  localpublish::ManagedFileStager* stager = Stager();
  // The same readiness and identity checks as any publish of the host's workspace: only the
  // bound workspace itself is submitted from its root or handed over.
  publish::CommitPublishOutput readiness = options_.publish->PublishReadiness(ctx);
  if (!readiness.status.empty()) return PrepareFailure(readiness.status, readiness.next_action);
  const std::string host = HostWord();
  const std::string identity = options_.publish->WorkspaceIdentity();
  base::Result<localpublish::Snapshot> scan = options_.publish->scanner().Scan(in.workspace_root);
  // Later steps take the first file of the manifest, so an empty folder has to stop here.
  if (!scan.ok() || scan->manifest.files().empty()) return PrepareFailure("invalid_source_set", "fix_workspace_files");
  // The folder named in the request must be the host's bound workspace, not merely a readable
  // folder.
  if (identity.empty() || host.empty() || scan->identity != identity) {
    return PrepareFailure("invalid_workspace", "choose_valid_workspace");
  }
  // The folder's own state: only a folder bound to an artifact of this service by this device is
  // submitted from its root, and only as that artifact. A folder never published is published
  // (and so bound) first.
  Authenticated auth = AuthenticatedClient(ctx);
  if (!auth.client) {
    return CredentialStop(PrepareFailure(auth.status, {}), auth, TaskNextAction(auth.status, "prepare_task_submit"));
  }
  // A publish of the folder that stopped (its answer lost, its process ended) is finished first,
  // as every publish call of the folder does, so that the folder's state shows the revision it
  // made before the submission builds on it.
  if (base::Result<localsync::Control> pending = localsync::ExistingControl(scan->root); pending.ok()) {
    base::Result<localsync::Journal> read = localsync::LoadJournal(*pending);
    // Only a publish is recovered at this point. A journaled submission is picked up further down,
    // and a journal that cannot be read is left to the checks there.
    if (read.ok() && read->kind == localsync::JournalKind::kPublish) {
      std::optional<publish::PreparePublishOutput> recovered =
          options_.publish->Twin()->RecoverFolder(ctx, scan->root);
      // No answer, a recovered publish and a prepared one all let the submission go on; any other
      // word is passed to the caller.
      if (recovered && recovered->status != "publish_recovered" && recovered->status != "prepared") {
        return PrepareFailure(recovered->status, recovered->next_action);
      }
      // The folder is scanned again after the recovery, so that the files submitted are those
      // present once it has finished.
      scan = options_.publish->scanner().Scan(in.workspace_root);
      if (!scan.ok() || scan->manifest.files().empty()) return PrepareFailure("invalid_source_set", "fix_workspace_files");
    }
  }
  // Loaded after the recovery, because the baseline supplies the revision that the submission is
  // compared with.
  base::Result<localsync::LocalBaseline> loaded = localsync::LoadBaseline(scan->root);
  if (!loaded.ok()) return PrepareFailure("publish_required", "prepare_publish");
  const localsync::LocalBaseline baseline = std::move(loaded).value();
  // The folder must belong to this service and this device, and a slug given in the request must
  // be the one the folder is bound to.
  if (baseline.state.server_origin != options_.server_url ||
      localsync::UUIDOf(baseline.state.device_id) != auth.installation.device_id ||
      (!in.artifact_slug.empty() && in.artifact_slug != baseline.state.artifact_slug)) {
    return PrepareFailure("artifact_required", "prepare_publish");
  }
  // A submission journaled on the root is finished (or confirmed again) from the root; without a
  // stager the root is the only way to submit.
  std::optional<localsync::Journal> journal;
  base::Result<localsync::Control> resolved = localsync::ResolveControl(scan->root);
  // Another account holds a name the folder's operations need beside it: nothing is submitted from it.
  if (resolved.ok() && !localsync::CheckOwnFolder(*resolved).ok()) {
    return PrepareFailure("workspace_control_unavailable", "choose_safe_workspace");
  }
  if (resolved.ok() && localsync::JournalUnreadable(*resolved)) {
    // It names no submission to finish: it is set aside in a backup in the folder, with
    // whatever the directory held, and the prepare goes on from the folder as it is.
    crypto::RandomSource& random = options_.random != nullptr ? *options_.random : crypto::SystemRandom();
    base::Result<std::vector<std::string>> kept = localsync::LockAndSetAsideUnreadableJournal(
        *resolved, baseline.state.server_origin, options_.publish->locks(),
        options_.clock != nullptr ? *options_.clock : base::SystemClock(), random);
    if (!kept.ok()) {
      const base::Error& e = kept.error();
      // A busy workspace may be free on the next try, so it is the one failure here that asks for
      // a plain retry.
      if (e.Is(localsync::kErrWorkspaceBusy)) return PrepareFailure("workspace_busy", "retry_prepare_task_submit");
      if (e.Is(localsync::kErrControlUnavailable)) {
        return PrepareFailure("workspace_control_unavailable", "choose_safe_workspace");
      }
      return PrepareFailure("recovery_required", "recover_workspace");
    }
  }
  base::Result<localsync::Control> control = localsync::ExistingControl(scan->root);
  if (control.ok()) {
    base::Result<localsync::Journal> read = localsync::LoadJournal(*control);
    // A missing journal is the normal case. Any other failure stops, since a submission could be
    // recorded there; a journal of another kind is ignored.
    if (!read.ok() && !read.error().Is(localsync::kErrJournalMissing)) {
      return PrepareFailure("recovery_required", "recover_workspace");
    }
    if (read.ok() && read->kind == localsync::JournalKind::kTaskSubmit) journal = std::move(read).value();
  } else if (!control.error().Is(localsync::kErrJournalMissing)) {
    return PrepareFailure("recovery_required", "recover_workspace");
  }
  if (journal || stager == nullptr) {
    // PrepareRoot may decline by returning nothing, and the files are then handed over as a set if
    // there is a stager.
    std::optional<PrepareSubmitOutput> answer = PrepareRoot(ctx, in, *scan, baseline, std::move(journal));
    if (answer) return *std::move(answer);
  }
  if (stager == nullptr) return PrepareFailure("publish_required", "prepare_publish");
  // Each file is paired as its full path on disk and its path within the set.
  std::vector<localpublish::ManagedFile> files;
  std::string entry;
  const platform::PathPolicy& policy = platform::NativePolicy();
  for (const content::File& file : scan->manifest.files()) {
    files.push_back({policy.Join({scan->root, file.path}), file.path});
    // Only an index.html at the top of the folder is the entry; docs/index.html does not match,
    // and the first file of the manifest is used instead.
    if (file.path == "index.html") entry = file.path;
  }
  if (entry.empty()) entry = scan->manifest.files().front().path;
  const localpublish::ManagedSourceSetBinding binding{host, identity};
  // The lock covers this folder, content and entry. Of two prepares of the same files the second
  // waits and then finds the first one's set, instead of staging another copy.
  base::Result<std::unique_ptr<localsync::WorkspaceLock>> lock = AcquireSubmitLock(
      ctx, options_.publish->locks(), options_.clock != nullptr ? *options_.clock : base::SystemClock(),
      options_.server_url, SourceSetLockID(host, identity, scan->root, scan->manifest.hash(), entry), kSourceSetLockWait);
  if (!lock.ok()) {
    const base::Error& e = lock.error();
    // Giving up the wait because of a cancellation or deadline is reported as busy, since nothing
    // is wrong with the files.
    if (e.Is(localsync::kErrWorkspaceBusy) || e.Is(base::kCanceled) || e.Is(base::kDeadlineExceeded)) {
      return PrepareFailure("workspace_busy", "retry_prepare_task_submit");
    }
    return PrepareFailure("invalid_source_set", "fix_workspace_files");
  }
  base::Result<localpublish::ManagedSourceSet> set = stager->FindByManifest(binding, scan->manifest.hash(), entry);
  // Only a missing set is staged; any other look-up failure is reported below.
  if (!set.ok() && set.error().Is(localpublish::kErrManagedSetMissing)) set = stager->StageFiles(files, entry, binding);
  if (!set.ok()) return PrepareFailure("invalid_source_set", "fix_workspace_files");
  // The request is rewritten as an update of the artifact the folder is bound to, whatever action
  // it named. Clearing the root leaves the set as the one source of the files.
  PrepareSubmitTaskInput handed = in;
  handed.workspace_root.clear();
  handed.source_set_id = set->source_set_id;
  handed.action = "update";
  handed.artifact_slug = baseline.state.artifact_slug;
  // The baseline goes along so that PrepareLocked can see when the folder already matches the
  // artifact's current revision and skip the publish check. The source set lock is still in scope
  // during this call.
  return PrepareLocked(ctx, std::move(handed), BoundRoot{scan->root, baseline});
}

}  // namespace mcpserver::submit
