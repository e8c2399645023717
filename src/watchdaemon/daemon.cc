// One daemon life, step by step, and its background threads.
#include "watchdaemon/daemon.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "apiclient/errors.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "serverurl/serverurl.h"
#include "timestamp/timestamp.h"
#include "watchdaemon/app_directory.h"
#include "watchdaemon/daemon_state.h"
#include "watchdaemon/diagnostics.h"
#include "watchdaemon/errors.h"

namespace watchdaemon {
namespace {

constexpr int kMinLoopbackPort = 1024;
constexpr int kMaxLoopbackPort = 65535;

bool ValidRequest(const Request& r) {
  if (r.loopback_only != r.workspace_root.empty()) return false;
  if (r.allow_unbound && (!r.loopback_only || r.root_confirmer == nullptr)) return false;
  if (r.loopback_only && (r.foreground || !r.notification_mode.empty() || r.confirm_notifications)) return false;
  if (r.notification_mode != "" && r.notification_mode != "enable" && r.notification_mode != "disable") return false;
  return r.notification_mode.empty() || r.foreground;
}

// The service no longer knows this run: it is registered again under the same boot id.
bool RegistrationLost(const base::Error& error) {
  const auto* answer = error.As<apiclient::APIError>();
  return answer != nullptr && (answer->code == "not_found" || answer->code == "registration_changed");
}

// A failure that says nothing about the registration: the exchange failed, or the service was
// briefly unable to answer.
bool Transient(const base::Error& error) {
  if (error.Is(apiclient::kRequestFailed)) return true;
  const auto* answer = error.As<apiclient::APIError>();
  return answer != nullptr && (answer->status_code >= 500 || answer->status_code == 429);
}

base::Error StateValidationFailure() {
  return WithDiagnostic(kErrDaemonStateWrite, "daemon_state_validate", "invalid_data");
}

// The daemon's notifier as its notification worker uses it: a notification that could not be
// shown while notifications are on is told to `tell`, when there is one. While they are off a
// refused show is what off means, and nobody is told.
class TellingNotifier final : public Notifier {
 public:
  TellingNotifier(Notifier& notifier, std::function<void(const base::Error&)> tell)
      : notifier_(notifier), tell_(std::move(tell)) {}

  base::Status Show(const base::Context& ctx, const Notification& notification) override {
    base::Status shown = notifier_.Show(ctx, notification);
    if (shown.ok() || !tell_ || ctx.Done()) return shown;
    auto* configurator = dynamic_cast<NotificationConfigurator*>(&notifier_);
    if (configurator != nullptr && configurator->NotificationsEnabled()) tell_(shown.error());
    return shown;
  }

 private:
  Notifier& notifier_;
  const std::function<void(const base::Error&)> tell_;
};

}  // namespace

base::Result<Daemon> Daemon::New(Config config) {
  if (config.app_directory.empty()) {
    auto directory = DefaultAppDirectory();
    if (!directory.ok()) return kErrInvalidConfiguration;
    config.app_directory = *directory;
  }
  const platform::PathPolicy& policy = platform::NativePolicy();
  if (!policy.IsAbsolute(config.app_directory)) return kErrInvalidConfiguration;
  config.app_directory = policy.Clean(config.app_directory);
  auto origin = serverurl::ParseHTTPSOrigin(config.app_origin);
  if (!origin.ok() || *origin != config.app_origin) return kErrInvalidConfiguration;
  if (config.credentials == nullptr || config.registrations == nullptr || config.loopback == nullptr ||
      config.notifications == nullptr || config.notifier == nullptr) {
    return kErrInvalidConfiguration;
  }
  if (config.clock == nullptr) config.clock = &base::SystemClock();
  if (!config.new_boot_id) config.new_boot_id = [] { return uuid::NewV4(); };
  return Daemon(std::move(config));
}

base::Status Daemon::Register(const base::Context& ctx, const uuid::UUID& boot_id, int port) const {
  auto registration = config_.registrations->RegisterDaemon(ctx, boot_id, port);
  if (!registration.ok() || registration->boot_id != boot_id || registration->heartbeat_interval != kHeartbeatInterval) {
    return kErrRegistrationUnavailable;
  }
  return base::Ok();
}

base::Status Daemon::Heartbeat(const base::Context& ctx, const uuid::UUID& boot_id, int port) const {
  for (int attempt = 0;; ++attempt) {
    auto sent = config_.registrations->HeartbeatDaemon(ctx, boot_id, port);
    if (sent.ok()) return base::Ok();
    // A stop that came while the heartbeat was out is a stop, whatever the heartbeat answered.
    if (auto stopped = ctx.Err()) return *stopped;
    if (RegistrationLost(sent.error())) return Register(ctx, boot_id, port);
    if (attempt > 0 || !Transient(sent.error())) return kErrRegistrationUnavailable;
    if (!config_.clock->Sleep(ctx, kHeartbeatRetryDelay)) return *ctx.Err();
  }
}

base::Result<bool> Daemon::ConfigureNotifications(const base::Context& ctx, const Request& request) const {
  auto* configurator = dynamic_cast<NotificationConfigurator*>(config_.notifier.get());
  // Switches them on or off; a failure keeps what the notifier said of it (the step that failed).
  auto configure = [&](bool enable) -> base::Status {
    if (configurator == nullptr) return kErrNotificationUnavailable;
    base::Status configured = configurator->ConfigureNotifications(ctx, enable);
    if (configured.ok() || configured.error().Is(kErrNotificationUnavailable)) return configured;
    return kErrNotificationUnavailable;
  };
  if (request.notification_mode.empty()) {
    // A yes to the question is the person's request to switch them on: one that cannot be
    // carried out ends the run as --enable-notifications would.
    if (request.foreground && configurator != nullptr && !configurator->NotificationsEnabled() &&
        request.confirm_notifications) {
      // Asked again because the notifier they were on with is gone: the person is told so first.
      if (request.notifications_went_off) {
        if (std::optional<base::Error> cause = configurator->NotificationsWentOff()) request.notifications_went_off(*cause);
      }
      if (request.confirm_notifications()) RETURN_IF_ERROR(configure(true));
    }
    return false;
  }
  const bool enable = request.notification_mode == "enable";
  RETURN_IF_ERROR(configure(enable));
  return !enable;
}

bool Daemon::ShouldRunNotificationWorker(const Request& request) const {
  if (auto* gate = dynamic_cast<LegacyNotificationWorkerGate*>(config_.notifier.get());
      gate != nullptr && gate->LegacyNotificationWorkerDisabled()) {
    return false;
  }
  if (request.loopback_only) return config_.loopback_notification_worker_enabled;
  // The watch at a terminal always delivers: notifications switched on meanwhile (by an MCP host,
  // say) are shown by this run too, and while they are off nothing is shown or acknowledged.
  return true;
}

base::Status Daemon::Run(const base::Context& ctx, const Request& request, const StatusEmitter& emit) const {
  if (!ValidRequest(request) || (!request.loopback_only && config_.watcher == nullptr)) {
    return kErrInvalidConfiguration;
  }
  ASSIGN_OR_RETURN(std::unique_ptr<DaemonLock> lock, DaemonLock::Acquire(config_.app_directory));
  // Everything below runs under the lock, which is released last on every way out.
  auto run = [&]() -> base::Status {
    auto installation = credentialstore::LoadInstallationForCurrentDevice(ctx, *config_.credentials);
    if (!installation.ok()) return kErrAuthentication;
    auto boot_id = config_.new_boot_id();
    if (!boot_id.ok() || boot_id->IsNil()) return StateValidationFailure();

    std::shared_ptr<RootConfirmer> confirmer = request.root_confirmer;
    if (confirmer == nullptr) {
      if (request.foreground) return kErrInvalidConfiguration;
      confirmer = std::make_shared<BackgroundRootConfirmer>(config_.notifier, config_.app_origin);
    }
    auto opened = config_.loopback->Open({*boot_id, *installation, confirmer});
    // The endpoint's own cause (too few descriptors, for one) stays in the error behind the
    // daemon's.
    if (!opened.ok()) return base::Error::Join(kErrLoopbackUnavailable, opened.error());
    if (*opened == nullptr) return kErrLoopbackUnavailable;
    std::unique_ptr<LoopbackServer> server = std::move(*opened);
    // Before registration a failure closes the server and tells the service nothing.
    auto fail = [&](base::Error error) {
      base::ConsumeError(server->Close());
      return error;
    };
    const int port = server->Port();
    if (port < kMinLoopbackPort || port > kMaxLoopbackPort) return fail(kErrLoopbackUnavailable);
    const timestamp::Timestamp started_at = timestamp::Timestamp::FromSystem(config_.clock->Now()).InUTC();
    if (started_at.IsZero()) return fail(StateValidationFailure());
    State state;
    state.boot_id = *boot_id;
    state.port = port;
    state.process_id = platform::CurrentProcessId();
    state.started_at = started_at;
    if (auto written = lock->WriteState(state); !written.ok()) return fail(written.error());
    auto stop = ConfigureNotifications(ctx, request);
    if (!stop.ok()) return fail(stop.error());
    if (*stop) {
      // Turning notifications off is the whole of a "disable" run.
      base::ConsumeError(server->Close());
      return base::Ok();
    }
    // A stop before the service knows this run (an interrupt that ended a question, say) is a
    // stop, whatever the registration it cut short answered.
    auto stopped = [&] {
      base::ConsumeError(server->Close());
      return base::Ok();
    };
    if (ctx.Done()) return stopped();
    if (auto registered = Register(ctx, *boot_id, port); !registered.ok()) {
      return ctx.Done() ? stopped() : fail(registered.error());
    }
    if (request.on_ready) request.on_ready(Registration{*boot_id, port});

    base::Status result = Live(ctx, request, emit, *server, *boot_id, port);
    base::Context unregister = base::Context::Background().WithTimeout(kUnregisterTimeout);
    base::ConsumeError(config_.registrations->UnregisterDaemon(unregister, *boot_id));
    return result;
  };
  base::Status result = run();
  base::ConsumeError(lock->Close());
  return result;
}

base::Status Daemon::Live(const base::Context& ctx, const Request& request, const StatusEmitter& emit,
                          LoopbackServer& server, const uuid::UUID& boot_id, int port) const {
  const base::Clock& clock = *config_.clock;
  const base::Context child = ctx.WithCancel();
  // Ended by the caller, or by the serve thread when serving stops.
  const base::Context wake = ctx.WithCancel();
  std::vector<std::jthread> threads;
  threads.emplace_back([&server, wake] {
    base::ConsumeError(server.Serve());
    wake.Cancel();
  });
  std::atomic<bool> watch_ended{false};
  if (!request.loopback_only) {
    const LocalProof proof = ProveLocalAuthority(request.workspace_root);
    threads.emplace_back([this, child, wake, root = request.workspace_root, proof, &emit, &watch_ended] {
      bool seen = false;
      auto report = [&](const WatchResult& result) {
        if (emit) emit(Status{result, ObserveUploadPreconditions(proof, result)});
      };
      WatchResult final_result = config_.watcher->Watch(child, WatchRequest{root}, [&](const WatchResult& result) {
        seen = true;
        report(result);
      });
      if (!seen) report(final_result);
      // The folder is what a workspace-mode run is for: a watch that ended by itself ends it,
      // its final result being the last thing reported.
      if (!child.Done()) {
        watch_ended = true;
        wake.Cancel();
      }
    });
  }
  if (config_.notification_worker != nullptr && ShouldRunNotificationWorker(request)) {
    threads.emplace_back([this, child, &clock, tell = request.notification_not_shown] {
      TellingNotifier notifier(*config_.notifier, tell);
      config_.notification_worker->Run(child, *config_.notifications, notifier, config_.app_origin, clock);
    });
  }

  base::Status result = base::Ok();
  auto next_tick = clock.Now() + kHeartbeatInterval;
  for (;;) {
    const auto wait = std::max(next_tick - clock.Now(), std::chrono::system_clock::duration::zero());
    if (!clock.Sleep(wake, wait)) {
      // The caller's end is no failure; serving that stopped by itself is.
      if (!ctx.Done()) result = watch_ended ? base::Error(kErrWatchEnded) : base::Error(kErrLoopbackUnavailable);
      break;
    }
    if (auto beat = Heartbeat(ctx, boot_id, port); !beat.ok()) {
      if (!ctx.Done()) result = beat.error();
      break;
    }
    // A heartbeat that outlasted the interval leaves at most one late tick, sent at once.
    next_tick += kHeartbeatInterval;
    if (const auto now = clock.Now(); next_tick < now) next_tick += (now - next_tick) / kHeartbeatInterval * kHeartbeatInterval;
  }
  child.Cancel();
  base::ConsumeError(server.Close());
  threads.clear();  // joins them
  return result;
}

}  // namespace watchdaemon
