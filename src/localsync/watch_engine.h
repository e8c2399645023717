// The workspace watch engine: keeps one bound workspace folder published while it holds the
// artifact's edit lease. It takes the workspace lock, settles a watch operation an earlier run
// left in the journal, checks the local baseline against the service, takes the lease and then
// publishes every settled change that deletes no file as a new revision, parks a change that
// deletes files until a person confirms it, and, when it may not or cannot hold the lease, only
// polls the service. Every step reaches the caller as a WatchResult; the engine never fails with
// an error once built.
//
// The watch daemon (workspace mode) and the command line's `watch` each call Watch once with the
// folder they were given. Watch runs on the caller's thread; while it holds a lease it adds a
// heartbeat thread and a directory watcher's reader thread, both joined before it returns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "credentialstore/store.h"
#include "crypto/random.h"
#include "localpublish/scanner.h"
#include "localsync/lock.h"
#include "localsync/watch_api.h"
#include "localsync/watch_directory.h"
#include "localsync/watch_result.h"

namespace localsync {

inline constexpr base::Sentinel kErrInvalidWatchOptions{"invalid_watch_engine_options", "invalid watch engine options"};

// The engine's timings; a span of zero or less takes the default.
struct WatchTimings {
  std::chrono::nanoseconds event_silence = std::chrono::seconds(2);         // quiet after a change before a rescan
  std::chrono::nanoseconds reconcile_interval = std::chrono::seconds(600);  // rescan while nothing is signalled
  std::chrono::nanoseconds heartbeat_interval = std::chrono::seconds(30);   // lease renewal
  std::chrono::nanoseconds heartbeat_retry = std::chrono::seconds(5);       // after a failed renewal
  std::chrono::nanoseconds heartbeat_safety = std::chrono::seconds(10);     // lease counts as lost this early
  std::chrono::nanoseconds notify_poll = std::chrono::seconds(3);           // polling while not holding
  std::chrono::nanoseconds notify_retry_max = std::chrono::seconds(30);     // cap of both back-offs
};

struct WatchEngineOptions {
  std::string server_origin;                           // required; already canonical
  std::shared_ptr<WatchAPI> api;                       // required; NewClientWatchAPI of the signed-in client
  std::shared_ptr<credentialstore::Store> credentials;  // required
  std::optional<LockManager> locks;                    // the user's lock directory when absent
  // Left empty, each takes the default: the workspace scanner, the platform's directory
  // watcher, the system random source, the real clock. What is given must outlive the engine.
  std::shared_ptr<const localpublish::WorkspaceScanner> scanner;
  std::shared_ptr<const DirectoryWatcherFactory> watchers;
  crypto::RandomSource* random = nullptr;
  const base::Clock* clock = nullptr;
  WatchTimings timings;
#if defined(MORVANE_TEST_HOOKS)
  // Tests only: called right after each journal write and at the other points a crash is tested
  // at, with the name of the point; an error stops the watch there as a crash would, answering
  // "server_unavailable" and leaving the workspace and its journal as they are.
  std::function<base::Status(std::string_view checkpoint)> fault;
#endif
};

class WatchEngine {
 public:
  // Watches the folder until `ctx` ends or the watch ends by itself. Every result, the final one
  // included (last), goes to `emit` (when given) on this thread; the final one is also returned.
  // Ended by `ctx`: "stopped", which is only returned (the caller reports it when it reported
  // nothing else), or "recovery_required" when a watch mutation is left pending.
  WatchResult Watch(const base::Context& ctx, const WatchRequest& request, const WatchEmitter& emit) const;

 private:
  friend base::Result<std::unique_ptr<WatchEngine>> NewWatchEngine(WatchEngineOptions options);
  friend class WatchSteps;
  explicit WatchEngine(WatchEngineOptions options) : options_(std::move(options)) {}

  WatchEngineOptions options_;  // every default filled in
  mutable std::mutex random_mu_;  // serialises reads of options_.random
};

// kErrInvalidWatchOptions when the origin is not canonical or the API or the credential store is
// missing; the error of making the default lock manager as it is.
base::Result<std::unique_ptr<WatchEngine>> NewWatchEngine(WatchEngineOptions options);

}  // namespace localsync
