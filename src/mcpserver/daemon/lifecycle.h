// The in-process watch daemon of the MCP server: one background run in loopback-only mode, owned
// by one lifecycle per process. The lifecycle decides when a run may start and from which
// status, keeps the one status every readiness tool reports, turns every way a run ends into a
// status with non-sensitive failure words, ignores callbacks of runs it abandoned, and stops the
// run when the server ends. It also owns the process's approved root confirmer.
//
// Starts are asked for only by Bind (once the server's tools are listed, in the background:
// loading the installation may open the desktop's secret store, which must not delay the
// server's first answers), CredentialAvailable (a login succeeded), AuthorizeRoot (a workspace
// authorization was approved) and the retry tool, each from its own statuses. Reading the status never starts anything, and nothing retries in the background.
//
// Lock order: authorization_mutex(), then the confirmer's lock or `mu_` (one after the other,
// never nested); the retry mutex before `mu_`. `mu_` is never held across the installation
// load, the runner, a preflight or a wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "credentialstore/store.h"
#include "mcpserver/config.h"
#include "mcpserver/daemon/approved_root_confirmer.h"
#include "mcpserver/daemon/status.h"

namespace mcpserver {


// How long Stop waits for a run to end.
inline constexpr std::chrono::seconds kDaemonStopWait{6};
// How often a settling wait looks at the status when nothing woke it.
inline constexpr std::chrono::milliseconds kDaemonSettleTick{25};

class DaemonLifecycle {
 public:
  // The status is "stopped" with both a runner and a credential store, else "not_configured".
  // `clock` times every wait and must outlive the lifecycle.
  DaemonLifecycle(std::shared_ptr<DaemonRunner> runner, std::shared_ptr<credentialstore::Store> credentials,
                  const base::Clock& clock = base::SystemClock(),
                  std::shared_ptr<ApprovedRootConfirmer> confirmer = nullptr);
  // Stops (within what is left of the stop bound), then joins every run thread that has ended. A
  // run that ignored its cancellation past the bound is let go: it holds what it runs with and
  // no longer reaches the lifecycle.
  ~DaemonLifecycle();
  DaemonLifecycle(const DaemonLifecycle&) = delete;
  DaemonLifecycle& operator=(const DaemonLifecycle&) = delete;

  // Records the server's context, once, and on a thread of its own runs the runner's preflight
  // (a failure makes the status "unavailable") and starts from "stopped"; every other member
  // waits for that to be decided first, so none sees the status it replaces.
  // Ignored after Stop, when a context is already recorded, or when `process_ctx` has already
  // ended.
  void Bind(const base::Context& process_ctx);
  DaemonRuntimeStatus Status() const;
  // After a successful login: starts from "authentication_required"; answers the status.
  DaemonRuntimeStatus CredentialAvailable();

  struct RootAuthorization {
    DaemonRuntimeStatus daemon;
    bool start_requested = false;
    // Why the root was not armed (taskbinding::kErrInvalidArgument); nothing armed then.
    std::optional<base::Error> arm_error;
  };
  // After an approved workspace authorization: arms the confirmer with `root`, allows unbound
  // runs from now on and starts from "binding_required". The caller holds
  // authorization_mutex(). Nothing is requested when arming fails or after Stop.
  RootAuthorization AuthorizeRoot(const std::string& root);

  // Waits until the status is no longer "starting", `timeout` has passed or `ctx` ended, and
  // answers the status then (possibly still "starting").
  DaemonRuntimeStatus WaitUntilSettled(const base::Context& ctx, std::chrono::nanoseconds timeout);

  // Ends the lifecycle for good: "stopped", the armed root dropped, the run cancelled; returns
  // once the run ended or kDaemonStopWait passed since the first Stop.
  void Stop();

  std::mutex& authorization_mutex() { return authorization_mu_; }
  const std::shared_ptr<ApprovedRootConfirmer>& confirmer() const { return confirmer_; }

 private:
  friend class DaemonRetryCoordinator;

  struct RunThread {
    base::Context done;
    std::jthread thread;
  };
  // What a run thread reaches the lifecycle through; the lifecycle unlinks itself when it goes.
  struct Link {
    explicit Link(DaemonLifecycle* lifecycle) : lifecycle(lifecycle) {}
    std::mutex mu;
    DaemonLifecycle* lifecycle;
  };

  base::Status Preflight();
  // Returns once the start Bind asked for was decided (at once when there is none).
  void AwaitBind() const;
  // The retry tool's record of a failed preflight; ignored after Stop.
  void RecordPreflightFailure(const base::Error& error);
  void EnsureStartedFrom(std::initializer_list<DaemonStatus> allowed);
  // Abandons a start still "starting": cancels it, gives it `cleanup_wait` to end and records
  // "daemon_start_timeout"; later callbacks of that run are ignored.
  void CancelTimedOutRun(std::chrono::nanoseconds cleanup_wait);

  void MarkReady(std::uint64_t run_id);
  void Finish(std::uint64_t run_id, const base::Context& run_ctx, const base::Status& result);
  void Spawn(std::uint64_t run_id, base::Context run_ctx, base::Context done, watchdaemon::Request request);

  // Status changes; each clears the failure words (but SetFailureLocked) and wakes the
  // settling waits.
  void SetStatusLocked(DaemonStatus status);
  void SetFailureLocked(const std::optional<base::Error>& error);
  void SetFailureWordsLocked(std::string_view code, std::string_view stage, std::string_view reason);
  void NotifyChangeLocked();

  const std::shared_ptr<DaemonRunner> runner_;
  const std::shared_ptr<credentialstore::Store> credentials_;
  const base::Clock& clock_;
  const std::shared_ptr<ApprovedRootConfirmer> confirmer_;

  std::mutex retry_mu_;
  std::mutex authorization_mu_;

  const std::shared_ptr<Link> link_;

  mutable std::mutex mu_;
  std::optional<base::Context> process_ctx_;
  std::optional<std::chrono::system_clock::time_point> stop_deadline_;  // set by the first Stop
  std::optional<base::Context> cancel_;  // the current run's context; cancelling it ends the run
  std::optional<base::Context> done_;    // ended by the run thread after Finish
  std::uint64_t run_id_ = 0;
  bool running_ = false;
  bool stopped_ = false;
  bool allow_unbound_ = false;
  DaemonRuntimeStatus current_;
  // Replaced and cancelled at every status change, so settling waits wake at once.
  base::Context changed_ = base::Context::Background().WithCancel();

  std::mutex threads_mu_;
  std::vector<RunThread> threads_;

  mutable std::mutex bind_mu_;
  mutable std::condition_variable bind_cv_;
  bool binding_ = false;
  // Last, so it is joined before any member it uses goes.
  std::jthread binder_;
};

// The status of a lifecycle that may be absent ("not_configured" then).
DaemonRuntimeStatus DaemonStatusOf(const DaemonLifecycle* lifecycle);

}  // namespace mcpserver
