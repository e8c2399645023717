// The daemon runner: the composition root of the watch daemon. The program entry builds one per
// process from the build settings and the host's app directories; the MCP server runs it in
// loopback-only mode and the command line's `watch` in workspace mode.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "apiclient/client.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "credentialstore/profile.h"
#include "credentialstore/store.h"
#include "hostlaunch/hostlaunch.h"
#include "launchcap/launchcap.h"
#include "taskbinding/store.h"
#include "watchdaemon/collaborators.h"
#include "watchdaemon/errors.h"
#include "watchdaemon/notifier.h"
#include "watchdaemon/request.h"

namespace daemonruntime {

inline constexpr base::Sentinel kErrInvalidConfiguration{"daemon_runtime_invalid_configuration",
                                                         "invalid daemon runtime configuration"};
inline constexpr base::Sentinel kErrInvalidPublicKey{"invalid_public_key", "invalid public key"};

using launchcap::Keyring;
using launchcap::PublicKey;

struct Config {
  credentialstore::Host host = credentialstore::Host::kDudorazed;
  std::string server_origin;
  std::string app_origin;
  std::string current_key_id;
  std::string current_public_key_base64;
  std::string previous_key_id;
  std::string previous_public_key_base64;
  std::shared_ptr<credentialstore::Store> credentials;
  std::optional<apiclient::HTTPClient> http_client;
  std::string app_directory;
  std::string legacy_app_directory;
  // The digest of the notifier program shipped beside this one, for the system notifier a run
  // makes when `notifier` is absent.
  std::string notifier_sha256;
  std::shared_ptr<watchdaemon::Notifier> notifier;
  // Delivers the service's notifications while a run lasts; none means the service's feed
  // through the run's notifier.
  std::shared_ptr<watchdaemon::NotificationWorker> notification_worker;
  // Time for every run (heartbeats, binding times, token windows); the real clock when absent.
  // Must outlive the runner.
  const base::Clock* clock = nullptr;
  // Where hosts are searched for; the system's when empty.
  hostlaunch::InstallQueries host_installs;
};

// Serves the command line's WatchDaemonRunner and the MCP server's DaemonRunner. Read-only once
// made; a disabled runner fails every Run and Preflight with the reason it was disabled for
// ("invalid watch daemon configuration" unless another was given).
// Each Run builds its service client, binding store, launchers, loopback factory and daemon
// afresh and keeps nothing of them afterwards; in workspace mode that includes the workspace watch
// engine the daemon watches its folder with.
class Runner {
 public:
  base::Status Run(const base::Context& ctx, const watchdaemon::Request& request,
                   const watchdaemon::StatusEmitter& emit) const;
  base::Status Preflight() const;
  bool disabled() const { return disabled_; }

 private:
  friend base::Result<Runner> New(const Config& config);
  friend Runner Disabled(base::Error reason);
  base::Result<std::string> ResolveAppDirectory() const;
  // The store of the app directory, or for DudoRazed the legacy directory's while the first has
  // no binding at all and the legacy one has some.
  base::Result<taskbinding::Store> SelectBindingStore(const base::Context& ctx, const std::string& app_directory) const;

  Config config_;
  Keyring keyring_;
  bool disabled_ = true;
  base::Error disabled_reason_ = watchdaemon::kErrInvalidConfiguration;
};

// Validates the configuration and keeps it; nothing is started. Any failure gives
// kErrInvalidConfiguration.
base::Result<Runner> New(const Config& config);
Runner Disabled(base::Error reason = watchdaemon::kErrInvalidConfiguration);

// The launch-token key ring from the four build settings.
base::Result<Keyring> DecodeKeyring(const std::string& current_id, const std::string& current_key,
                                    const std::string& previous_id, const std::string& previous_key);

}  // namespace daemonruntime
