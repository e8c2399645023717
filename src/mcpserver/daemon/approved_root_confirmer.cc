#include "mcpserver/daemon/approved_root_confirmer.h"

#include <utility>

#include "taskbinding/errors.h"
#include "taskbinding/roots.h"
#include "watchdaemon/errors.h"

namespace mcpserver {

base::Status ApprovedRootConfirmer::Arm(const std::string& root) {
  // The cause may name the path; the caller only needs to know the root was refused.
  if (!taskbinding::ValidateRoot(root).ok()) return taskbinding::kErrInvalidArgument;
  std::lock_guard lock(mu_);
  root_ = root;
  armed_until_ = clock_.Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(lifetime_);
  return base::Ok();
}

void ApprovedRootConfirmer::Clear() {
  std::lock_guard lock(mu_);
  root_.clear();
}

base::Result<std::string> ApprovedRootConfirmer::ConfirmRoot(const base::Context& ctx,
                                                             const watchdaemon::RootConfirmationRequest& request) {
  if (!request.Valid()) return watchdaemon::kErrRootConfirmationRequired;
  std::string root;
  bool lapsed = false;
  {
    std::lock_guard lock(mu_);
    if (root_.empty()) return watchdaemon::kErrRootConfirmationRequired;
    root = std::exchange(root_, std::string());
    lapsed = clock_.Now() >= armed_until_;
  }
  if (lapsed) return watchdaemon::kErrRootConfirmationRequired;
  if (auto err = ctx.Err()) return *err;
  // A folder that was moved, removed or replaced by a link since the approval normalises
  // differently (or not at all) and must not be bound.
  auto normalized = request.normalize_root(root);
  if (!normalized.ok() || *normalized != root) return watchdaemon::kErrRootConfirmationRequired;
  return root;
}

}  // namespace mcpserver
