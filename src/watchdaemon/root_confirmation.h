// The contract by which the daemon asks a person to confirm the local root of a task seen for
// the first time, and the daemon's own background confirmer, which can only point the person
// at the task's page.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "uuid/uuid.h"
#include "watchdaemon/notifier.h"

namespace watchdaemon {

struct VerifiedTaskIdentity {
  std::string server_origin;
  uuid::UUID team_id;
  std::string task_public_id;  // "t_" public id
  uuid::UUID user_id;
  uuid::UUID installation_id;
};

struct RootConfirmationRequest {
  VerifiedTaskIdentity identity;
  // Turns a folder into its normalised root, or fails.
  std::function<base::Result<std::string>(const std::string&)> normalize_root;

  bool Valid() const;
};

bool ValidVerifiedTaskIdentity(const VerifiedTaskIdentity& identity);

// Every confirmer answers a root that a person confirmed during the call, or
// kErrRootConfirmationRequired (the context's own error where its contract says so).
class RootConfirmer {
 public:
  virtual ~RootConfirmer() = default;
  virtual base::Result<std::string> ConfirmRoot(const base::Context& ctx, const RootConfirmationRequest& request) = 0;
};

// Used when a daemon run has no confirmer of its own: shows a notification that opens the
// task's page (when the identity belongs to this app origin) and always refuses.
class BackgroundRootConfirmer final : public RootConfirmer {
 public:
  BackgroundRootConfirmer(std::shared_ptr<Notifier> notifier, std::string app_origin)
      : notifier_(std::move(notifier)), app_origin_(std::move(app_origin)) {}
  base::Result<std::string> ConfirmRoot(const base::Context& ctx, const RootConfirmationRequest& request) override;

 private:
  std::shared_ptr<Notifier> notifier_;
  std::string app_origin_;
};

}  // namespace watchdaemon
