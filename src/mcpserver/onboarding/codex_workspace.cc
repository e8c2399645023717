/*
 * Holds one selected root behind a reader-writer lock and answers readiness questions about it.
 * SelectRoot is the writer; ResolveState works on the copy CurrentRoot returns, so the resolver
 * runs without the lock and a selection made meanwhile counts only from the next question.
 */
#include "mcpserver/onboarding/codex_workspace.h"

#include <mutex>

#include "taskbinding/errors.h"
#include "taskbinding/roots.h"

namespace mcpserver {

CodexWorkspaceContext::CodexWorkspaceContext(Config config) : config_(std::move(config)) {}

base::Status CodexWorkspaceContext::SelectRoot(std::string_view root) {
  // Normalizing comes before the lock, which then covers just the assignment.
  ASSIGN_OR_RETURN(std::string normalized, taskbinding::NormalizeRoot(root));
  std::unique_lock lock(mu_);
  root_ = std::move(normalized);
  return base::Ok();
}

std::string CodexWorkspaceContext::CurrentRoot() const {
  std::shared_lock lock(mu_);
  return root_;
}

RuntimeState CodexWorkspaceContext::ResolveState(const base::Context& ctx) const {
  std::string root = CurrentRoot();
  if (root.empty() || !config_.resolve_workspace_state) {
    return InvalidState(base::Error(taskbinding::kErrInvalidArgument));
  }
  return config_.resolve_workspace_state(ctx, root);
}

RuntimeState CodexWorkspaceContext::InvalidState(const base::Error& error) const {
  RuntimeState state = DefaultRuntimeState(config_);
  state.workspace_bound = false;
  state.workspace_root_error = error;
  state.workspace_authorization_error.reset();
  return state;
}

}  // namespace mcpserver
