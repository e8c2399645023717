// The watch daemon: the long-running part of the main program that represents this device to the
// service while a host or a person keeps it running. It runs inside the calling process; one Run
// is one daemon life:
//
//   lock daemon.json -> load the installation -> new boot id -> open the loopback server ->
//   write daemon.json -> notification mode -> register -> OnReady -> serve, watch, deliver
//   notifications, heartbeat every 60 s -> (stop) join threads, unregister, unlock
//
// It ends when the caller's context ends (no error) or when something it cannot live without
// fails: the loopback server stops serving, or the service's registration cannot be kept.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "credentialstore/store.h"
#include "uuid/uuid.h"
#include "watchdaemon/collaborators.h"
#include "watchdaemon/notifier.h"
#include "watchdaemon/request.h"
#include "watchdaemon/workspace_watch.h"

namespace watchdaemon {

inline constexpr std::chrono::seconds kHeartbeatInterval{60};
// A heartbeat that failed in transit is sent once more after this pause before the daemon gives
// up; a transport blip alone does not end it.
inline constexpr std::chrono::seconds kHeartbeatRetryDelay{5};
inline constexpr std::chrono::seconds kUnregisterTimeout{5};

struct Config {
  std::string app_directory;  // empty: DefaultAppDirectory()
  std::string app_origin;     // a canonical HTTPS origin
  std::shared_ptr<credentialstore::Store> credentials;
  std::shared_ptr<RegistrationAPI> registrations;
  std::shared_ptr<LoopbackFactory> loopback;
  // Needed in workspace mode only; a workspace run without one is a configuration error.
  std::shared_ptr<WorkspaceWatcher> watcher;
  std::shared_ptr<NotificationAPI> notifications;
  std::shared_ptr<Notifier> notifier;  // may also offer NotificationConfigurator, LegacyNotificationWorkerGate
  const base::Clock* clock = nullptr;  // the real clock when absent; must outlive the daemon
  std::function<base::Result<uuid::UUID>()> new_boot_id;  // a random version-4 UUID when absent
  bool loopback_notification_worker_enabled = false;
  // Delivers notifications while the daemon runs; none means none are delivered.
  std::shared_ptr<NotificationWorker> notification_worker;
};

// Immutable after New; holds nothing between runs, so one Daemon may serve several runs (two runs
// on one app directory exclude each other through the lock).
class Daemon {
 public:
  // kErrInvalidConfiguration unless the app directory (or the default) is absolute, the app
  // origin is canonical and every collaborator but the watcher and the worker is present.
  static base::Result<Daemon> New(Config config);

  // One daemon life; blocks until it ends. Nothing when `ctx` ended it (before registration
  // too) or after a "disable" run, else the error that ended it: kErrWatchEnded when the
  // workspace watch ended by itself. `emit` gets every watch result (workspace mode).
  base::Status Run(const base::Context& ctx, const Request& request, const StatusEmitter& emit) const;

 private:
  explicit Daemon(Config config) : config_(std::move(config)) {}

  base::Status Register(const base::Context& ctx, const uuid::UUID& boot_id, int port) const;
  base::Status Heartbeat(const base::Context& ctx, const uuid::UUID& boot_id, int port) const;
  // Applies the requested notification mode; answers whether the run stops here.
  base::Result<bool> ConfigureNotifications(const base::Context& ctx, const Request& request) const;
  // Asked after the notification mode was applied: in workspace mode the worker always runs.
  bool ShouldRunNotificationWorker(const Request& request) const;
  // Serves, watches and heartbeats until the run ends; the threads are joined before it returns.
  base::Status Live(const base::Context& ctx, const Request& request, const StatusEmitter& emit,
                    LoopbackServer& server, const uuid::UUID& boot_id, int port) const;

  Config config_;
};

}  // namespace watchdaemon
