// The answers of the commit, the marking of an operation as terminal, the accounting of lease
// waits and the status words of failed requests.
#include "apiclient/errors.h"
#include "crypto/hash.h"
#include "encoding/hex.h"
#include "mcpserver/answer_words.h"
#include "mcpserver/submit/coordinator.h"
#include "mcpserver/submit/summary_text.h"
#include "platform/error.h"

namespace mcpserver::submit {
namespace {

// The word of a request whose outcome is unknown: the service's, or a failed exchange's, which
// this process's running out of descriptors makes a passing failure of this machine.
std::string UncertainWord(const base::Error& error) {
  // An APIError means the service did answer, so the word blames the service; any other error got
  // no usable answer and blames the connection. The callers below come here after UncertainError
  // has said yes.
  if (error.As<apiclient::APIError>() != nullptr) return "service_unavailable";
  return error.Is(platform::kExhausted) ? std::string(kRetryable.status) : "server_unavailable";
}

// Answers built from an operation carry both titles; a bare CommitFailure leaves them empty and
// ToJson then drops the keys.
void Titles(CommitSubmitOutput& out, const SubmitOperation& op) {
  out.task_title = op.task_title;
  out.artifact_title = op.artifact_title;
}

}  // namespace

// An empty status becomes "service_unavailable", so the answer has a status word even when the
// caller had none to pass on. The next action is taken as given and may be empty.
PrepareSubmitOutput PrepareFailure(std::string_view status, std::string_view next_action) {
  PrepareSubmitOutput out;
  out.status = status.empty() ? "service_unavailable" : std::string(status);
  out.next_action = std::string(next_action);
  return out;
}

// Uncertainty is tested first: a 503 from the service gives "service_unavailable" here, while a
// 404 goes on to TaskAPIStatus.
std::string RequestStatus(const base::Error& error) {
  if (UncertainError(error)) return UncertainWord(error);
  return TaskAPIStatus(error);
}

// The base of the commit answers below. Unlike PrepareFailure it does not replace an empty status.
CommitSubmitOutput CommitFailure(std::string_view status, std::string_view stage, std::string_view next_action) {
  CommitSubmitOutput out;
  out.status = std::string(status);
  out.stage = std::string(stage);
  out.next_action = std::string(next_action);
  return out;
}

// A version 2 record without a mode reads as submit-only. In a current record an empty mode is
// passed on as it is, which is how Prepare first writes it.
std::string SelectedMode(const SubmitOperation& op) {
  if (op.legacy && op.comment_mode.empty()) return std::string(kSubmitOnly);
  return op.comment_mode;
}

// True in the window where the submission is made but its summary comment is not yet settled.
// ConflictOutput uses it to name the step that met the conflict.
bool PostSubmit(const SubmitOperation& op) {
  return op.comment_mode == kSubmitWithAISummary &&
         (op.stage == stage::kSubmitted || op.stage == stage::kSummaryCommentPending);
}

// Builds the answer from the record alone, so a repeated commit of an ended operation gets the
// recorded outcome. For an operation that did not end as submitted, the stage is whatever the
// record holds.
CommitSubmitOutput TerminalOutput(const SubmitOperation& op) {
  const bool submitted = op.terminal_status == stage::kSubmitted;
  CommitSubmitOutput out = CommitFailure(op.terminal_status, submitted ? "complete" : op.stage,
                                         submitted ? "await_task_decision" : "stop_terminal");
  Titles(out, op);
  out.revision = op.revision;
  out.comment_mode = SelectedMode(op);
  if (submitted) {
    // With a summary mode and a stage other than the two below, the comment status stays empty and
    // its key is left out of the JSON.
    if (out.comment_mode.empty() || out.comment_mode == kSubmitOnly) {
      out.summary_comment_status = "not_requested";
    } else if (op.stage == stage::kSummaryCommentAdded) {
      out.summary_comment_status = "added";
    } else if (op.stage == stage::kSummaryCommentFailed) {
      out.summary_comment_status = "failed";
    }
  }
  return out;
}

// Describes a conflict without ending the operation: neither the record nor its stage is changed
// here. The mode is the recorded one, without the version 2 default of SelectedMode.
CommitSubmitOutput ConflictOutput(const SubmitOperation& op, std::string_view status) {
  CommitSubmitOutput out = CommitFailure(status, PostSubmit(op) ? "comment" : "prepare", "stop_terminal");
  Titles(out, op);
  out.revision = op.revision;
  out.comment_mode = op.comment_mode;
  return out;
}

// Returns the recorded mode and stage, so the caller can see which choice the operation already
// holds.
CommitSubmitOutput ChoiceMismatchOutput(const SubmitOperation& op) {
  CommitSubmitOutput out = CommitFailure("confirmation_choice_mismatch", op.stage, "stop_terminal");
  Titles(out, op);
  out.revision = op.revision;
  out.comment_mode = op.comment_mode;
  return out;
}

// The counters come from the operation, so LeaseWait must update it before calling this. A
// retry_after of 0 leaves the key out of the JSON.
CommitSubmitOutput RetryOutput(const SubmitOperation& op, std::int64_t retry_after, std::string_view next_action) {
  CommitSubmitOutput out = CommitFailure("lease_unavailable", "submit", next_action);
  Titles(out, op);
  out.retry_after_seconds = retry_after;
  out.automatic_retry_count = op.automatic_retry_count;
  out.retry_limit_reached = op.retry_limit_reached;
  out.comment_mode = op.comment_mode;
  return out;
}

// True when the request may or may not have taken effect, so its failure is no verdict.
bool UncertainError(const base::Error& error) {
  if (error.Is(apiclient::kRequestFailed) || error.Is(base::kCanceled) || error.Is(base::kDeadlineExceeded)) {
    return true;
  }
  // For example 408, 429 and 503 are uncertain, while 404 and 409 are definite answers.
  const apiclient::APIError* api = error.As<apiclient::APIError>();
  return api != nullptr && (api->status_code == 408 || api->status_code == 429 || api->status_code >= 500);
}

// Turns a failed change into one status word. The uncertain case must come first, because a failed
// exchange carries no APIError and would otherwise be reported as the definite "invalid_request".
std::string MutationStatus(const base::Error& error, std::string_view step) {
  std::string word;
  if (UncertainError(error)) {
    word = UncertainWord(error);
  } else if (error.As<apiclient::APIError>() == nullptr) {
    // A request the client refused to send, or an answer it could not accept: definite.
    word = "invalid_request";
  } else {
    word = TaskAPIStatus(error);
  }
  // The same "not_found" means something else when attaching, so that step gets its own word; for
  // other steps it passes through.
  if (step == "attach" && word == "not_found") return "task_output_attach_not_found";
  if (word == "team_mismatch" || word == "artifact_team_mismatch") return "task_artifact_team_mismatch";
  return word;
}

// Translates the words of a publish preparation into those of this tool; words not listed here
// pass unchanged.
std::string PrepareStatusWord(std::string_view status) {
  if (status == "revision_conflict") return "stale_revision";
  if (status == "target_unavailable") return "not_found";
  return std::string(status);
}

// Finds out after a refusal whether the submission was made anyway, by comparing generations on
// the task. With an expected generation of 4, a 4 means nothing was made, and a 5 with the right,
// non-stale revision means it was. A 6, or an artifact absent from the page, leaves the outcome at
// its default.
SettledSubmission SettleRefusedSubmission(const base::Context& ctx, const apiclient::Client& client,
                                          const task::TaskOutputSubmitInput& request, std::int64_t revision) {
  SettledSubmission out;
  task::TaskContextQuery query{request.team_id, request.task_public_id, task::TaskContextPurpose::kAgent,
                               kTaskContextPageLimit, ""};
  base::Result<task::TaskContextPage> page = client.GetTaskContext(ctx, query);
  if (!page.ok()) {
    // Only an uncertain read fills in unknown; a definite failure returns the default outcome
    // without a word.
    if (UncertainError(page.error())) out.unknown = RequestStatus(page.error());
    return out;
  }
  for (const task::TaskOutputResource& output : page->outputs) {
    if (output.artifact_slug != request.artifact_slug) continue;
    if (output.submission_generation == request.expected_submission_generation) {
      out.outcome = SettledSubmission::Outcome::kNothingMade;
    } else if (output.submission_generation == request.expected_submission_generation + 1 &&
               output.submitted_revision && (revision == 0 || *output.submitted_revision == revision) &&
               !output.submission_stale) {
      out.outcome = SettledSubmission::Outcome::kMade;
      out.made = {output, page->task};
    }
    // The first output with the slug decides, whatever the comparison gave.
    break;
  }
  return out;
}

// These are the same three words UncertainWord can produce; a new word there must be added here,
// or callers will stop instead of retrying.
bool RetryStatus(std::string_view status) {
  return status == "server_unavailable" || status == "service_unavailable" || status == kRetryable.status;
}

// Derived from the hash alone, so each repeat of a commit presents the same key. RecoveryOutput
// hands out this same key.
std::string IdempotencyKeyFor(std::string_view confirmation_hash) { return "ck_" + std::string(confirmation_hash); }

std::string SummaryCommentKey(std::string_view confirmation_hash) {
  // The zero byte separates the fixed label from the hash. Changing the label would give a
  // repeated comment request a different key.
  std::string name("morvane/task-submit-ai-summary/v1");
  name.push_back('\0');
  name.append(confirmation_hash);
  return "ck_task_summary_" + encoding::HexEncode(crypto::Sha256(name));
}

// Builds the comment from the recorded texts, normalized again against the artifact title. A
// revision of 0 or less is refused, since the comment names the revision.
base::Result<std::string> SummaryCommentBody(const SubmitOperation& op) {
  static constexpr base::Sentinel kInvalidComment{"invalid_task_submit_summary_comment",
                                                  "invalid Task submit summary comment"};
  static constexpr base::Sentinel kTooLarge{"task_submit_summary_comment_too_large",
                                            "Task submit summary comment is too large"};
  base::Result<SummaryTexts> texts = NormalizeSummary(op.work_summary, op.conclusion, op.artifact_title);
  if (!texts.ok() || op.revision <= 0) return kInvalidComment;
  std::string body =
      FormatSummaryComment(op.artifact_title, std::to_string(op.revision), texts->work_summary, texts->conclusion);
  // The limit applies to the finished body, including the title and the wording added around the
  // two texts.
  if (body.size() > kMaxSummaryCommentBytes) return kTooLarge;
  return body;
}

void SubmitCoordinator::ReleaseRecordedLease(const base::Context& ctx, const apiclient::Client& client,
                                             SubmitOperation& op) const {
  // Without a lease or a slug there is nothing to release. The result is dropped, so a failed
  // release does not keep the operation from ending.
  if (op.lease_id.IsNil() || op.artifact_slug.empty()) return;
  apiclient::LeaseCondition condition{op.workspace_id, op.lease_id, op.lease_epoch};
  base::ConsumeError(client.ReleaseLease(ctx, op.artifact_slug, condition));
}

CommitSubmitOutput SubmitCoordinator::Terminal(const base::Context& ctx, const apiclient::Client* client,
                                               std::string_view status, std::string_view stage) {
  // submit_ must be set. An operation that has already ended keeps its first terminal status; only
  // the stage of the answer changes.
  SubmitOperation& op = submit_->operation;
  if (op.live()) {
    // A lease taken for the submission is of no use to anyone once the operation has ended.
    if (!op.lease_id.IsNil() && op.stage != stage::kSubmitted) {
      // The caller's client is used when there is one; otherwise a sign-in is tried, and without a
      // client the release is skipped.
      if (client != nullptr) {
        ReleaseRecordedLease(ctx, *client, op);
      } else if (Authenticated auth = AuthenticatedClient(ctx); auth.client) {
        ReleaseRecordedLease(ctx, *auth.client, op);
      }
    }
    op.terminal_status = std::string(status);
    op.stage = std::string(stage::kTerminal);
    base::ConsumeError(WriteRecord(submit_->root, op));
    MarkSetTerminal(op.source_set_id);
  }
  CommitSubmitOutput out = TerminalOutput(op);
  // The record's stage is now "terminal", so the answer names the stage the caller passed instead.
  out.stage = std::string(stage);
  return out;
}

// Records one wait for the lease and answers when to retry. The first wait of a current record is
// free: with count set, four calls leave the count at 0, 1, 2 and 3, and the fourth reaches the
// limit. A version 2 record has no free wait and reaches it on the third.
CommitSubmitOutput SubmitCoordinator::LeaseWait(bool count) {
  // Work is done on a copy that replaces the kept operation after the write succeeds, so memory
  // does not run ahead of the journal.
  SubmitOperation op = submit_->operation;
  const bool first = !op.legacy && !op.lease_wait_recorded && op.automatic_retry_count == 0;
  if (!op.legacy) op.lease_wait_recorded = true;
  if (count && !first) op.automatic_retry_count = std::min<std::int64_t>(op.automatic_retry_count + 1, 3);
  if (op.automatic_retry_count >= 3) op.retry_limit_reached = true;
  if (!WriteRecord(submit_->root, op).ok()) return CommitFailure("recovery_required", "submit", "stop_terminal");
  submit_->operation = op;
  if (op.retry_limit_reached) return RetryOutput(op, 0, "retry_submit_later");
  return RetryOutput(op, 5, "retry_commit_task_submit");
}

}  // namespace mcpserver::submit
