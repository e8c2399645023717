// The stepping clock's two kinds of wait.
#include "support/stepping_clock.h"

#include <algorithm>

#include "support/wait.h"

namespace support {

using std::chrono::system_clock;

SteppingClock::TimePoint SteppingClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::steady_clock::time_point SteppingClock::Steady() const {
  std::lock_guard lock(mu_);
  return kSteadyStart + std::chrono::duration_cast<std::chrono::steady_clock::duration>(now_ - start_);
}

bool SteppingClock::Sleep(const base::Context& ctx, std::chrono::nanoseconds duration) const {
  if (ctx.Done()) return false;
  const auto step = std::chrono::duration_cast<system_clock::duration>(duration);
  std::function<void(int)> hook;
  int count = 0;
  bool hold = false;
  {
    std::lock_guard lock(mu_);
    count = ++waits_;
    hook = on_wait_;
    hold = hold_;
    if (!hold && !still_) now_ += step;
  }
  if (hook) hook(count);
  if (hold) return HeldSleep(ctx, step);
  return !ctx.Done();
}

bool SteppingClock::HeldSleep(const base::Context& ctx, system_clock::duration step) const {
  auto sleeper = std::make_shared<Sleeper>();
  {
    std::lock_guard lock(mu_);
    sleeper->wake_at = now_ + step;
    if (sleeper->wake_at <= now_) return true;
    sleepers_.push_back(sleeper);
  }
  cv_.notify_all();
  auto on_cancel = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  const std::optional<base::Context::Clock::time_point> deadline = ctx.Deadline();
  std::unique_lock lock(mu_);
  while (!sleeper->woken && !ctx.Done()) {
    // A deadline runs no callback, so a wait under one wakes by itself when it passes.
    if (deadline) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }
  std::erase(sleepers_, sleeper);
  cv_.notify_all();
  return sleeper->woken;
}

void SteppingClock::Advance(std::chrono::nanoseconds by) {
  {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<system_clock::duration>(by);
    std::erase_if(sleepers_, [&](const std::shared_ptr<Sleeper>& s) {
      if (s->wake_at > now_) return false;
      s->woken = true;
      return true;
    });
  }
  cv_.notify_all();
}

void SteppingClock::OnWait(std::function<void(int)> hook) {
  std::lock_guard lock(mu_);
  on_wait_ = std::move(hook);
  waits_ = 0;
}

int SteppingClock::waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

void SteppingClock::HoldWaits() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

void SteppingClock::StillWaits() {
  std::lock_guard lock(mu_);
  still_ = true;
}

std::size_t SteppingClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

bool SteppingClock::WaitForSleepers(std::size_t count) const {
  std::unique_lock lock(mu_);
  return WaitUntil(lock, cv_, [&] { return sleepers_.size() >= count; }, "waits held on the stepping clock");
}

}  // namespace support
