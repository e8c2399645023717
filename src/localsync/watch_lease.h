// The one edit lease a watch holds: its tracker, which the holder loop, the publish path and the
// heartbeat share, the heartbeat thread that renews it and reports the failure that ends the
// holding, and its release.
//
// How long a lease lasts is measured on the engine clock's monotonic reading from the moment its
// answer arrived: its expiry less the service's own time in that answer. A local wall clock that
// runs fast or slow, or is set while the watch runs, changes nothing.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "apiclient/lease_records.h"
#include "base/clock.h"
#include "base/context.h"
#include "localsync/watch_api.h"
#include "localsync/watch_engine.h"
#include "localsync/watch_queue.h"
#include "localsync/watch_result.h"

namespace localsync {

inline constexpr std::chrono::seconds kLeaseReleaseTimeout{5};

// A lease as the engine holds it.
struct HeldLease {
  apiclient::Lease lease;
  std::chrono::steady_clock::time_point valid_until{};  // on the clock's Steady reading
};

// The lease of an answer that arrived just now. Without the service's time in the answer, the
// local wall clock stands in for it.
HeldLease ObserveLease(const base::Clock& clock, const apiclient::Lease& lease);
// A lease a watch can work under: a lease id, an epoch of at least 1, and time left.
bool UsableLease(const base::Clock& clock, const HeldLease& held);
// The refusal a renewal of a lease that is gone counts as: 409 "lease_lost".
base::Error LeaseLostError();

class WatchLeaseTracker {
 public:
  WatchLeaseTracker(WatchAPI& api, std::string slug, const uuid::UUID& workspace_id, HeldLease granted,
                    const base::Clock& clock)
      : api_(api), slug_(std::move(slug)), workspace_id_(workspace_id), clock_(clock), active_(std::move(granted)) {}

  // The proof of holding; the same for the tracker's whole life.
  apiclient::LeaseCondition Condition() const;
  HeldLease Current() const;
  // Renews once. A renewal never shortens the lease (the later end wins) and signals `updates`
  // when it lengthens it. A renewal of another lease, or one without time left, is LeaseLostError;
  // the service's own refusals pass unchanged.
  base::Result<HeldLease> Refresh(const base::Context& ctx);
  Slot<Signal>& updates() { return updates_; }

 private:
  WatchAPI& api_;
  const std::string slug_;
  const uuid::UUID workspace_id_;
  const base::Clock& clock_;
  mutable std::shared_mutex mu_;
  HeldLease active_;  // guarded by mu_
  Slot<Signal> updates_;
};

// The heartbeat of one held lease, on a thread of its own: a renewal every interval, a retry every
// retry delay after a failure, until the deadline (the lease's end less the safety margin). A
// failure that ends the holding is put in `failures` once and the holder context cancelled. The
// destructor cancels the holder context and joins the thread, so nothing of it outlives its owner.
class LeaseHeartbeat {
 public:
  LeaseHeartbeat(base::Context holder, WatchLeaseTracker& tracker, const base::Clock& clock, const WatchTimings& timings);
  ~LeaseHeartbeat();
  LeaseHeartbeat(const LeaseHeartbeat&) = delete;
  LeaseHeartbeat& operator=(const LeaseHeartbeat&) = delete;

  Slot<WatchResult>& failures() { return failures_; }

 private:
  void Run();
  void Report(WatchResult failure);

  const base::Context holder_;
  WatchLeaseTracker& tracker_;
  const base::Clock& clock_;
  const WatchTimings timings_;
  Slot<WatchResult> failures_;
  std::thread thread_;
};

// Hands a lease back, best effort: nothing for a condition without workspace, lease or epoch;
// otherwise one release under a deadline of its own, sent even when the watch was cancelled.
void ReleaseWatchLease(WatchAPI& api, std::string_view slug, const apiclient::LeaseCondition& condition);

}  // namespace localsync
