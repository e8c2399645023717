// What the watch daemon needs of whoever shows operating-system notifications.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace watchdaemon {

struct Notification {
  std::string template_name;  // the kind of notification, such as "root_confirmation"
  // Used only with the aggregate template; 0 means none.
  std::int64_t aggregate_count = 0;
  std::string url;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // A notification not shown fails; the failure carries NotShown when the notifier could tell why.
  virtual base::Status Show(const base::Context& ctx, const Notification& notification) = 0;
};

// Why a notification was not shown: the code of the step that refused it, as the notifier program
// names its steps ("identity_unavailable", "permission_unavailable", "platform_rejected", ...).
struct NotShown final : base::ErrorDetail {
  explicit NotShown(std::string code) : code(std::move(code)) {}
  std::string code;
};

// Optional face of a notifier: turns operating-system notifications on or off for the daemon's
// notification mode, and tells whether they are on (which decides whether the daemon runs its
// notification worker).
class NotificationConfigurator {
 public:
  virtual ~NotificationConfigurator() = default;
  virtual base::Status ConfigureNotifications(const base::Context& ctx, bool enabled) = 0;
  virtual bool NotificationsEnabled() = 0;
  // Why notifications that were switched on are not on now, when so: the notifier beside the
  // program is not the one they were switched on with. An error naming the step a switch-on
  // would fail at (nativenotifier::ConfigureStep), as a failed change names it; nothing otherwise.
  virtual std::optional<base::Error> NotificationsWentOff() = 0;
};

// Optional second face of a notifier: answering true keeps the daemon from running its legacy
// notification worker.
class LegacyNotificationWorkerGate {
 public:
  virtual ~LegacyNotificationWorkerGate() = default;
  virtual bool LegacyNotificationWorkerDisabled() const = 0;
};

}  // namespace watchdaemon
