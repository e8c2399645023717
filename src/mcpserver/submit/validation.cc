/*
 * Argument checks for the prepare, dispatch and commit tools. Each stops at the first broken rule
 * and answers one fixed sentinel, so a caller learns which tool's input failed but not which
 * field; only a refused summary is told apart.
 */
#include "mcpserver/submit/validation.h"

#include "localpublish/managed_source_set.h"
#include "mcpserver/submit/operation.h"
#include "mcpserver/submit/summary_text.h"
#include "mcpserver/task/validation.h"
#include "platform/path_policy.h"

namespace mcpserver::submit {
namespace {

bool ValidMode(std::string_view mode) { return mode == kSubmitOnly || mode == kSubmitWithAISummary; }

}  // namespace

base::Status ValidatePrepareSubmitInput(const PrepareSubmitTaskInput& in) {
  if (!ParseTaskToolUUID(in.team_id).ok() || !ValidTaskToolPublicID("t_", in.task_public_id)) {
    return kErrInvalidSubmitInput;
  }
  const bool root = !in.workspace_root.empty();
  const bool set = !in.source_set_id.empty();
  // Exactly one source must be named: with neither given this compares false with false, with both
  // true with true, and either way the input is refused.
  if (root == set) return kErrInvalidSubmitInput;
  // An action or title goes only with a source set, so a workspace root sent with the action "new"
  // fails here although "new" itself is a valid action.
  if (root && (!platform::NativePolicy().IsAbsolute(in.workspace_root) || !in.action.empty() || !in.title.empty())) {
    return kErrInvalidSubmitInput;
  }
  if (set && (in.source_set_id.size() != 27 || !localpublish::ValidSourceSetID(in.source_set_id))) {
    return kErrInvalidSubmitInput;
  }
  if (!in.action.empty() && in.action != "new" && in.action != "update") return kErrInvalidSubmitInput;
  if (!ValidTaskToolText(in.title, 200, true)) return kErrInvalidSubmitInput;
  if (!in.artifact_slug.empty() && !ValidTaskToolPublicID("a_", in.artifact_slug)) return kErrInvalidSubmitInput;
  if (in.work_summary.empty() != in.conclusion.empty()) return kErrInvalidSubmitInput;
  // Only the verdict is used; the normalised texts are dropped. The 512-byte placeholder stands
  // for the longest title, so the size limit is tested at its tightest.
  if (!in.work_summary.empty() && !NormalizeSummary(in.work_summary, in.conclusion, kPlaceholderSummaryTitle).ok()) {
    return kErrInvalidSubmitSummaryInput;
  }
  return base::Ok();
}

base::Status ValidateDispatchInput(const MarkTaskSubmitDispatchedInput& in) {
  if (!ValidTaskConfirmationHash(in.confirmation_hash) || !ValidTaskToolIdempotencyKey(in.idempotency_key) ||
      !ValidMode(in.comment_mode)) {
    return kErrInvalidDispatchInput;
  }
  return base::Ok();
}

base::Status ValidateCommitSubmitInput(const CommitTaskOperationInput& in) {
  // Unlike dispatch, commit accepts an empty comment mode.
  if (!ValidTaskConfirmationHash(in.confirmation_hash) || !ValidTaskToolIdempotencyKey(in.idempotency_key) ||
      (!in.comment_mode.empty() && !ValidMode(in.comment_mode))) {
    return kErrInvalidTaskCommitInput;
  }
  return base::Ok();
}

}  // namespace mcpserver::submit
