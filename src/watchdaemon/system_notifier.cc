/*
 * Adapts a native notifier client to the daemon's notifier interfaces. NewSystemNotifierForHost
 * picks the form of the adapter from the host, the build settings and the executable's location,
 * and wraps a working Windows client so that its display, configuration and runtime sides can be
 * found by dynamic_cast. Show accepts only targets on the app's origin and counts a notification
 * as shown only with proof from the platform. ConfigureNativeNotification reads the state, checks
 * it against a rule, applies the change and reads the state again.
 */
#include "watchdaemon/system_notifier.h"

#include "buildinfo/buildinfo.h"
#include "nativenotifier/content.h"
#include "nativenotifier/errors.h"
#include "nativenotifier/profile.h"
#include "platform/executable.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "uuid/uuid.h"
#include "watchdaemon/errors.h"
#include "watchdaemon/notification_delivery.h"

namespace watchdaemon {
namespace {

using nativenotifier::RuntimeReport;
using nativenotifier::RuntimeState;

// One object implements all three client interfaces because the adapter stores only a
// NativeDisplayClient pointer and reaches the other two by dynamic_cast. A client that implements
// fewer still works for display, and the adapter answers the rest with its fallbacks.
class WindowsClientFaces final : public NativeDisplayClient, public NativeConfigurationClient, public NativeRuntimeClient {
 public:
  explicit WindowsClientFaces(nativenotifier::WindowsClient client) : client_(std::move(client)) {}
  nativenotifier::ShowOutcome Show(const base::Context& ctx, const nativenotifier::ShowRequest& request) override {
    return client_.Show(ctx, request);
  }
  base::Status Configure(const base::Context& ctx, bool enabled) override { return client_.Configure(ctx, enabled); }
  bool Enabled() override { return client_.Enabled(); }
  std::optional<nativenotifier::ConfigureStep> WentOff() override { return client_.WentOff(); }
  RuntimeReport RuntimeState(const base::Context& ctx) override { return client_.RuntimeState(ctx); }

 private:
  nativenotifier::WindowsClient client_;
};

// One adapter in its three forms: working (a client), unavailable (no client, a fixed state and
// error), empty (nothing at all).
class NativeProofNotifier final : public SystemNotifier {
 public:
  NativeProofNotifier(std::string app_origin, std::shared_ptr<NativeDisplayClient> client,
                      RuntimeState runtime_fallback, std::optional<base::Error> runtime_error)
      : app_origin_(std::move(app_origin)),
        client_(std::move(client)),
        runtime_fallback_(std::move(runtime_fallback)),
        runtime_error_(std::move(runtime_error)) {}

  base::Status Show(const base::Context& ctx, const Notification& notification) override {
    // The null client test comes first, so the forms built with an empty origin never get as far
    // as comparing targets. ValidNotification accepts any https host that fits the template; the
    // second check ties the URL to app_origin_.
    if (client_ == nullptr || ctx.Done() || !ValidNotification(notification) ||
        !nativenotifier::ValidateTarget(app_origin_, notification.template_name, notification.url).ok()) {
      return base::Error(kErrNotificationUnavailable);
    }
    auto id = uuid::NewV4();
    if (!id.ok()) return base::Error(kErrNotificationUnavailable);
    nativenotifier::ShowRequest request;
    request.request_id = id->String();
    request.template_name = notification.template_name;
    // The field stays unset for 0, matching how ValidNotification reads a count of 0 as none.
    if (notification.aggregate_count != 0) request.aggregate_count = notification.aggregate_count;
    request.target = notification.url;
    nativenotifier::ShowOutcome outcome = client_->Show(ctx, request);
    const nativenotifier::ShowResult& r = outcome.result;
    // Success needs all of these together: no outcome error, displayed set, one of these two
    // proofs, and an empty result error. A result with displayed set but another proof is
    // therefore still a failure.
    bool proven = r.proof == nativenotifier::kProofPlatformHistory || r.proof == nativenotifier::kProofPlatformAction;
    if (outcome.error.has_value() || !r.displayed || !proven || !r.error.empty()) {
      // Only the result's own code travels on, as NotShown; an outcome error without such a code
      // becomes the bare sentinel.
      if (r.error.empty()) return base::Error(kErrNotificationUnavailable);
      return base::Error::Annotate(kErrNotificationUnavailable, std::make_shared<NotShown>(r.error));
    }
    return base::Ok();
  }

  // Every failure is kErrNotificationUnavailable; it names the step that failed, for the person
  // who asked, when the client named one.
  base::Status ConfigureNotifications(const base::Context& ctx, bool enabled) override {
    const base::Error unavailable(kErrNotificationUnavailable);
    // A dynamic_cast of a null pointer gives null, so an adapter without a client and a client
    // without this interface take the same path.
    auto* configuration = dynamic_cast<NativeConfigurationClient*>(client_.get());
    if (configuration == nullptr) {
      return nativenotifier::WithConfigureStep(unavailable, nativenotifier::ConfigureStep::kSettings);
    }
    // A context that has already ended is reported without a step, since no step was tried.
    if (ctx.Done()) return unavailable;
    base::Status configured = configuration->Configure(ctx, enabled);
    if (configured.ok()) return base::Ok();
    auto step = nativenotifier::FailedConfigureStep(configured.error());
    return step.has_value() ? nativenotifier::WithConfigureStep(unavailable, *step) : unavailable;
  }

  std::optional<base::Error> NotificationsWentOff() override {
    // Nothing is reported when the client cannot be configured: only WentOff can tell that
    // notifications were on before.
    auto* configuration = dynamic_cast<NativeConfigurationClient*>(client_.get());
    if (configuration == nullptr) return std::nullopt;
    std::optional<nativenotifier::ConfigureStep> step = configuration->WentOff();
    if (!step.has_value()) return std::nullopt;
    return nativenotifier::WithConfigureStep(kErrNotificationUnavailable, *step);
  }

  bool NotificationsEnabled() override {
    // The runtime state is preferred over the client's own Enabled flag, so a state that cannot be
    // read, or any status other than enabled, counts as off. The background context is used
    // because this interface takes none.
    if (auto* runtime = dynamic_cast<NativeRuntimeClient*>(client_.get())) {
      RuntimeReport report = runtime->RuntimeState(base::Context::Background());
      return !report.error.has_value() && report.state.status == nativenotifier::kStatusEnabled;
    }
    if (auto* configuration = dynamic_cast<NativeConfigurationClient*>(client_.get())) return configuration->Enabled();
    return false;
  }

  // A live client answers for itself. Otherwise the unavailable form returns its fixed state with
  // its error, and the empty form returns a blank state with kErrUnavailable.
  NativeNotificationStateReport NativeNotificationRuntimeState(const base::Context& ctx) override {
    if (auto* runtime = dynamic_cast<NativeRuntimeClient*>(client_.get())) return runtime->RuntimeState(ctx);
    if (runtime_error_.has_value()) return {runtime_fallback_, runtime_error_};
    return {{}, base::Error(nativenotifier::kErrUnavailable)};
  }

  NativeNotificationConfigureReport ConfigureNativeNotification(const base::Context& ctx,
                                                                const std::string& change) override;

 private:
  std::string app_origin_;
  std::shared_ptr<NativeDisplayClient> client_;
  RuntimeState runtime_fallback_;
  std::optional<base::Error> runtime_error_;
};

// How a change applies: the status it must start from, the error when the status is another,
// what is asked of the client, and the status it reports once the state read back shows
// notifications as the change wants them.
struct ChangeRule {
  std::string_view change;
  std::string_view from;
  std::string_view from_too;  // a second status it applies from, or empty
  // Points at a sentinel with static storage, so the row can refer to it for the life of the
  // program.
  const base::Sentinel* refusal;
  bool enabled;
  std::string_view done;
};

// Enabling and updating both call Configure with true; they differ in the status they start from,
// the refusal and the word reported. Disabling also applies from update-required, so an outdated
// notifier can still be switched off.
const ChangeRule kChangeRules[] = {
    {"enable", nativenotifier::kStatusDisabled, "", &nativenotifier::kErrUnavailable, true, "enabled"},
    {"update", nativenotifier::kStatusUpdateRequired, "", &nativenotifier::kErrPackageUnavailable, true, "updated"},
    {"disable", nativenotifier::kStatusEnabled, nativenotifier::kStatusUpdateRequired, &nativenotifier::kErrUnavailable,
     false, "disabled"},
};

// On failure the change word in the report is empty and the state is the latest one read, so a
// caller still sees where things stand. The word is filled in only when the change is confirmed,
// or when a disable finds notifications already off.
NativeNotificationConfigureReport NativeProofNotifier::ConfigureNativeNotification(const base::Context& ctx,
                                                                                   const std::string& change) {
  if (ctx.Done()) return {{}, base::Error(nativenotifier::kErrUnavailable)};
  auto* configuration = dynamic_cast<NativeConfigurationClient*>(client_.get());
  auto* runtime = dynamic_cast<NativeRuntimeClient*>(client_.get());
  if (configuration == nullptr || runtime == nullptr) {
    if (runtime_error_.has_value()) return {{"", runtime_fallback_}, runtime_error_};
    return {{}, base::Error(nativenotifier::kErrUnavailable)};
  }
  RuntimeReport before = runtime->RuntimeState(ctx);
  if (before.error.has_value()) return {{"", before.state}, before.error};
  const ChangeRule* rule = nullptr;
  for (const ChangeRule& row : kChangeRules) {
    if (row.change == change) rule = &row;
  }
  // An unknown change is refused after the first read, so the report carries the current state and
  // Configure is not called.
  if (rule == nullptr) return {{"", before.state}, base::Error(nativenotifier::kErrUnavailable)};
  // Turning off what is already off needs no notifier.
  if (change == "disable" && before.state.status == nativenotifier::kStatusDisabled) {
    return {{"disabled", before.state}, std::nullopt};
  }
  // The emptiness test keeps a blank status from matching a rule that has no second status. For
  // example, "update" from disabled is refused with kErrPackageUnavailable, while "disable" from
  // update-required passes through from_too.
  if (before.state.status != rule->from && (rule->from_too.empty() || before.state.status != rule->from_too)) {
    return {{"", before.state}, base::Error(*rule->refusal)};
  }
  if (base::Status applied = configuration->Configure(ctx, rule->enabled); !applied.ok()) {
    return {{"", before.state}, applied.error()};
  }
  // Success from Configure is not taken as proof: the state is read again and must have the wanted
  // status. A mismatch is reported as unavailable, and nothing here undoes the change already
  // applied.
  RuntimeReport after = runtime->RuntimeState(ctx);
  if (after.error.has_value()) return {{"", after.state}, after.error};
  std::string_view want = rule->enabled ? nativenotifier::kStatusEnabled : nativenotifier::kStatusDisabled;
  if (after.state.status != want) return {{"", after.state}, base::Error(nativenotifier::kErrUnavailable)};
  return {{std::string(rule->done), after.state}, std::nullopt};
}

// The adapter of a host whose notifier cannot be used: its state names the host, the platform,
// the profile's identity and the build's notifier, with the package unavailable.
std::shared_ptr<SystemNotifier> UnavailableNativeProofNotifier(const nativenotifier::Profile& profile,
                                                               std::string_view platform, std::string_view release,
                                                               std::string_view sha256) {
  RuntimeState state;
  state.status = std::string(nativenotifier::kStatusPackageUnavailable);
  state.host = std::string(profile.host);
  state.platform = std::string(platform);
  // The identity is left at its default when the profile is invalid or has none for this platform;
  // the rest of the state is still filled in.
  if (profile.Valid()) {
    auto identity = profile.Identity(platform);
    if (identity.ok()) state.identity = *identity;
  }
  state.helper_release = std::string(release);
  state.helper_sha256 = std::string(sha256);
  return std::make_shared<NativeProofNotifier>("", nullptr, std::move(state),
                                               base::Error(nativenotifier::kErrPackageUnavailable));
}

}  // namespace

std::shared_ptr<NativeDisplayClient> NativeNotifierClient(nativenotifier::WindowsClient client) {
  return std::make_shared<WindowsClientFaces>(std::move(client));
}

std::shared_ptr<SystemNotifier> NewNativeProofNotifier(std::string app_origin,
                                                       std::shared_ptr<NativeDisplayClient> client) {
  return std::make_shared<NativeProofNotifier>(std::move(app_origin), std::move(client), RuntimeState{}, std::nullopt);
}

std::shared_ptr<SystemNotifier> NewSystemNotifierForHost(const std::string& host, const std::string& app_directory,
                                                         const std::string& helper_sha256) {
  auto profile = nativenotifier::ProfileForHost(host);
  // An unknown host gets the empty form, which has no state to describe. The later failures return
  // the unavailable form, because by then the profile is known.
  if (!profile.ok()) return std::make_shared<NativeProofNotifier>("", nullptr, RuntimeState{}, std::nullopt);
  const buildinfo::Settings& build = buildinfo::Current();
  auto unavailable = UnavailableNativeProofNotifier(*profile, "windows", build.native_notifier_release, helper_sha256);
  const std::string_view signature = build.native_notifier_signature_required;
  // Only the two exact words are accepted, so a build setting with any other value makes the
  // notifier unavailable instead of being read as no signature required.
  if (signature != "true" && signature != "false") return unavailable;
  auto executable = platform::ExecutablePath();
  if (!executable.ok() || app_directory.empty()) return unavailable;
  const platform::PathPolicy& paths = platform::NativePolicy();
  nativenotifier::WindowsClientConfig config;
  config.profile = *profile;
  config.app_directory = app_directory;
  config.app_origin = std::string(build.app_origin);
  // This one host reports the notifier's release as the daemon release too; the others report the
  // build's version.
  config.daemon_release = std::string(host == "codex" ? build.native_notifier_release : build.version);
  config.helper_release = std::string(build.native_notifier_release);
  config.helper_sha256 = helper_sha256;
  // The helper is expected in the same directory as the running executable, so the two have to be
  // installed side by side.
  config.helper_path = paths.Join({paths.Dir(*executable), platform::ExecutableFileName(profile->windows_helper_name)});
  config.require_signature = signature == "true";
  auto client = nativenotifier::NewWindowsClient(std::move(config));
  if (!client.ok()) return unavailable;
  return NewNativeProofNotifier(std::string(build.app_origin), NativeNotifierClient(std::move(client).value()));
}

}  // namespace watchdaemon
