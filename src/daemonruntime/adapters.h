// The pieces a daemon run joins together: the service client and the binding store seen through
// the interfaces their users declare, the confirming resolver and the root-serialized launcher
// through which the loopback endpoint reaches the binding store, and the loopback factory the
// daemon opens its endpoint with.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "apiclient/client.h"
#include "base/clock.h"
#include "hostlaunch/hostlaunch.h"
#include "launchcap/launchcap.h"
#include "loopback/loopback.h"
#include "taskbinding/store.h"
#include "tasklaunch/tasklaunch.h"
#include "watchdaemon/collaborators.h"

namespace daemonruntime {

inline constexpr base::Sentinel kErrLaunchRuntimeUnavailable{"task_launch_runtime_unavailable",
                                                             "task launch runtime unavailable"};
inline constexpr base::Sentinel kErrLoopbackRuntimeUnavailable{"loopback_runtime_unavailable",
                                                               "loopback runtime unavailable"};

// One authenticated client serving registration, the notification feed and task contexts.
class ServiceClient final : public watchdaemon::RegistrationAPI,
                            public watchdaemon::NotificationAPI,
                            public tasklaunch::ContextClient {
 public:
  explicit ServiceClient(apiclient::Client client) : client_(std::move(client)) {}

  base::Status HeartbeatDaemon(const base::Context& ctx, const uuid::UUID& boot_id, int port) override;
  base::Result<apiclient::DaemonRegistration> RegisterDaemon(const base::Context& ctx, const uuid::UUID& boot_id,
                                                             int port) override;
  base::Status UnregisterDaemon(const base::Context& ctx, const uuid::UUID& boot_id) override;
  base::Status AckNotificationDelivery(const base::Context& ctx, std::int64_t delivered_up_to_seq) override;
  base::Result<apiclient::NotificationDeliveryPage> ListNotificationDelivery(const base::Context& ctx,
                                                                            std::int64_t after_seq, int limit) override;
  base::Result<task::TaskContextPage> GetTaskContext(const base::Context& ctx,
                                                     const task::TaskContextQuery& query) override;

 private:
  const apiclient::Client client_;
};

// The binding store as the task launcher writes context files through it.
class StoreContextWriter final : public tasklaunch::ContextWriter {
 public:
  explicit StoreContextWriter(taskbinding::Store store) : store_(std::move(store)) {}
  base::Result<std::string> WriteContext(const base::Context& ctx, const taskbinding::Key& key,
                                         std::string_view json) override {
    return store_.WriteContext(ctx, key, json);
  }

 private:
  const taskbinding::Store store_;
};

// The host launcher as the task launcher starts hosts through it.
class HostStarter final : public tasklaunch::HostLauncher {
 public:
  explicit HostStarter(hostlaunch::Launcher launcher) : launcher_(std::move(launcher)) {}
  base::Status Launch(const base::Context& ctx, const hostlaunch::Request& request) override {
    return launcher_.Launch(ctx, request);
  }

 private:
  const hostlaunch::Launcher launcher_;
};

// Looks a task's binding up, and for a task seen the first time asks the run's root confirmer and
// records the root it answers. One confirmation at a time: the mutex is held for the whole call,
// a person's answer included, and a caller whose context ended while it waited gets its error.
class ConfirmingResolver final : public loopback::BindingResolver {
 public:
  ConfirmingResolver(taskbinding::Store store, std::shared_ptr<watchdaemon::RootConfirmer> confirmer)
      : store_(std::move(store)), confirmer_(std::move(confirmer)) {}
  base::Result<loopback::Binding> ResolveBinding(const base::Context& ctx, const loopback::BindingKey& key) override;

 private:
  std::mutex mu_;
  const taskbinding::Store store_;
  const std::shared_ptr<watchdaemon::RootConfirmer> confirmer_;
};

// Holds the root's writer lock for the whole launch, so two launches on one root (in any process)
// never overlap; a root already being launched on fails at once with "task binding root is busy".
class RootSerializedLauncher final : public loopback::HostLauncher {
 public:
  RootSerializedLauncher(taskbinding::Store store, std::shared_ptr<loopback::HostLauncher> next)
      : store_(std::move(store)), next_(std::move(next)) {}
  base::Status LaunchHost(const base::Context& ctx, const loopback::LaunchRequest& request) override;

 private:
  const taskbinding::Store store_;
  const std::shared_ptr<loopback::HostLauncher> next_;
};

// Opens the loopback endpoint of one daemon run, with a resolver of its own.
class LoopbackFactory final : public watchdaemon::LoopbackFactory {
 public:
  struct Settings {
    std::string server_origin;
    std::string app_origin;
    credentialstore::Installation installation;  // the one loaded at the start of the run
    launchcap::Keyring keyring;
    taskbinding::Store bindings;
    std::shared_ptr<loopback::HostLauncher> launcher;
    const base::Clock* clock = nullptr;
  };
  explicit LoopbackFactory(Settings settings) : settings_(std::move(settings)) {}

  // kErrLoopbackRuntimeUnavailable for a nil boot id, no confirmer, or an installation other
  // than the run's; otherwise the server and the error of opening it.
  base::Result<std::unique_ptr<watchdaemon::LoopbackServer>> Open(
      const watchdaemon::LoopbackOpenRequest& request) override;

 private:
  const Settings settings_;
};

}  // namespace daemonruntime
