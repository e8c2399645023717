/*
 * Checks the identity behind a root confirmation and, for a run without its own confirmer, shows a
 * notification leading to the task's page before refusing.
 */
#include "watchdaemon/root_confirmation.h"

#include "publicslug/publicslug.h"
#include "serverurl/serverurl.h"
#include "watchdaemon/errors.h"

namespace watchdaemon {

bool ValidVerifiedTaskIdentity(const VerifiedTaskIdentity& identity) {
  // An origin that parsing would change is refused too, which lets ConfirmRoot compare origins as
  // plain strings.
  auto origin = serverurl::ParseHTTPSOrigin(identity.server_origin);
  if (!origin.ok() || *origin != identity.server_origin) return false;
  if (identity.team_id.IsNil() || identity.user_id.IsNil() || identity.installation_id.IsNil()) return false;
  return publicslug::DecodeWithPrefix("t_", identity.task_public_id).ok();
}

bool RootConfirmationRequest::Valid() const {
  return ValidVerifiedTaskIdentity(identity) && static_cast<bool>(normalize_root);
}

base::Result<std::string> BackgroundRootConfirmer::ConfirmRoot(const base::Context& ctx,
                                                                const RootConfirmationRequest& request) {
  // Valid comes first, so the ids joined into the URL below are already checked; a failed
  // condition only skips the notification.
  if (request.Valid() && request.identity.server_origin == app_origin_ && notifier_ != nullptr) {
    Notification notification;
    notification.template_name = "root_confirmation";
    notification.url = app_origin_ + "/tasks/" + request.identity.task_public_id +
                       "?team_id=" + request.identity.team_id.String();
    base::ConsumeError(notifier_->Show(ctx, notification));  // the answer is the same whether it was shown
  }
  return base::Error(kErrRootConfirmationRequired);
}

}  // namespace watchdaemon
