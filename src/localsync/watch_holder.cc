// The holder loop: while the lease is held, change signals become one rescan after a quiet
// period, a timer rescans now and then in any case, a broken directory watcher is replaced by a
// fresh one, and a heartbeat failure or a stop ends the holding. Each rescan either finds nothing
// new, publishes the folder, or parks a change that deletes files.
#include <algorithm>
#include <optional>

#include "content/content.h"
#include "localpublish/errors.h"
#include "localpublish/workspace_identity.h"
#include "localsync/watch_steps.h"
#include "platform/memory.h"

namespace localsync {
namespace {

using std::chrono::steady_clock;

// Three unsafe scans in a row, the first reconcile's included, end the holding.
constexpr int kMaxUnsafeScans = 3;

}  // namespace

WatchResult WatchSteps::RunHolder(HolderRun& run, LocalBaseline local, std::unique_ptr<DirectoryWatcher> watcher,
                                  const WatchEmitter& emit) const {
  auto wake = std::make_shared<Wakeup>();
  run.failures.Listen(wake);
  // The watcher is closed on every way out; a failure to close matters only when rebuilding.
  struct WatcherGuard {
    std::unique_ptr<DirectoryWatcher>& watcher;
    ~WatcherGuard() {
      if (watcher) base::ConsumeError(watcher->Close());
    }
  } guard{watcher};

  // A reconcile reads the whole folder; what it freed goes back to the system before the watch
  // waits again, for it may wait for days.
  auto reconcile = [&] {
    ReconcileResult outcome = Reconcile(run, local);
    platform::ReleaseFreedMemory();
    return outcome;
  };
  ReconcileResult initial = reconcile();
  if (!initial.published.empty()) {
    emit(initial.published);
    local = initial.local;
  }
  int unsafe_scans = initial.unsafe ? 1 : 0;
  if (!initial.terminal.empty()) return WatchOperationTerminal(run, initial.terminal);
  emit(ResultFromLocal(WatchStatus::kWatching, local));

  steady_clock::time_point next_tick = clock().Steady() + timings().reconcile_interval;
  std::optional<steady_clock::time_point> debounce;
  auto reset_debounce = [&](std::chrono::nanoseconds delay) { debounce = clock().Steady() + delay; };
  if (!initial.published.empty() || initial.retry) reset_debounce(timings().event_silence);

  auto listen = [&] {
    watcher->Events().Listen(wake);
    watcher->Errors().Listen(wake);
  };
  // Changes made while no watcher existed are found by the reconcile that follows at once.
  auto rebuild = [&]() -> WatchResult {
    std::unique_ptr<DirectoryWatcher> old = std::move(watcher);
    if (!old->Close().ok()) return NewWatchResult(WatchStatus::kWorkspaceControlUnavailable);
    auto fresh = options_.watchers->New(run.root);
    if (!fresh.ok()) return NewWatchResult(WatchStatus::kWorkspaceControlUnavailable);
    watcher = std::move(fresh).value();
    listen();
    reset_debounce(std::chrono::nanoseconds::zero());
    return {};
  };
  listen();

  while (true) {
    if (run.caller.Done()) return NewWatchResult(StoppedWatchStatus(run.root));
    if (std::optional<WatchResult> failure = run.failures.Take(); failure && !failure->empty()) {
      return WatchOperationTerminal(run, *failure);
    }
    if (watcher->Events().Take()) {
      reset_debounce(timings().event_silence);
    } else if (watcher->Events().Ended()) {
      if (WatchResult r = rebuild(); !r.empty()) return r;
      continue;
    }
    if (watcher->Errors().Take() || watcher->Errors().Ended()) {
      if (WatchResult r = rebuild(); !r.empty()) return r;
      continue;
    }
    const steady_clock::time_point now = clock().Steady();
    if (now >= next_tick) {
      next_tick = now + timings().reconcile_interval;
      reset_debounce(std::chrono::nanoseconds::zero());
    }
    if (debounce && now >= *debounce) {
      debounce.reset();
      ReconcileResult outcome = reconcile();
      if (outcome.unsafe) {
        if (++unsafe_scans >= kMaxUnsafeScans) return NewWatchResult(WatchStatus::kLocalStateInvalid);
      } else {
        unsafe_scans = 0;
      }
      if (!outcome.published.empty()) {
        emit(outcome.published);
        local = outcome.local;
        // One more look 2 s after every publish, for what changed while it ran.
        reset_debounce(timings().event_silence);
      }
      if (!outcome.terminal.empty()) return WatchOperationTerminal(run, outcome.terminal);
      if (outcome.retry) reset_debounce(timings().event_silence);
      continue;
    }
    if (run.holder.Done()) return WatchOperationTerminal(run, NewWatchResult(WatchStatus::kServerUnavailable));
    steady_clock::time_point until = debounce ? std::min(next_tick, *debounce) : next_tick;
    wake->Wait(clock(), run.holder, until - now);
  }
}

ReconcileResult WatchSteps::Reconcile(const HolderRun& run, const LocalBaseline& local) const {
  ReconcileResult out;
  out.local = local;
  // Only a comparison: no byte is kept. A publish reads the files again, for its frozen copy.
  auto snapshot = options_.scanner->ScanDigests(run.root);
  if (!snapshot.ok() && snapshot.error().Is(localpublish::kErrFileChanged)) {
    out.retry = true;
    return out;
  }
  if (!snapshot.ok() && snapshot.error().Is(localpublish::kErrUnsafeFile)) {
    out.retry = out.unsafe = true;
    return out;
  }
  if (!snapshot.ok() || snapshot->root != run.root || snapshot->identity != localpublish::WorkspaceIdentity(run.root)) {
    out.terminal = NewWatchResult(WatchStatus::kLocalStateInvalid);
    return out;
  }
  // Only content changes: a type the service labelled otherwise than this program is no edit.
  if (content::SameContent(snapshot->manifest, local.manifest)) return out;
  // Deletions are never published automatically, whatever else changed with them.
  std::vector<std::string> deleted = DeletedPaths(local.manifest, snapshot->manifest);
  if (!deleted.empty()) {
    out.terminal = PrepareWatchDeletion(run.holder, run.installation, local, *snapshot, deleted);
    return out;
  }
  PublishedWatch published = PublishWatchSnapshot(run.holder, run.installation, local, *snapshot, run.tracker);
  if (published.retry) {
    out.retry = true;
    out.unsafe = published.unsafe;
  } else if (published.result.Is(WatchStatus::kPublished)) {
    out.published = published.result;
    out.local = published.local;
  } else {
    out.terminal = published.result;
  }
  return out;
}

WatchResult WatchSteps::WatchOperationTerminal(const HolderRun& run, WatchResult result) const {
  if (run.caller.Done()) return NewWatchResult(StoppedWatchStatus(run.root));
  if (run.holder.Done()) {
    if (PendingWatchMutation(run.root)) return NewWatchResult(WatchStatus::kRecoveryRequired);
    if (std::optional<WatchResult> failure = run.failures.Take(); failure && !failure->empty()) return *failure;
  }
  return result;
}

}  // namespace localsync
