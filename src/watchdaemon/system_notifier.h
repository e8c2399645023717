// The watch daemon's operating-system notifier. It shows notifications and reports and changes
// the native-notification set-up. This build has no notifier program to drive, so every host
// gets the unavailable notifier: its state says the notifier package is unavailable and it shows
// nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "nativenotifier/runtime_state.h"
#include "watchdaemon/notifier.h"

namespace watchdaemon {

// A runtime state together with the error that came with it; a notifier can describe itself
// even when it fails.
struct NativeNotificationStateReport {
  nativenotifier::RuntimeState state;
  std::optional<base::Error> error;
};

struct NativeNotificationConfigureResult {
  std::string status;  // "enabled", "updated" or "disabled"
  nativenotifier::RuntimeState state;
};

class NativeNotificationController {
 public:
  virtual ~NativeNotificationController() = default;
  // `change` is "enable", "update" or "disable".
  virtual base::Result<NativeNotificationConfigureResult> ConfigureNativeNotification(const base::Context& ctx,
                                                                                    const std::string& change) = 0;
  virtual NativeNotificationStateReport NativeNotificationRuntimeState(const base::Context& ctx) = 0;
};

// Serves both faces the daemon and the program entry need of it.
class SystemNotifier : public Notifier, public NativeNotificationController {};

// The notifier of a host ("dudorazed" or "codex"); any other host gets an empty notifier whose
// every state query answers "native notifier unavailable".
std::shared_ptr<SystemNotifier> NewSystemNotifierForHost(const std::string& host, const std::string& app_directory);

}  // namespace watchdaemon
