/*
 * Checks the values of decoded task update arguments before a handler sees them. Ids, texts,
 * hashes and keys go to the validators shared with the task tools, and only the operation token
 * and the ties between kind, branch name and source set are judged here. Each validator folds its
 * failures into one error per tool, without telling which field was wrong.
 */
#include "mcpserver/updates/validation.h"

#include <algorithm>

#include "localpublish/managed_source_set.h"
#include "mcpserver/task/validation.h"

namespace mcpserver::updates {
namespace {

constexpr std::size_t kOperationTokenLength = 43;

bool IsTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The rules of the context read's ids.
bool ValidTaskIDs(const std::string& team_id, const std::string& task_public_id) {
  // Borrows the context read's validator, so an id accepted there is accepted here too.
  GetTaskContextInput context;
  context.team_id = team_id;
  context.task_public_id = task_public_id;
  return ValidateGetTaskContextInput(context).ok();
}

bool ValidUpdateID(std::string_view text) { return ValidTaskToolPublicID("tu_", text); }

}  // namespace

bool ValidTaskUpdateOperationToken(std::string_view token) {
  // The length test is also what refuses an empty token, since all_of is true for an empty range.
  return token.size() == kOperationTokenLength && std::all_of(token.begin(), token.end(), IsTokenChar);
}

base::Status ValidatePrepareTaskUpdateSourceInput(const PrepareTaskUpdateSourceInput& in) {
  if (!ValidTaskIDs(in.team_id, in.task_public_id) || !ValidUpdateID(in.update_public_id)) {
    return kErrInvalidUpdateSourceInput;
  }
  return base::Ok();
}

base::Status ValidatePrepareSubmitTaskUpdateInput(const PrepareSubmitTaskUpdateInput& in) {
  const bool ids = ValidTaskIDs(in.team_id, in.task_public_id) && ValidUpdateID(in.parent_update_public_id);
  const bool kind = in.kind == "progress" || in.kind == "goal" || in.kind == "branch";
  // Both sides must agree: kind "branch" needs a name, any other kind must have none. "progress"
  // with a name compares true with false and is refused.
  const bool branch = in.branch_name.has_value() == (in.kind == "branch");
  const bool texts = ValidTaskToolText(in.title, kMaxUpdateTitleBytes, false) &&
                     ValidTaskToolText(in.body, kMaxUpdateBodyBytes, false) &&
                     (!in.branch_name || ValidTaskToolText(*in.branch_name, kMaxBranchNameBytes, false));
  const bool source_set = !in.source_set_id || localpublish::ValidSourceSetID(*in.source_set_id);
  // A goal must bring a source set; for "progress" and "branch" it may be null.
  const bool goal = in.kind != "goal" || in.source_set_id.has_value();
  if (!ids || !kind || !branch || !texts || !source_set || !goal) return kErrInvalidUpdateSubmitInput;
  return base::Ok();
}

base::Status ValidateCommitSubmitTaskUpdateInput(const CommitSubmitTaskUpdateInput& in) {
  if (!ValidTaskUpdateOperationToken(in.operation_token) || !ValidTaskConfirmationHash(in.confirmation_hash) ||
      !ValidTaskToolIdempotencyKey(in.idempotency_key)) {
    return kErrInvalidUpdateCommitInput;
  }
  return base::Ok();
}

}  // namespace mcpserver::updates
