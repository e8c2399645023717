// The AI summary comment that follows a submission when the person chose it: one comment on the
// task, keyed by the operation so that every attempt is the same request. The submission stands
// whatever happens to the comment; a failure that may pass is tried again by the next commit, at
// most four attempts in all.
#include "mcpserver/submit/coordinator.h"

namespace mcpserver::submit {
namespace {

constexpr std::int64_t kMaxCommentRetries = 3;

}  // namespace

CommitSubmitOutput SubmitCoordinator::SummaryComment(const base::Context& ctx, const apiclient::Client& client) {
  SubmitOperation& op = submit_->operation;
  if (!PostSubmit(op)) {
    if (!op.live()) {
      CommitSubmitOutput out = TerminalOutput(op);
      out.stage = "comment";
      return out;
    }
    return Terminal(ctx, &client, "recovery_required", "comment");
  }
  base::Result<std::string> body = SummaryCommentBody(op);
  if (!body.ok()) return CommentFailure(false);
  task::TaskCommentInput comment;
  comment.team_id = op.task_team_id;
  comment.task_public_id = op.task_public_id;
  comment.body = *body;
  comment.idempotency_key = SummaryCommentKey(op.confirmation_hash);
  base::Result<task::CommentResource> created = client.CreateTaskComment(ctx, comment);
  if (!created.ok()) return CommentFailure(UncertainError(created.error()));
  op.stage = std::string(stage::kSummaryCommentAdded);
  op.terminal_status = std::string(stage::kSubmitted);
  op.automatic_retry_count = 0;
  op.retry_limit_reached = false;
  PersistCommentTerminal();
  return TerminalOutput(op);
}

CommitSubmitOutput SubmitCoordinator::CommentFailure(bool retryable) {
  SubmitOperation& op = submit_->operation;
  if (retryable && op.stage == stage::kSummaryCommentPending && op.automatic_retry_count < kMaxCommentRetries) {
    ++op.automatic_retry_count;
  }
  if (retryable && op.automatic_retry_count < kMaxCommentRetries) {
    SubmitOperation next = op;
    next.stage = std::string(stage::kSummaryCommentPending);
    if (!WriteRecord(submit_->root, next).ok()) return CommitFailure("recovery_required", "comment", "stop_terminal");
    op = next;
    CommitSubmitOutput out = CommitFailure("summary_comment_pending", "comment", "retry_commit_task_submit");
    out.task_title = op.task_title;
    out.artifact_title = op.artifact_title;
    out.revision = op.revision;
    out.retry_after_seconds = 5;
    out.automatic_retry_count = op.automatic_retry_count;
    out.comment_mode = op.comment_mode;
    return out;
  }
  op.stage = std::string(stage::kSummaryCommentFailed);
  op.terminal_status = std::string(stage::kSubmitted);
  op.retry_limit_reached = false;
  PersistCommentTerminal();
  return TerminalOutput(op);
}

bool SubmitCoordinator::PersistCommentTerminal() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (WriteRecord(submit_->root, submit_->operation).ok()) {
      MarkSetTerminal(submit_->operation.source_set_id);
      return true;
    }
  }
  return false;
}

}  // namespace mcpserver::submit
