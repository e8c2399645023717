#include "watchdaemon/system_notifier.h"

#include "buildinfo/buildinfo.h"
#include "nativenotifier/errors.h"
#include "nativenotifier/profile.h"
#include "watchdaemon/errors.h"

namespace watchdaemon {
namespace {

// Holds a fixed state and error; shows nothing and changes nothing.
class UnavailableNotifier final : public SystemNotifier {
 public:
  UnavailableNotifier(std::optional<nativenotifier::RuntimeState> state, base::Error error)
      : state_(std::move(state)), error_(std::move(error)) {}

  base::Status Show(const base::Context&, const Notification&) override {
    return base::Error(kErrNotificationUnavailable);
  }

  base::Result<NativeNotificationConfigureResult> ConfigureNativeNotification(const base::Context&,
                                                                              const std::string&) override {
    return error_;
  }

  NativeNotificationStateReport NativeNotificationRuntimeState(const base::Context&) override {
    return {state_.value_or(nativenotifier::RuntimeState{}), error_};
  }

 private:
  std::optional<nativenotifier::RuntimeState> state_;
  base::Error error_;
};

}  // namespace

std::shared_ptr<SystemNotifier> NewSystemNotifierForHost(const std::string& host, const std::string& /*app_directory*/) {
  auto profile = nativenotifier::ProfileForHost(host);
  if (!profile.ok()) return std::make_shared<UnavailableNotifier>(std::nullopt, nativenotifier::kErrUnavailable);
  const buildinfo::Settings& settings = buildinfo::Current();
  nativenotifier::RuntimeState state;
  state.status = "package_unavailable";
  state.host = host;
  state.platform = "windows";
  state.identity = std::string(profile->WindowsAUMID());
  state.helper_release = std::string(settings.native_notifier_release);
  state.helper_sha256 = std::string(settings.native_notifier_sha256);
  return std::make_shared<UnavailableNotifier>(std::move(state), nativenotifier::kErrPackageUnavailable);
}

}  // namespace watchdaemon
