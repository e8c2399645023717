// What the watch daemon needs of whoever shows operating-system notifications.
#pragma once

#include <cstdint>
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
  virtual base::Status Show(const base::Context& ctx, const Notification& notification) = 0;
};

// Optional face of a notifier: turns operating-system notifications on or off for the daemon's
// notification mode, and tells whether they are on (which decides whether the daemon runs its
// notification worker).
class NotificationConfigurator {
 public:
  virtual ~NotificationConfigurator() = default;
  virtual base::Status ConfigureNotifications(const base::Context& ctx, bool enabled) = 0;
  virtual bool NotificationsEnabled() = 0;
};

// Optional second face of a notifier: answering true keeps the daemon from running its legacy
// notification worker.
class LegacyNotificationWorkerGate {
 public:
  virtual ~LegacyNotificationWorkerGate() = default;
  virtual bool LegacyNotificationWorkerDisabled() const = 0;
};

}  // namespace watchdaemon
