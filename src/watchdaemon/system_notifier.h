// The watch daemon's operating-system notifier (the native proof notifier). A notification
// counts as shown only when the notifier program proves it, and a change of the set-up counts as
// done only when the state read back afterwards shows it. It serves the daemon (Show, and the
// notification mode through NotificationConfigurator) and the program entry's native-notification
// controller (runtime state and the guarded enable, update and disable).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "nativenotifier/client.h"
#include "nativenotifier/runtime_state.h"
#include "watchdaemon/notifier.h"

namespace watchdaemon {

using NativeNotificationStateReport = nativenotifier::RuntimeReport;

struct NativeNotificationConfigureResult {
  std::string status;  // "enabled", "updated" or "disabled"; empty when the change was not applied
  // The state after the change, or the state before it when the change was refused.
  nativenotifier::RuntimeState state;
};

// A change's result together with its error: a refused or failed change still reports the
// state it saw.
struct NativeNotificationConfigureReport {
  NativeNotificationConfigureResult result;
  std::optional<base::Error> error;
};

class NativeNotificationController {
 public:
  virtual ~NativeNotificationController() = default;
  // `change` is "enable", "update" or "disable". Errors of the notifier client pass unchanged.
  virtual NativeNotificationConfigureReport ConfigureNativeNotification(const base::Context& ctx,
                                                                      const std::string& change) = 0;
  virtual NativeNotificationStateReport NativeNotificationRuntimeState(const base::Context& ctx) = 0;
};

// Serves every face the daemon and the program entry need of it.
class SystemNotifier : public Notifier, public NotificationConfigurator, public NativeNotificationController {};

// The notifier client as the adapter sees it. A client shows notifications; it may also change
// the set-up and report the runtime state (the notifier client does all three).
class NativeDisplayClient {
 public:
  virtual ~NativeDisplayClient() = default;
  virtual nativenotifier::ShowOutcome Show(const base::Context& ctx, const nativenotifier::ShowRequest& request) = 0;
};
class NativeConfigurationClient {
 public:
  virtual ~NativeConfigurationClient() = default;
  virtual base::Status Configure(const base::Context& ctx, bool enabled) = 0;
  virtual bool Enabled() = 0;
  // Why notifications recorded as on are not on for the present notifier, when so.
  virtual std::optional<nativenotifier::ConfigureStep> WentOff() = 0;
};
class NativeRuntimeClient {
 public:
  virtual ~NativeRuntimeClient() = default;
  virtual nativenotifier::RuntimeReport RuntimeState(const base::Context& ctx) = 0;
};

// The notifier client with its three faces.
std::shared_ptr<NativeDisplayClient> NativeNotifierClient(nativenotifier::WindowsClient client);

// The notifier of a host ("dudorazed" or "codex") with the notifier program beside this
// executable, as the build settings and the notifier's expected digest `helper_sha256` describe
// it. A build without a usable notifier gets the unavailable notifier (its state names the host
// and the package as unavailable); any other host gets an empty notifier whose every state query
// answers "native notifier unavailable".
std::shared_ptr<SystemNotifier> NewSystemNotifierForHost(const std::string& host, const std::string& app_directory,
                                                         const std::string& helper_sha256);

// The working notifier over a client; every target must lie on `app_origin`.
std::shared_ptr<SystemNotifier> NewNativeProofNotifier(std::string app_origin, std::shared_ptr<NativeDisplayClient> client);

}  // namespace watchdaemon
