// The MCP server's native-notification controller: reports the watch daemon's notifier for the
// host, tells whether an active task binding exists, and applies an enable, update or disable
// change only while the caller's snapshot still matches the current state.
#pragma once

#include <memory>
#include <string>

#include "credentialstore/profile.h"
#include "credentialstore/store.h"
#include "mcpserver/native_notification_controller.h"
#include "watchdaemon/system_notifier.h"

namespace startup {

struct NotificationControllerConfig {
  credentialstore::Host host = credentialstore::Host::kDudorazed;
  std::string server_origin;
  std::string app_directory;
  std::string legacy_app_directory;
  std::shared_ptr<credentialstore::Store> credentials;
  // The daemon's notifier; null when the runtime profile offers no native notifications.
  std::shared_ptr<watchdaemon::NativeNotificationController> local;
};

class NativeNotificationController final : public mcpserver::NativeNotificationController {
 public:
  explicit NativeNotificationController(NotificationControllerConfig config) : config_(std::move(config)) {}

  mcpserver::NativeNotificationConfigureResult Configure(
      const base::Context& ctx, const mcpserver::NativeNotificationConfigureRequest& request) override;
  mcpserver::NativeNotificationRuntimeState Status(const base::Context& ctx) override;
  bool NativeNotificationAvailable() const override { return config_.local != nullptr; }

 private:
  mcpserver::NativeNotificationRuntimeState CurrentState(const base::Context& ctx) const;
  bool HasActiveTaskBinding(const base::Context& ctx) const;

  NotificationControllerConfig config_;
};

// The controller of the program entry: around the host's system notifier (the notifier program
// whose digest is `notifier_sha256`) when native notifications are available, disabled otherwise.
std::shared_ptr<NativeNotificationController> ConfiguredNativeNotificationController(
    credentialstore::Host host, const std::string& server_origin, const std::string& app_directory,
    const std::string& legacy_app_directory, std::shared_ptr<credentialstore::Store> credentials,
    bool native_notifications_available, const std::string& notifier_sha256);

// The state reported for a host whose notifier cannot be reached.
mcpserver::NativeNotificationRuntimeState UnavailableNativeNotificationRuntimeState(const std::string& host);

// Maps the notifier's report into the MCP server's record.
mcpserver::NativeNotificationRuntimeState MapNativeNotificationRuntimeState(
    const watchdaemon::NativeNotificationStateReport& report);

}  // namespace startup
