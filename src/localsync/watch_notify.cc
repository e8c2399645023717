// Notify-only polling: while the lease may not or cannot be held, the workspace lock is let go
// and the artifact is polled instead of the folder watched. Polling ends the watch when the
// artifact moves ahead of the local baseline (or behind it), on a definite service failure, or
// on a stop; it hands a newly taken workspace lock back when the user may edit and the holder
// retry delay has passed, so that a new locked run tries for the lease.
#include <algorithm>

#include "localsync/errors.h"
#include "localsync/pull_result.h"
#include "localsync/watch_steps.h"

namespace localsync {

std::chrono::nanoseconds WatchSteps::Jitter(std::chrono::nanoseconds delay) const {
  if (delay <= std::chrono::nanoseconds::zero()) return delay;
  auto byte = RandomBytes(1);
  if (!byte.ok()) return delay;
  const std::int64_t percent = static_cast<std::int64_t>((*byte)[0] % 41) - 20;
  return delay + std::chrono::nanoseconds(delay.count() * percent / 100);
}

NotifyOnlyOutcome WatchSteps::RunNotifyOnly(const base::Context& ctx, const LocalBaseline& local,
                                            std::chrono::nanoseconds holder_retry_delay) const {
  auto ended = [](WatchResult result) { return NotifyOnlyOutcome{std::move(result), nullptr}; };
  const State& state = local.state;
  const std::chrono::steady_clock::time_point holder_retry_at = clock().Steady() + holder_retry_delay;
  std::chrono::nanoseconds delay = timings().notify_poll;
  std::chrono::nanoseconds retry_delay = std::chrono::seconds(1);
  bool retrying = false;
  while (true) {
    if (!clock().Sleep(ctx, Jitter(delay))) return ended(NewWatchResult(WatchStatus::kStopped));
    auto summary = api().GetArtifact(ctx, state.artifact_slug);
    if (!summary.ok()) {
      if (!UncertainRemoteError(summary.error())) return ended(WatchAPIFailure(summary.error()));
      if (retrying) retry_delay = std::min(retry_delay * 2, timings().notify_retry_max);
      retrying = true;
      delay = retry_delay;
      continue;
    }
    retry_delay = std::chrono::seconds(1);
    retrying = false;
    delay = timings().notify_poll;
    if (state.baseline_revision < summary->current_revision) {
      return ended(ResultFromLocal(WatchStatus::kPullRequired, local));
    }
    if (state.baseline_revision > summary->current_revision) {
      return ended(NewWatchResult(WatchStatus::kLocalStateInvalid));
    }
    if (!apiclient::AtLeast(summary->permission, apiclient::Permission::kEditor)) continue;
    if (clock().Steady() < holder_retry_at) continue;
    auto lock = options_.locks->Acquire(origin(), state.workspace_id);
    if (lock.ok()) return {{}, std::move(lock).value()};
    // Another operation runs on the folder; polling goes on until it is done.
    if (!lock.error().Is(kErrWorkspaceBusy)) return ended(WatchLockFailure(lock.error()));
  }
}

}  // namespace localsync
