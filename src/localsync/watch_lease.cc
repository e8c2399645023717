// Tracking, renewing and releasing the watch's lease.
#include "localsync/watch_lease.h"

#include <algorithm>
#include <mutex>

#include "apiclient/errors.h"
#include "localsync/pull_result.h"

namespace localsync {
namespace {

using std::chrono::steady_clock;

// The Date header shows whole seconds: the service's time may be up to a second later than it
// says, so that second is not counted as the lease's.
constexpr std::chrono::seconds kAnswerTimeResolution{1};

// A context of `parent` that ends `left` from now on the engine's clock. Contexts keep real time,
// so the span is carried over as it stands.
base::Context EndingIn(const base::Context& parent, steady_clock::duration left) {
  return parent.WithTimeout(std::max(left, steady_clock::duration::zero()));
}

}  // namespace

HeldLease ObserveLease(const base::Clock& clock, const apiclient::Lease& lease) {
  const steady_clock::time_point arrived = clock.Steady();
  timestamp::Timestamp answered = timestamp::Timestamp::FromSystem(clock.Now());
  std::chrono::nanoseconds unseen{0};
  if (lease.answered_at) {
    answered = *lease.answered_at;
    unseen = kAnswerTimeResolution;
  }
  const std::chrono::nanoseconds length =
      std::chrono::seconds(lease.expires_at.unix_seconds() - answered.unix_seconds()) +
      std::chrono::nanoseconds(lease.expires_at.nanoseconds() - answered.nanoseconds()) - unseen;
  return {lease, arrived + std::chrono::duration_cast<steady_clock::duration>(length)};
}

bool UsableLease(const base::Clock& clock, const HeldLease& held) {
  return !held.lease.id.IsNil() && held.lease.epoch >= 1 && held.valid_until > clock.Steady();
}

base::Error LeaseLostError() { return apiclient::MakeAPIError(409, "lease_lost"); }

apiclient::LeaseCondition WatchLeaseTracker::Condition() const {
  std::shared_lock lock(mu_);
  return {workspace_id_, active_.lease.id, active_.lease.epoch};
}

HeldLease WatchLeaseTracker::Current() const {
  std::shared_lock lock(mu_);
  return active_;
}

base::Result<HeldLease> WatchLeaseTracker::Refresh(const base::Context& ctx) {
  const apiclient::LeaseCondition condition = Condition();
  ASSIGN_OR_RETURN(apiclient::Lease renewed, api_.HeartbeatLease(ctx, slug_, condition));
  if (renewed.id != condition.lease_id || renewed.epoch != condition.lease_epoch) return LeaseLostError();
  const HeldLease observed = ObserveLease(clock_, renewed);
  bool lengthened = false;
  HeldLease effective;
  {
    std::unique_lock lock(mu_);
    if (observed.valid_until > active_.valid_until) {
      active_ = observed;
      lengthened = true;
    }
    effective = active_;
    if (effective.valid_until <= clock_.Steady()) return LeaseLostError();
  }
  if (lengthened) updates_.Offer(Signal{});
  return effective;
}

LeaseHeartbeat::LeaseHeartbeat(base::Context holder, WatchLeaseTracker& tracker, const base::Clock& clock,
                               const WatchTimings& timings)
    : holder_(std::move(holder)), tracker_(tracker), clock_(clock), timings_(timings) {
  thread_ = std::thread([this] { Run(); });
}

LeaseHeartbeat::~LeaseHeartbeat() {
  holder_.Cancel();
  thread_.join();
}

void LeaseHeartbeat::Report(WatchResult failure) {
  failures_.Offer(std::move(failure));
  holder_.Cancel();
}

void LeaseHeartbeat::Run() {
  auto wake = std::make_shared<Wakeup>();
  tracker_.updates().Listen(wake);
  steady_clock::time_point next_beat = clock_.Steady() + timings_.heartbeat_interval;
  while (!holder_.Done()) {
    const HeldLease current = tracker_.Current();
    const steady_clock::time_point deadline = current.valid_until - timings_.heartbeat_safety;
    const steady_clock::time_point now = clock_.Steady();
    if (deadline <= now) return Report(NewWatchResult(WatchStatus::kServerUnavailable));
    // A renewal by the holder thread moved the deadline; it is read again above.
    if (tracker_.updates().Take()) continue;
    if (now < next_beat) {
      wake->Wait(clock_, holder_, std::min(next_beat, deadline) - now);
      continue;
    }
    base::Result<HeldLease> renewed = tracker_.Refresh(EndingIn(holder_, deadline - now));
    // Ended while the renewal was in flight: its outcome no longer matters to anyone.
    if (holder_.Done()) return;
    if (renewed.ok()) {
      next_beat = clock_.Steady() + timings_.heartbeat_interval;
      continue;
    }
    std::string_view code = APIErrorCode(renewed.error());
    if (code == "not_found" || code == "lease_lost") return Report(WatchAPIFailure(renewed.error()));
    if (code == "unauthenticated") return Report(NewWatchResult(WatchStatus::kAuthenticationRequired));
    next_beat = clock_.Steady() + timings_.heartbeat_retry;
  }
}

void ReleaseWatchLease(WatchAPI& api, std::string_view slug, const apiclient::LeaseCondition& condition) {
  if (condition.workspace_id.IsNil() || condition.lease_id.IsNil() || condition.lease_epoch <= 0) return;
  // A lease not given back expires on the service.
  base::ConsumeError(
      api.ReleaseLease(base::Context::Background().WithTimeout(kLeaseReleaseTimeout), slug, condition));
}

}  // namespace localsync
