// The command line for a person at a terminal: `version`, `doctor`, `login`, `pull` and `watch`,
// picked by the first argument. Results go to standard output (text, or JSON with `--json`),
// failures to standard error; the exit code is 0 on success, 1 when the operation failed and 2
// for a usage or configuration error.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "credentialstore/store.h"
#include "credentialstore/system_backend.h"
#include "localsync/legacy_bindings.h"
#include "localsync/lock.h"
#include "localsync/pull_engine.h"
#include "platform/env.h"
#include "watchdaemon/request.h"
#include "watchdaemon/workspace_watch.h"

namespace cli {

// Runs one pull; the pull engine serves it.
class PullRunner {
 public:
  virtual ~PullRunner() = default;
  virtual localsync::Result Pull(const base::Context& ctx, const localsync::PullRequest& request) = 0;
};

// Watches one workspace in this process; the workspace watch engine serves it.
class WatchRunner {
 public:
  virtual ~WatchRunner() = default;
  virtual watchdaemon::WatchResult Watch(const base::Context& ctx, const watchdaemon::WatchRequest& request,
                                         const watchdaemon::WatchEmitter& emit) = 0;
};

// Runs the watch daemon in this process; the daemon runtime's runner serves it.
class WatchDaemonRunner {
 public:
  virtual ~WatchDaemonRunner() = default;
  virtual base::Status Run(const base::Context& ctx, const watchdaemon::Request& request,
                           const watchdaemon::StatusEmitter& emit) = 0;
};

// Asks an operating-system service manager to start the watch. Nothing in the program implements
// it; with none configured, a plain `watch` fails safely.
class WatchBackgroundLauncher {
 public:
  virtual ~WatchBackgroundLauncher() = default;
  virtual base::Status StartWatch(const base::Context& ctx, const std::string& workspace_root,
                                  const std::string& server_url) = 0;
};

using OpenURLFunc = std::function<base::Status(const base::Context&, const std::string& url)>;
// Waits `span`; the context's error when it ends first.
using WaitFunc = std::function<base::Status(const base::Context&, std::chrono::nanoseconds span)>;

// What the program entry hands over. Run fills the empty fields marked "default".
struct Config {
  std::string version;     // printed as "dev" when empty
  std::string commit;      // printed as "unknown" when empty
  std::string build_date;  // printed as "unknown" when empty
  std::string server_url;  // the configured service origin
  // `--server` and RIZIZIRU_ZEZ_AZA are honoured (development builds only).
  bool allow_server_override = false;
  platform::EnvLookup getenv;                        // default: the process environment
  std::optional<apiclient::HTTPClient> http_client;  // none: the service client's own
  std::shared_ptr<credentialstore::Store> credential_store;  // default: the "Morvane/" store
  // Where that store keeps its records: as it stands once a login was saved, and as doctor finds
  // it without making anything. Both default with the default store (the store's own system
  // backend, and InspectSystemBackend); a store handed over without them is not described.
  std::function<base::Result<credentialstore::Placement>()> credential_placement;
  std::function<base::Result<credentialstore::Placement>()> credential_inspection;
  OpenURLFunc open_url;                                      // default: browseropen::Open
  WaitFunc wait;                                             // default: WaitFor
  // Answers to the terminal's questions; none: the process's standard input, whose waits an
  // interrupt ends. Must outlive Run.
  std::istream* stdin_stream = nullptr;
  std::string device_name;                                   // sent at login
  std::shared_ptr<localsync::BindingStore> binding_store;    // legacy bindings for `pull`
  std::optional<localsync::LockManager> lock_manager;
  std::shared_ptr<PullRunner> pull_runner;
  std::shared_ptr<WatchRunner> watch_runner;
  std::shared_ptr<WatchDaemonRunner> watch_daemon_runner;
  std::shared_ptr<WatchBackgroundLauncher> watch_background_launcher;
  const base::Clock* clock = nullptr;  // default: the wall clock; must outlive Run
  // Progress of long waits is drawn on standard error only when a person sees it there.
  bool stderr_is_terminal = false;
  // Questions are asked only when a person answers them there (and never with --json).
  bool stdin_is_terminal = false;
};

// The usage text, eleven lines each ended by a line feed.
extern const char kUsage[];

// Runs the command named by `args` (the arguments after the program name). `ctx` ends on an
// interrupt or termination request.
int Run(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        Config config);

// The default Wait: a one-shot timer of `span`, or the context's error when it ends first.
base::Status WaitFor(const base::Context& ctx, std::chrono::nanoseconds span);

}  // namespace cli
