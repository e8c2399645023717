// A clock that moves only when a test advances it. Sleeps block until the clock passes their
// wake time or their context ends, so a test decides exactly when a bounded wait runs out.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace lifecycle_test {

class ManualClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds duration) const override {
    auto sleeper = std::make_shared<Sleeper>();
    {
      std::lock_guard lock(mu_);
      sleeper->wake_at = now_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
      if (sleeper->wake_at <= now_) return true;
      sleepers_.push_back(sleeper);
    }
    cv_.notify_all();
    auto on_cancel = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleeper->woken || ctx.Done(); });
    std::erase(sleepers_, sleeper);
    cv_.notify_all();
    return sleeper->woken;
  }

  // Moves the time on and wakes every sleep that is due. A woken sleep stops counting as
  // sleeping at once, so WaitForSleepers afterwards sees only sleeps begun later.
  void Advance(std::chrono::nanoseconds by) {
    {
      std::lock_guard lock(mu_);
      now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
      std::erase_if(sleepers_, [&](const std::shared_ptr<Sleeper>& s) {
        if (s->wake_at > now_) return false;
        s->woken = true;
        return true;
      });
    }
    cv_.notify_all();
  }

  // Blocks until `count` sleeps are waiting; false when that did not happen within a generous
  // real-time bound (a hung test fails instead of hanging).
  bool WaitForSleepers(std::size_t count = 1) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return sleepers_.size() >= count; });
  }

 private:
  struct Sleeper {
    std::chrono::system_clock::time_point wake_at;
    bool woken = false;
  };

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::chrono::system_clock::time_point now_{std::chrono::hours(24 * 365 * 50)};
  mutable std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace lifecycle_test
