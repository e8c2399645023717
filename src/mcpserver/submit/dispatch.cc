// The dispatch marker of the Codex confirmation card: when the person confirms, the card records
// the chosen comment mode and the commit's key in the operation before the first commit runs.
// No service request.
#include "mcpserver/submit/coordinator.h"
#include "mcpserver/submit/locks.h"

namespace mcpserver::submit {
namespace {

DispatchSubmitOutput Dispatched(std::string_view status, std::string_view next_action, std::string mode = {}) {
  return DispatchSubmitOutput{std::string(status), std::move(mode), std::string(next_action)};
}

}  // namespace

DispatchSubmitOutput SubmitCoordinator::Dispatch(const base::Context& ctx, const MarkTaskSubmitDispatchedInput& in) {
  if (HostWord() != "codex" || options_.publish == nullptr) return Dispatched("host_incompatible", "stop_terminal");
  base::CallLock guard(mu_, ctx);
  if (!guard.held()) return Dispatched("workspace_busy", "continue_in_card");
  if (!submit_ || !TaskConfirmationMatches(submit_->hash, in.confirmation_hash)) {
    return Dispatched("prepare_required", "prepare_task_submit");
  }
  base::Result<std::unique_ptr<localsync::WorkspaceLock>> lock =
      AcquireSubmitLock(ctx, options_.publish->locks(), options_.clock != nullptr ? *options_.clock : base::SystemClock(),
                        options_.server_url, OperationLockID(in.confirmation_hash), kOperationLockWait);
  if (!lock.ok()) return Dispatched("workspace_busy", "continue_in_card");
  base::Result<std::string> path = OperationPath(submit_->root, in.confirmation_hash);
  base::Result<SubmitOperation> read = path.ok() ? ReadOperation(*path) : base::Result<SubmitOperation>(path.error());
  if (!read.ok() || read->fingerprint != submit_->operation.fingerprint || read->host != "codex" ||
      read->server_origin != options_.server_url) {
    return Dispatched("recovery_required", "stop_terminal");
  }
  SubmitOperation op = std::move(read).value();
  submit_->operation = op;
  if (in.comment_mode != kSubmitOnly && (op.legacy || in.comment_mode != kSubmitWithAISummary)) {
    return Dispatched("invalid_request", "stop_terminal");
  }
  if (in.idempotency_key != IdempotencyKeyFor(op.confirmation_hash) ||
      (!op.idempotency_key.empty() && op.idempotency_key != in.idempotency_key)) {
    return Dispatched("idempotency_mismatch", "stop_terminal");
  }
  if (!op.comment_mode.empty() && op.comment_mode != in.comment_mode) {
    return Dispatched("confirmation_choice_mismatch", "stop_terminal", op.comment_mode);
  }
  if (!op.idempotency_key.empty()) return Dispatched("dispatched", "commit_task_submit", SelectedMode(op));
  if (!op.live() || op.stage != stage::kSourcePrepared) return Dispatched("operation_already_terminal", "stop_terminal");
  op.idempotency_key = in.idempotency_key;
  if (!op.legacy) op.comment_mode = in.comment_mode;
  op.stage = std::string(stage::kOperationConfirmed);
  if (!WriteRecord(submit_->root, op).ok()) return Dispatched("recovery_required", "stop_terminal");
  submit_->operation = op;
  return Dispatched("dispatched", "commit_task_submit", SelectedMode(op));
}

}  // namespace mcpserver::submit
