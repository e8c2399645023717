// The three confirmed task mutations: creation, status change and output decision. Each is a
// prepare, which reads what the change depends on and hands out a confirmation hash bound to the
// signed-in installation, and a commit, which carries out exactly that prepared change once, under
// one idempotency key, for the same installation, and only while what was read is unchanged. A
// change whose request went out without an answer is never called undone: it is sent again
// under its key until the service answers, or let go with its outcome unknown, the answer naming
// where the person looks for it.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "mcpserver/task/coordinator.h"
#include "mcpserver/task/sent_creations.h"
#include "mcpserver/task/validation.h"

namespace mcpserver {
namespace {

template <class Out>
Out Answer(std::string status, std::string next_action) {
  Out out;
  out.status = std::move(status);
  out.next_action = std::move(next_action);
  return out;
}

// Where a person finds a change that may have been made: a task created in the inbox, a status
// or a decision on the task.
constexpr std::string_view kLookInInbox = "list_task_inbox";
constexpr std::string_view kLookAtTask = "get_task_context";

// The output of the prepared output's slug, the first one with it.
const task::TaskOutputResource* FindTaskOutput(const std::vector<task::TaskOutputResource>& outputs,
                                               std::string_view slug) {
  for (const task::TaskOutputResource& output : outputs) {
    if (output.artifact_slug == slug) return &output;
  }
  return nullptr;
}

}  // namespace

base::Result<std::string> TaskCoordinator::NewHash(std::string_view operation, const TaskInstallationBinding& binding,
                                                   const jsonio::Value& input,
                                                   const std::optional<jsonio::Value>& observed) {
  return NewTaskConfirmationHash(*options_.random, operation, options_.server_url, binding, input, observed);
}

template <class P>
void TaskCoordinator::LetGo(std::optional<P>& slot, std::string_view look) {
  if (slot && slot->mutation_attempted && !slot->result) {
    if constexpr (std::is_same_v<P, PreparedCreate>) {
      EndSentCreation(options_.app_directory, options_.server_url, slot->hash);
    }
    if (left_unknown_.size() == kMaxLeftUnknown) left_unknown_.pop_front();
    left_unknown_.push_back({slot->hash, std::string(look)});
  }
  slot.reset();
}

std::optional<std::string> TaskCoordinator::LeftUnknownLook(std::string_view confirmation_hash) const {
  for (const LeftUnknown& left : left_unknown_) {
    if (TaskConfirmationMatches(left.hash, confirmation_hash)) return left.look;
  }
  return std::nullopt;
}

template <class P>
typename P::Output TaskCoordinator::FailedMutation(const base::Error& error, std::optional<P>& slot, bool resend,
                                                   std::string_view commit_word, std::string_view prepare_word,
                                                   std::string_view look) {
  using Out = typename P::Output;
  std::string status = TaskAPIStatus(error);
  if (resend) {
    // However it fails, the request sent again says nothing of the one sent before.
    if (TaskResendMayPass(error) && ++slot->unknown_rounds < kUnknownOutcomeRounds) {
      return Answer<Out>(std::move(status), "retry_" + std::string(commit_word));
    }
    LetGo(slot, look);
    return Answer<Out>(std::string(kOutcomeUnknown), std::string(look));
  }
  if (!TaskRetryableMutationError(error)) {
    if constexpr (std::is_same_v<P, PreparedCreate>) RemoveSentCreation(options_.app_directory, slot->hash);
    slot.reset();
  }
  std::string next = TaskMutationNextAction(status, commit_word, prepare_word);
  return Answer<Out>(std::move(status), std::move(next));
}

template <class P>
TaskCoordinator::CommitStart<P> TaskCoordinator::BeginCommit(const base::Context& ctx, std::optional<P>& slot,
                                                             const CommitTaskOperationInput& in,
                                                             std::string_view prepare_word, std::string_view look) {
  using Out = typename P::Output;
  CommitStart<P> start;
  auto stop = [&](std::string status) {
    start.answer = Answer<Out>(std::move(status), std::string(prepare_word));
    return start;
  };
  if (!slot || !TaskConfirmationMatches(slot->hash, in.confirmation_hash)) {
    if (std::optional<std::string> where = LeftUnknownLook(in.confirmation_hash)) {
      start.answer = Answer<Out>(std::string(kOutcomeUnknown), *std::move(where));
      return start;
    }
    return stop("prepare_required");
  }
  if (!slot->idempotency_key.empty() && slot->idempotency_key != in.idempotency_key) {
    return stop("idempotency_mismatch");
  }
  // The installation is checked before a cached result is served, so a person signed in since
  // the commit never receives it; the cached result stays for the one who made it.
  Authenticated auth = AuthenticatedClient(ctx);
  if (!auth.client || !SameTaskInstallation(slot->installation, BindTaskInstallation(auth.installation))) {
    if (slot->mutation_attempted && !slot->result) {
      // A change that went out unanswered: a store that cannot be read now may be readable at
      // the next commit; another sign-in can never send it again as the person who confirmed it.
      if (!auth.client && auth.status == "credential_store_unavailable") {
        start.answer = CredentialStop(Out{}, auth, TaskNextAction(auth.status, prepare_word));
        return start;
      }
      LetGo(slot, look);
      start.answer = Answer<Out>(std::string(kOutcomeUnknown), std::string(look));
      return start;
    }
    if (!slot->result) slot.reset();
    return stop("prepare_required");
  }
  if (slot->result) {
    start.answer = *slot->result;
    return start;
  }
  slot->idempotency_key = in.idempotency_key;
  start.client = std::move(auth.client);
  return start;
}

PrepareCreateTaskOutput TaskCoordinator::PrepareCreateTask(const base::Context& ctx, const PrepareCreateTaskInput& in) {
  constexpr std::string_view kPrepare = "prepare_create_task";
  std::lock_guard lock(mu_);
  // The creation prepared before can no longer be committed; one that went out unanswered may
  // have been made.
  LetGo(create_, kLookInInbox);
  create_prepared_ = true;
  Authenticated auth = AuthenticatedClient(ctx);
  if (!auth.client) return CredentialStop(PrepareCreateTaskOutput{}, auth, TaskNextAction(auth.status, kPrepare));
  base::Result<task::TaskCreateInput> request = CanonicalCreateTaskInput(in, auth.installation.user_id);
  if (!request.ok()) return Answer<PrepareCreateTaskOutput>("invalid_request", std::string(kPrepare));
  TaskInstallationBinding binding = BindTaskInstallation(auth.installation);
  base::Result<std::string> hash = NewHash("create_task", binding, TaskCreateRecord(*request), std::nullopt);
  if (!hash.ok()) return Answer<PrepareCreateTaskOutput>("service_unavailable", std::string(kPrepare));
  create_ = PreparedCreate{*hash, binding, *request, in, "", false, std::nullopt};
  PrepareCreateTaskOutput out = Answer<PrepareCreateTaskOutput>("prepared", "commit_create_task");
  out.request = std::move(request).value();
  out.confirmation_hash = *std::move(hash);
  return out;
}

CommitCreateTaskOutput TaskCoordinator::CommitCreateTask(const base::Context& ctx, const CommitTaskOperationInput& in) {
  constexpr std::string_view kPrepare = "prepare_create_task";
  constexpr std::string_view kCommit = "commit_create_task";
  std::lock_guard lock(mu_);
  // A record stands in only for a creation this process does not hold.
  if ((!create_ || !TaskConfirmationMatches(create_->hash, in.confirmation_hash)) &&
      !LeftUnknownLook(in.confirmation_hash)) {
    if (std::optional<CommitCreateTaskOutput> answer = TakeUpSentCreation(in)) return *std::move(answer);
  }
  CommitStart<PreparedCreate> start = BeginCommit(ctx, create_, in, kPrepare, kLookInInbox);
  if (start.answer) return *std::move(start.answer);
  task::TaskCreateInput request = create_->request;
  request.idempotency_key = in.idempotency_key;
  const bool resend = create_->mutation_attempted;
  if (!resend) {
    // Without the record a creation whose answer is lost with its process can only be made again;
    // it is no reason not to make it now.
    const auto now = Clock().Now();
    RemoveLapsedSentCreations(options_.app_directory, now);
    base::ConsumeError(WriteSentCreation(options_.app_directory, options_.server_url,
                                         {create_->hash, in.idempotency_key, create_->installation, create_->observed,
                                          now + kSentCreationLifetime}));
    create_->mutation_attempted = true;
  }
  base::Result<task::TaskResource> created = start.client->CreateTask(ctx, request);
  if (!created.ok()) return FailedMutation(created.error(), create_, resend, kCommit, kPrepare, kLookInInbox);
  RemoveSentCreation(options_.app_directory, create_->hash);
  CommitCreateTaskOutput out = Answer<CommitCreateTaskOutput>("created", "get_task_context");
  out.task = std::move(created).value();
  create_->result = out;
  return out;
}

std::optional<CommitCreateTaskOutput> TaskCoordinator::TakeUpSentCreation(const CommitTaskOperationInput& in) {
  base::Result<SentCreation> sent = ReadSentCreation(options_.app_directory, options_.server_url, in.confirmation_hash);
  if (!sent.ok() || sent->idempotency_key != in.idempotency_key) return std::nullopt;
  if (sent->ended || create_prepared_ || !(Clock().Now() < sent->expires_at)) {
    // A creation prepared here since is the one that commits, or the record has lapsed: this one
    // is never sent again, and may have been made.
    EndSentCreation(options_.app_directory, options_.server_url, sent->confirmation_hash);
    return Answer<CommitCreateTaskOutput>(std::string(kOutcomeUnknown), std::string(kLookInInbox));
  }
  base::Result<task::TaskCreateInput> request = CanonicalCreateTaskInput(sent->input, sent->installation.user_id);
  if (!request.ok()) return std::nullopt;
  create_ = PreparedCreate{sent->confirmation_hash, sent->installation, *std::move(request), sent->input,
                           sent->idempotency_key, true, std::nullopt};
  return std::nullopt;
}

PrepareTaskStatusOutput TaskCoordinator::PrepareTaskStatus(const base::Context& ctx, const PrepareTaskStatusInput& in) {
  constexpr std::string_view kPrepare = "prepare_task_status";
  std::lock_guard lock(mu_);
  LetGo(status_, kLookAtTask);
  Authenticated auth = AuthenticatedClient(ctx);
  if (!auth.client) return CredentialStop(PrepareTaskStatusOutput{}, auth, TaskNextAction(auth.status, kPrepare));
  const uuid::UUID team_id = CantFail(ParseTaskToolUUID(in.team_id));
  base::Result<task::TaskContextPage> page = ReadTaskContext(ctx, *auth.client, team_id, in.task_public_id);
  if (!page.ok()) {
    std::string status = TaskAPIStatus(page.error());
    std::string next = TaskNextAction(status, kPrepare);
    return Answer<PrepareTaskStatusOutput>(std::move(status), std::move(next));
  }
  const task::TaskResource& current = page->task;
  if (task::WireText(current.status) != in.expected_status || current.archived_at) {
    // A task already in the asked-for status (an earlier change of it whose answer was lost, say)
    // needs no prepare: preparing the same change again would meet the same conflict.
    const bool there = task::WireText(current.status) == in.next_status && !current.archived_at;
    return Answer<PrepareTaskStatusOutput>("status_conflict", there ? "continue_task" : std::string(kPrepare));
  }
  if (in.next_status == "completed" && !current.completion_ready) {
    return Answer<PrepareTaskStatusOutput>("completion_not_ready", "continue_task");
  }
  task::TaskStatusChangeInput request;
  request.team_id = team_id;
  request.task_public_id = in.task_public_id;
  request.expected_status = *task::ParseStatus(in.expected_status);
  request.next_status = *task::ParseStatus(in.next_status);
  TaskInstallationBinding binding = BindTaskInstallation(auth.installation);
  base::Result<std::string> hash =
      NewHash("update_task_status", binding, TaskStatusChangeRecord(request), task::ToJSON(current));
  if (!hash.ok()) return Answer<PrepareTaskStatusOutput>("service_unavailable", std::string(kPrepare));
  status_ = PreparedStatus{*hash, binding, request, current, "", false, std::nullopt};
  PrepareTaskStatusOutput out = Answer<PrepareTaskStatusOutput>("prepared", "commit_task_status");
  out.task = current;
  out.expected_status = in.expected_status;
  out.next_status = in.next_status;
  out.confirmation_hash = *std::move(hash);
  return out;
}

CommitTaskStatusOutput TaskCoordinator::CommitTaskStatus(const base::Context& ctx, const CommitTaskOperationInput& in) {
  constexpr std::string_view kPrepare = "prepare_task_status";
  constexpr std::string_view kCommit = "commit_task_status";
  std::lock_guard lock(mu_);
  CommitStart<PreparedStatus> start = BeginCommit(ctx, status_, in, kPrepare, kLookAtTask);
  if (start.answer) return *std::move(start.answer);
  // Once a change was sent it may have been applied: a retry replays it under the same key.
  const bool resend = status_->mutation_attempted;
  if (!resend) {
    base::Result<task::TaskContextPage> page =
        ReadTaskContext(ctx, *start.client, status_->request.team_id, status_->request.task_public_id);
    if (!page.ok()) return FailedMutation(page.error(), status_, false, kCommit, kPrepare, kLookAtTask);
    if (!EqualTaskResource(page->task, status_->observed)) {
      status_.reset();
      return Answer<CommitTaskStatusOutput>("status_conflict", std::string(kPrepare));
    }
  }
  status_->mutation_attempted = true;
  task::TaskStatusChangeInput request = status_->request;
  request.idempotency_key = in.idempotency_key;
  base::Result<task::TaskResource> changed = start.client->ChangeTaskStatus(ctx, request);
  if (!changed.ok()) return FailedMutation(changed.error(), status_, resend, kCommit, kPrepare, kLookAtTask);
  CommitTaskStatusOutput out = Answer<CommitTaskStatusOutput>("updated", "continue_task");
  out.task = std::move(changed).value();
  status_->result = out;
  return out;
}

PrepareDecideTaskOutputOutput TaskCoordinator::PrepareDecideTaskOutput(const base::Context& ctx,
                                                                       const PrepareDecideTaskOutputInput& in) {
  using Out = PrepareDecideTaskOutputOutput;
  constexpr std::string_view kPrepare = "prepare_task_decision";
  std::lock_guard lock(mu_);
  LetGo(decision_, kLookAtTask);
  Authenticated auth = AuthenticatedClient(ctx);
  if (!auth.client) return CredentialStop(Out{}, auth, TaskNextAction(auth.status, kPrepare));
  const uuid::UUID team_id = CantFail(ParseTaskToolUUID(in.team_id));
  base::Result<task::TaskContextPage> page = ReadTaskContext(ctx, *auth.client, team_id, in.task_public_id);
  if (!page.ok()) {
    std::string status = TaskAPIStatus(page.error());
    std::string next = TaskNextAction(status, kPrepare);
    return Answer<Out>(std::move(status), std::move(next));
  }
  const task::TaskOutputResource* output = FindTaskOutput(page->outputs, in.artifact_slug);
  if (output == nullptr) return Answer<Out>("not_found", std::string(kPrepare));
  if (output->artifact_deleted || output->submission_stale ||
      output->submission_generation != in.submission_generation || !output->submitted_revision ||
      output->current_decision) {
    // The same decision already recorded on this submission (an earlier decision whose answer was
    // lost, say) needs no prepare: preparing it again would meet the same refusal.
    const bool decided = output->current_decision && !output->submission_stale &&
                         output->submission_generation == in.submission_generation &&
                         output->current_decision->generation == in.submission_generation &&
                         task::WireText(output->current_decision->decision) == in.decision;
    return Answer<Out>("stale_submission", decided ? "continue_task" : std::string(kPrepare));
  }
  if (!page->task.owner) return Answer<Out>("task_unassigned", "continue_task");
  if (!output->owner_previewed) return Answer<Out>("output_preview_required", "continue_task");
  task::TaskOutputDecisionInput request;
  request.team_id = team_id;
  request.task_public_id = in.task_public_id;
  request.artifact_slug = in.artifact_slug;
  request.submission_generation = in.submission_generation;
  request.decision = *task::ParseAcceptanceDecision(in.decision);
  request.reason = in.reason;
  TaskInstallationBinding binding = BindTaskInstallation(auth.installation);
  jsonio::Value observed = jsonio::Value::EmptyObject();
  observed.Set("Task", task::ToJSON(page->task));
  observed.Set("Output", task::ToJSON(*output));
  base::Result<std::string> hash = NewHash("decide_task_output", binding, TaskOutputDecisionRecord(request), observed);
  if (!hash.ok()) return Answer<Out>("service_unavailable", std::string(kPrepare));
  decision_ = PreparedDecision{*hash, binding, request, {page->task, *output}, "", false, std::nullopt};
  Out out = Answer<Out>("prepared", "commit_task_decision");
  out.task = page->task;
  out.output = *output;
  out.decision = in.decision;
  out.reason = in.reason;
  out.confirmation_hash = *std::move(hash);
  return out;
}

CommitDecideTaskOutputOutput TaskCoordinator::CommitDecideTaskOutput(const base::Context& ctx,
                                                                     const CommitTaskOperationInput& in) {
  using Out = CommitDecideTaskOutputOutput;
  constexpr std::string_view kPrepare = "prepare_task_decision";
  constexpr std::string_view kCommit = "commit_task_decision";
  std::lock_guard lock(mu_);
  CommitStart<PreparedDecision> start = BeginCommit(ctx, decision_, in, kPrepare, kLookAtTask);
  if (start.answer) return *std::move(start.answer);
  const bool resend = decision_->mutation_attempted;
  if (!resend) {
    base::Result<task::TaskContextPage> page =
        ReadTaskContext(ctx, *start.client, decision_->request.team_id, decision_->request.task_public_id);
    if (!page.ok()) return FailedMutation(page.error(), decision_, false, kCommit, kPrepare, kLookAtTask);
    const task::TaskOutputResource* output = FindTaskOutput(page->outputs, decision_->request.artifact_slug);
    if (output == nullptr || !EqualTaskResource(page->task, decision_->observed.task) ||
        !EqualTaskOutput(*output, decision_->observed.output)) {
      decision_.reset();
      return Answer<Out>("stale_submission", std::string(kPrepare));
    }
  }
  decision_->mutation_attempted = true;
  task::TaskOutputDecisionInput request = decision_->request;
  request.idempotency_key = in.idempotency_key;
  base::Result<task::TaskOutputMutationResult> decided = start.client->DecideTaskOutput(ctx, request);
  if (!decided.ok()) return FailedMutation(decided.error(), decision_, resend, kCommit, kPrepare, kLookAtTask);
  Out out = Answer<Out>("decided", "continue_task");
  out.task = decided->task;
  out.output = decided->output;
  decision_->result = out;
  return out;
}

}  // namespace mcpserver
