/*
 * Turns the notifier's report into the record the MCP server shows, and lets a configuration
 * change through only against that record. Status and Configure both go through CurrentState,
 * which calls the notifier each time, so a caller's snapshot is compared with the state as
 * reported for this call and not with one kept here. The controller holds nothing but its config;
 * a null config_.local stands for no notifications and is tested before each use. Whether a task
 * is bound is worked out separately, from the stored installation and the binding directories.
 */
#include "startup/notification_controller.h"

#include <utility>
#include <vector>

#include "buildinfo/buildinfo.h"
#include "credentialstore/store.h"
#include "nativenotifier/errors.h"
#include "nativenotifier/profile.h"
#include "taskbinding/store.h"

namespace startup {
namespace {

using mcpserver::NativeNotificationAcceptedState;
using mcpserver::NativeNotificationRuntimeState;

// The platform a notifier report names, as the tools show it. The notifier this program starts
// shows its notifications under a Windows-shaped identity on every system but macOS, on the
// platform this program was built for.
std::string NativeNotificationPlatform(const std::string& platform) {
  if (platform == "windows") return std::string(buildinfo::PlatformName());
  if (platform == "macos") return "macos-universal";
  // Any other name becomes empty text, and Configure then accepts only a request whose platform is
  // empty too.
  return "";
}

bool SameAcceptedState(const std::optional<NativeNotificationAcceptedState>& left,
                       const std::optional<NativeNotificationAcceptedState>& right) {
  // With a side missing, the two match only when both are: none against none is true, one against
  // none is false. The comparison below may then dereference both.
  if (!left.has_value() || !right.has_value()) return left.has_value() == right.has_value();
  return left->identity == right->identity && left->helper_release == right->helper_release &&
         left->helper_sha256 == right->helper_sha256;
}

std::string ConfigureErrorStatus(const base::Error& error) {
  // The first match wins, so an error that matches several of these is reported as permission,
  // then identity, then package.
  if (error.Is(nativenotifier::kErrPermissionUnavailable)) return "permission_unavailable";
  if (error.Is(nativenotifier::kErrIdentityUnavailable)) return "identity_unavailable";
  if (error.Is(nativenotifier::kErrPackageUnavailable)) return "package_unavailable";
  return "transport_unknown";
}

std::string ConfigureSuccessStatus(const std::string& status) {
  if (status == "enabled") return "native_notifications_enabled";
  if (status == "updated") return "native_notifications_updated";
  if (status == "disabled") return "native_notifications_disabled";
  // A status outside the three known ones is not reported as a success, even though the call gave
  // no error.
  return "transport_unknown";
}

// The bindings of the app directory; for DudoRazed, those of the legacy directory when the new
// one has none and the legacy one has some.
base::Result<std::vector<taskbinding::Binding>> NotificationBindings(const base::Context& ctx,
                                                                     const NotificationControllerConfig& config) {
  ASSIGN_OR_RETURN(taskbinding::Store store, taskbinding::NewStore(config.app_directory));
  ASSIGN_OR_RETURN(std::vector<taskbinding::Binding> bindings, store.List(ctx));
  // Each of these conditions alone keeps the list just read. One binding is enough to do so, even
  // an invalidated one, since only emptiness is tested; and equal directories would only be read a
  // second time.
  if (config.host == credentialstore::Host::kCodex || !bindings.empty() || config.legacy_app_directory.empty() ||
      config.legacy_app_directory == config.app_directory) {
    return bindings;
  }
  // The fallback is optional: when the legacy store cannot be opened or listed, the caller gets
  // the empty list already read and no error. A failure in the app directory above, by contrast,
  // is returned.
  auto legacy = taskbinding::NewStore(config.legacy_app_directory);
  if (!legacy.ok()) return bindings;
  auto legacy_bindings = legacy->List(ctx);
  if (!legacy_bindings.ok() || legacy_bindings->empty()) return bindings;
  return std::move(legacy_bindings).value();
}

}  // namespace

NativeNotificationRuntimeState UnavailableNativeNotificationRuntimeState(const std::string& host) {
  NativeNotificationRuntimeState state;
  state.host = host;
  // A host without a profile gets only its name. Otherwise platform and identity are filled
  // together, with the same platform text that a "windows" report maps to, and package_available
  // is left untouched because no package has been seen.
  if (auto profile = nativenotifier::ProfileForHost(host); profile.ok()) {
    state.platform = std::string(buildinfo::PlatformName());
    state.identity = std::string(profile->WindowsAUMID());
    state.identity_available = true;
  }
  return state;
}

NativeNotificationRuntimeState MapNativeNotificationRuntimeState(const watchdaemon::NativeNotificationStateReport& report) {
  const nativenotifier::RuntimeState& local = report.state;
  NativeNotificationRuntimeState state;
  state.host = local.host;
  state.platform = NativeNotificationPlatform(local.platform);
  state.identity = local.identity;
  state.helper_release = local.helper_release;
  state.helper_sha256 = local.helper_sha256;
  // No error means both parts are available. A package error still leaves the identity available
  // unless the same error also matches the identity one; an identity error alone leaves the
  // package available; an error of neither kind sets neither flag.
  if (!report.error.has_value()) {
    state.package_available = state.identity_available = true;
  } else if (report.error->Is(nativenotifier::kErrPackageUnavailable)) {
    state.identity_available = !report.error->Is(nativenotifier::kErrIdentityUnavailable);
  } else if (report.error->Is(nativenotifier::kErrIdentityUnavailable)) {
    state.package_available = true;
  }
  // The status text can only take a flag away. A report without an error but with status
  // "package_unavailable" ends with package_available false and identity_available true.
  if (local.status == "package_unavailable") state.package_available = false;
  if (local.status == "identity_unavailable") state.identity_available = false;
  // The manifest holds what was accepted before, apart from the helper fields copied above. It is
  // copied whatever the flags say, and without one `enabled` stays empty; Configure compares it
  // with the caller's `previous`.
  if (local.manifest.has_value()) {
    state.enabled = NativeNotificationAcceptedState{local.manifest->platform_identity, local.manifest->helper_release,
                                                    local.manifest->helper_sha256};
  }
  return state;
}

NativeNotificationRuntimeState NativeNotificationController::CurrentState(const base::Context& ctx) const {
  const std::string host(credentialstore::ToString(config_.host));
  if (config_.local == nullptr) return UnavailableNativeNotificationRuntimeState(host);
  watchdaemon::NativeNotificationStateReport report = config_.local->NativeNotificationRuntimeState(ctx);
  NativeNotificationRuntimeState state = MapNativeNotificationRuntimeState(report);
  // The state built from the profile replaces the report only when the notifier is unavailable and
  // the report names no host. A report that does name its host is kept despite its error, so that
  // its details and flags reach the caller.
  if (report.error.has_value() && report.error->Is(nativenotifier::kErrUnavailable) && state.host.empty()) {
    return UnavailableNativeNotificationRuntimeState(host);
  }
  return state;
}

NativeNotificationRuntimeState NativeNotificationController::Status(const base::Context& ctx) {
  if (config_.local == nullptr) {
    // Only the host is filled in here, whereas CurrentState would add platform and identity from
    // the profile. Credentials and bindings are not read.
    NativeNotificationRuntimeState state;
    state.host = credentialstore::ToString(config_.host);
    return state;
  }
  NativeNotificationRuntimeState state = CurrentState(ctx);
  state.task_bound = HasActiveTaskBinding(ctx);
  return state;
}

mcpserver::NativeNotificationConfigureResult NativeNotificationController::Configure(
    const base::Context& ctx, const mcpserver::NativeNotificationConfigureRequest& request) {
  // These refusals need no state, so the notifier is not called for a request meant for another
  // host or lacking consent.
  if (request.host != credentialstore::ToString(config_.host) || !request.foreground_consent ||
      config_.local == nullptr) {
    return {"package_unavailable"};
  }
  NativeNotificationRuntimeState current = CurrentState(ctx);
  // Identity is checked before the package, so a request that is wrong on both counts is answered
  // identity_unavailable.
  if (request.host != current.host || request.platform != current.platform || request.identity != current.identity ||
      !current.identity_available) {
    return {"identity_unavailable"};
  }
  // The caller must have seen the same helper and the same accepted state. If it saw nothing
  // enabled, but a manifest has been accepted since, `previous` is empty while current.enabled is
  // not, and the change is refused.
  if (!current.package_available || request.helper_release != current.helper_release ||
      request.helper_sha256 != current.helper_sha256 || !SameAcceptedState(current.enabled, request.previous)) {
    return {"package_unavailable"};
  }
  watchdaemon::NativeNotificationConfigureReport applied = config_.local->ConfigureNativeNotification(ctx, request.change);
  if (applied.error.has_value()) return {ConfigureErrorStatus(*applied.error)};
  return {ConfigureSuccessStatus(applied.result.status)};
}

// Gives a plain yes or no: a missing store, an empty origin, an unreadable installation and a
// failed listing all read as no binding, so Status still returns the rest of its record.
bool NativeNotificationController::HasActiveTaskBinding(const base::Context& ctx) const {
  if (config_.credentials == nullptr || config_.server_origin.empty()) return false;
  auto installation = credentialstore::LoadInstallationForCurrentDevice(ctx, *config_.credentials);
  if (!installation.ok()) return false;
  auto bindings = NotificationBindings(ctx, config_);
  if (!bindings.ok()) return false;
  for (const taskbinding::Binding& binding : *bindings) {
    // Origin, user and installation must all match the current login, so a binding left by another
    // account or an earlier installation in the same directory does not count.
    if (!binding.invalidated_at.has_value() && binding.server_origin == config_.server_origin &&
        binding.user_id == installation->user_id && binding.installation_id == installation->installation_id) {
      return true;
    }
  }
  return false;
}

std::shared_ptr<NativeNotificationController> ConfiguredNativeNotificationController(
    credentialstore::Host host, const std::string& server_origin, const std::string& app_directory,
    const std::string& legacy_app_directory, std::shared_ptr<credentialstore::Store> credentials,
    bool native_notifications_available, const std::string& notifier_sha256) {
  // The initializers go by position and must follow the field order of
  // NotificationControllerConfig. Origin and both directories are strings, so swapping them would
  // still compile.
  NotificationControllerConfig config{host, server_origin, app_directory, legacy_app_directory, std::move(credentials),
                                      nullptr};
  if (native_notifications_available) {
    config.local = watchdaemon::NewSystemNotifierForHost(std::string(credentialstore::ToString(host)), app_directory,
                                                         notifier_sha256);
  }
  return std::make_shared<NativeNotificationController>(std::move(config));
}

}  // namespace startup
