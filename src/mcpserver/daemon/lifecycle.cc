/*
 * Runs the watch daemon on background threads and keeps one current status for it. Bind fixes the
 * process context and makes the first start attempt; CredentialAvailable and AuthorizeRoot try
 * again from the status that was waiting for them. EnsureStartedFrom reserves a run under mu_,
 * Spawn gives it a thread, and MarkReady and Finish report back with the run's id, so that reports
 * of a superseded run are dropped. Stop is final: no run is reserved after it.
 */
#include "mcpserver/daemon/lifecycle.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "credentialstore/errors.h"
#include "mcpserver/credential_answers.h"
#include "watchdaemon/diagnostics.h"
#include "watchdaemon/errors.h"

namespace mcpserver {
namespace {

bool Contains(std::initializer_list<DaemonStatus> allowed, DaemonStatus status) {
  return std::find(allowed.begin(), allowed.end(), status) != allowed.end();
}

struct EndRow {
  const base::Sentinel* error;
  DaemonStatus status;
};

// How a run that was neither stopped nor cancelled ends, by the error it returned; any other
// error, or none, is a failure.
constexpr EndRow kRunEnds[] = {
    {&watchdaemon::kErrAuthentication, DaemonStatus::kAuthenticationRequired},
    {&watchdaemon::kErrBindingRequired, DaemonStatus::kBindingRequired},
    {&watchdaemon::kErrAlreadyRunning, DaemonStatus::kAlreadyRunning},
};

}  // namespace

DaemonLifecycle::DaemonLifecycle(std::shared_ptr<DaemonRunner> runner,
                                 std::shared_ptr<credentialstore::Store> credentials, const base::Clock& clock,
                                 std::shared_ptr<ApprovedRootConfirmer> confirmer)
    : runner_(std::move(runner)),
      credentials_(std::move(credentials)),
      clock_(clock),
      confirmer_(confirmer ? std::move(confirmer) : std::make_shared<ApprovedRootConfirmer>(clock)),
      link_(std::make_shared<Link>(this)) {
  // Only a complete wiring begins as kStopped, the one status Bind's start attempt accepts.
  if (runner_ == nullptr || credentials_ == nullptr) return;
  current_.status = DaemonStatus::kStopped;
}

DaemonLifecycle::~DaemonLifecycle() {
  Stop();
  // After Stop the bind starts nothing; it may still be reading the installation.
  if (binder_.joinable()) binder_.join();
  {
    // A reporting thread holds the link's mutex for its whole call into the lifecycle. Taking it
    // here waits for such a call to end, and later reports find null. This has to come before a
    // thread is detached below.
    std::lock_guard lock(link_->mu);
    link_->lifecycle = nullptr;
  }
  std::vector<RunThread> threads;
  {
    std::lock_guard lock(threads_mu_);
    threads.swap(threads_);
  }
  // Waiting for a run that ignores its cancellation would hold the process's end without a
  // bound; such a run is let go instead. Destroying the others joins them.
  for (RunThread& run : threads) {
    if (!run.done.Done()) run.thread.detach();
  }
}

void DaemonLifecycle::Bind(const base::Context& process_ctx) {
  {
    std::lock_guard lock(mu_);
    // Only the first call on a live context counts; a repeated call or one after Stop changes
    // nothing.
    if (process_ctx_ || stopped_ || process_ctx.Done()) return;
    process_ctx_ = process_ctx;
  }
  {
    std::lock_guard lock(bind_mu_);
    // Raised before the thread exists, so a caller arriving right after Bind waits for the outcome
    // and does not read the status from before it.
    binding_ = true;
  }
  binder_ = std::jthread([this] {
    if (runner_ != nullptr && credentials_ != nullptr) {
      // A failed preflight moves the status to kUnavailable, so the start below, allowed only from
      // kStopped, does nothing and the failure stays visible.
      if (auto preflight = Preflight(); !preflight.ok()) RecordPreflightFailure(preflight.error());
    }
    EnsureStartedFrom({DaemonStatus::kStopped});
    std::lock_guard lock(bind_mu_);
    binding_ = false;
    bind_cv_.notify_all();
  });
}

void DaemonLifecycle::AwaitBind() const {
  std::unique_lock lock(bind_mu_);
  // Returns at once when no bind is under way. Code that runs on the binder thread must not come
  // here, directly or through Status, because it would wait for itself.
  bind_cv_.wait(lock, [this] { return !binding_; });
}

DaemonRuntimeStatus DaemonLifecycle::Status() const {
  AwaitBind();
  std::lock_guard lock(mu_);
  return current_;
}

DaemonRuntimeStatus DaemonLifecycle::CredentialAvailable() {
  AwaitBind();
  EnsureStartedFrom({DaemonStatus::kAuthenticationRequired});
  return Status();
}

DaemonLifecycle::RootAuthorization DaemonLifecycle::AuthorizeRoot(const std::string& root) {
  AwaitBind();
  // Armed before the restart below, so the new run can find the root. A refused root returns early
  // and leaves allow_unbound_ as it was.
  if (auto armed = confirmer_->Arm(root); !armed.ok()) return {Status(), false, armed.error()};
  {
    std::lock_guard lock(mu_);
    if (stopped_) return {current_, false, std::nullopt};
    // Copied into a request when a run is reserved, so a run already under way keeps the value it
    // started with.
    allow_unbound_ = true;
  }
  EnsureStartedFrom({DaemonStatus::kBindingRequired});
  return {Status(), true, std::nullopt};
}

DaemonRuntimeStatus DaemonLifecycle::WaitUntilSettled(const base::Context& ctx, std::chrono::nanoseconds timeout) {
  AwaitBind();
  if (timeout <= std::chrono::nanoseconds::zero()) return Status();
  const auto deadline = clock_.Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout);
  for (;;) {
    base::Context wake = ctx.WithCancel();
    base::Context::Registration on_change;
    {
      // The status check and the registration share one lock, so a change cannot fall between them
      // unnoticed. A change cancels `wake`, which cuts the sleep below short.
      std::lock_guard lock(mu_);
      if (current_.status != DaemonStatus::kStarting) return current_;
      on_change = changed_.OnCancel([wake] { wake.Cancel(); });
    }
    const auto left = deadline - clock_.Now();
    if (ctx.Done() || left <= std::chrono::system_clock::duration::zero()) return Status();
    // Sleeps for one tick or the time left, whichever is shorter, so the last round does not run
    // past the deadline.
    clock_.Sleep(wake, std::min<std::chrono::nanoseconds>(kDaemonSettleTick, left));
  }
}

void DaemonLifecycle::Stop() {
  std::optional<base::Context> cancel;
  std::optional<base::Context> done;
  std::chrono::system_clock::time_point deadline;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    SetStatusLocked(DaemonStatus::kStopped);
    cancel = cancel_;
    done = done_;
    // The first Stop fixes the deadline and later ones share it. The destructor's call after an
    // earlier Stop therefore waits only for what is left of kDaemonStopWait, not for a second full
    // period.
    if (!stop_deadline_) stop_deadline_ = clock_.Now() + kDaemonStopWait;
    deadline = *stop_deadline_;
  }
  confirmer_->Clear();
  if (cancel) cancel->Cancel();
  // Waits with mu_ released, because the run's thread needs mu_ in Finish before it can cancel
  // `done`.
  if (auto left = deadline - clock_.Now(); done && left > std::chrono::system_clock::duration::zero()) {
    clock_.Sleep(*done, left);
  }
}

base::Status DaemonLifecycle::Preflight() {
  // A runner without the second interface has nothing to check and passes.
  if (auto* preflighter = dynamic_cast<DaemonPreflighter*>(runner_.get())) return preflighter->Preflight();
  return base::Ok();
}

void DaemonLifecycle::RecordPreflightFailure(const base::Error& error) {
  std::lock_guard lock(mu_);
  // A stop made during the preflight keeps its kStopped.
  if (!stopped_) SetFailureLocked(error);
}

// Starts a run if the status is one of `allowed`. The installation is loaded between two locked
// sections, so that status reads do not wait for the store. The second section checks the
// conditions again, since a stop or another start may have come in meanwhile.
void DaemonLifecycle::EnsureStartedFrom(std::initializer_list<DaemonStatus> allowed) {
  base::Context process_ctx = base::Context::Background();
  {
    std::lock_guard lock(mu_);
    if (running_ || stopped_ || !Contains(allowed, current_.status)) return;
    if (!process_ctx_ || runner_ == nullptr || credentials_ == nullptr) {
      SetStatusLocked(DaemonStatus::kNotConfigured);
      return;
    }
    process_ctx = *process_ctx_;
  }
  // Only the outcome matters: the daemon loads the installation again itself.
  auto installation = credentialstore::LoadInstallationForCurrentDevice(process_ctx, *credentials_);

  std::uint64_t run_id = 0;
  std::optional<base::Context> run_ctx;
  std::optional<base::Context> done;
  watchdaemon::Request request;
  {
    std::lock_guard lock(mu_);
    if (!installation.ok()) {
      if (running_ || stopped_) return;
      const base::Error& error = installation.error();
      // A missing or broken record is cured by a login, so it gets the status CredentialAvailable
      // starts from.
      if (error.Is(credentialstore::kErrNotFound) || error.Is(credentialstore::kErrInvalid)) {
        SetStatusLocked(DaemonStatus::kAuthenticationRequired);
      } else {
        // The reason names a cause a person must act on (a locked keyring, a bus out of reach).
        const CredentialFailure failure = ClassifyCredentialFailure(error);
        // A locked keyring gives the reason `credential_store_locked`, while a failure that a
        // retry may mend gives "unknown".
        SetFailureWordsLocked(
            kCredentialStoreUnavailable, "credential_store_read",
            failure.next_action == kStopForPerson ? std::string_view(failure.failure_code) : "unknown");
      }
      return;
    }
    if (running_ || stopped_ || !Contains(allowed, current_.status) || process_ctx.Done()) return;
    run_id = ++run_id_;
    run_ctx = process_ctx.WithCancel();
    // Made from the background context and not from process_ctx, because it must tell that the
    // thread has finished, not that the process is ending.
    done = base::Context::Background().WithCancel();
    cancel_ = run_ctx;
    done_ = done;
    // Set under the lock before the thread exists, so a second caller sees the run as taken.
    running_ = true;
    SetStatusLocked(DaemonStatus::kStarting);
    request.loopback_only = true;
    request.allow_unbound = allow_unbound_;
    request.root_confirmer = confirmer_;
    // Holds the link and not `this`, because a detached run may call it after the lifecycle is
    // gone.
    request.on_ready = [link = link_, run_id](const watchdaemon::Registration&) {
      std::lock_guard lock(link->mu);
      if (link->lifecycle != nullptr) link->lifecycle->MarkReady(run_id);
    };
  }
  // Called with mu_ released. A Stop that comes in first cancels the context already kept in
  // cancel_, so the thread then starts with an ended context.
  Spawn(run_id, *run_ctx, *done, std::move(request));
}

void DaemonLifecycle::Spawn(std::uint64_t run_id, base::Context run_ctx, base::Context done,
                            watchdaemon::Request request) {
  // Declared before the lock and so destroyed after it: the joins happen once threads_mu_ is free.
  std::vector<RunThread> finished;
  std::lock_guard lock(threads_mu_);
  // Threads of runs that already ended are joined here rather than kept until the end.
  auto ended = std::stable_partition(threads_.begin(), threads_.end(), [](const RunThread& t) { return !t.done.Done(); });
  std::move(ended, threads_.end(), std::back_inserter(finished));
  threads_.erase(ended, threads_.end());
  // The thread holds the runner and the request itself and reports through the link, so it may
  // outlive the lifecycle.
  threads_.push_back(RunThread{done, std::jthread([link = link_, runner = runner_, run_id, run_ctx, done,
                                                   request = std::move(request)] {
                                 base::Status result = runner->Run(run_ctx, request, nullptr);
                                 {
                                   std::lock_guard lock(link->mu);
                                   if (link->lifecycle != nullptr) link->lifecycle->Finish(run_id, run_ctx, result);
                                 }
                                 // Comes after Finish, so whoever waits on `done` wakes to a
                                 // recorded outcome.
                                 done.Cancel();
                               })});
}

void DaemonLifecycle::MarkReady(std::uint64_t run_id) {
  std::lock_guard lock(mu_);
  if (running_ && !stopped_ && run_id == run_id_) SetStatusLocked(DaemonStatus::kReady);
}

void DaemonLifecycle::Finish(std::uint64_t run_id, const base::Context& run_ctx, const base::Status& result) {
  std::lock_guard lock(mu_);
  if (run_id != run_id_) return;
  running_ = false;
  cancel_.reset();
  // Checked before the result, since a cancelled run may return an error that would otherwise be
  // taken for its cause.
  if (stopped_ || run_ctx.Done()) {
    SetStatusLocked(DaemonStatus::kStopped);
    return;
  }
  if (!result.ok()) {
    for (const EndRow& row : kRunEnds) {
      if (result.error().Is(*row.error)) {
        SetStatusLocked(row.status);
        return;
      }
    }
  }
  SetFailureLocked(result.ok() ? std::nullopt : std::optional<base::Error>(result.error()));
}

void DaemonLifecycle::CancelTimedOutRun(std::chrono::nanoseconds cleanup_wait) {
  std::uint64_t run_id = 0;
  std::optional<base::Context> cancel;
  std::optional<base::Context> done;
  {
    std::lock_guard lock(mu_);
    // A run that became ready or ended in the meantime is left alone.
    if (!running_ || current_.status != DaemonStatus::kStarting || !cancel_) return;
    run_id = run_id_;
    cancel = cancel_;
    done = done_;
  }
  cancel->Cancel();
  if (done && cleanup_wait > std::chrono::nanoseconds::zero()) clock_.Sleep(*done, cleanup_wait);
  std::lock_guard lock(mu_);
  // Finish leaves run_id_ unchanged, so a run that ended during the wait still matches, and the
  // timeout replaces the kStopped it recorded. A stop or a newer run keeps its own status.
  if (stopped_ || run_id != run_id_) return;
  // Disowns a run that ignores its cancellation. If run 3 times out, run_id_ becomes 4, a late
  // Finish for 3 returns at once, and the next start takes 5.
  ++run_id_;
  running_ = false;
  cancel_.reset();
  done_.reset();
  SetFailureWordsLocked(kDaemonStartTimeout, "daemon_wait_settle", "timeout");
}

void DaemonLifecycle::SetStatusLocked(DaemonStatus status) {
  current_ = DaemonRuntimeStatus{status, {}, {}, {}};
  NotifyChangeLocked();
}

void DaemonLifecycle::SetFailureLocked(const std::optional<base::Error>& error) {
  std::optional<watchdaemon::FailureDiagnostic> diagnostic;
  if (error) diagnostic = watchdaemon::DiagnoseFailure(*error);
  // With no error, or none that can be diagnosed, the stage and reason are those of an invalid
  // configuration; the code still comes from the error passed in.
  if (!diagnostic) diagnostic = watchdaemon::DiagnoseFailure(watchdaemon::kErrInvalidConfiguration);
  SetFailureWordsLocked(StableDaemonFailureCode(error), diagnostic->stage, diagnostic->reason);
}

void DaemonLifecycle::SetFailureWordsLocked(std::string_view code, std::string_view stage, std::string_view reason) {
  current_ = DaemonRuntimeStatus{DaemonStatus::kUnavailable, std::string(code), std::string(stage), std::string(reason)};
  NotifyChangeLocked();
}

void DaemonLifecycle::NotifyChangeLocked() {
  // The fresh context is in place before the old one is cancelled, so a woken waiter registers on
  // the new one. mu_ is held here, so a callback on changed_ must not take it; the one in
  // WaitUntilSettled only cancels a context.
  std::exchange(changed_, base::Context::Background().WithCancel()).Cancel();
}

DaemonRuntimeStatus DaemonStatusOf(const DaemonLifecycle* lifecycle) {
  return lifecycle != nullptr ? lifecycle->Status() : DaemonRuntimeStatus{};
}

}  // namespace mcpserver
