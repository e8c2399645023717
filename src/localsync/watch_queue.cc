#include "localsync/watch_queue.h"

namespace localsync {

void Wakeup::Notify() {
  std::lock_guard lock(mu_);
  notified_ = true;
  if (waiting_) waiting_->Cancel();
}

void Wakeup::Wait(const base::Clock& clock, const base::Context& ctx, std::chrono::nanoseconds duration) {
  base::Context wait = ctx.WithCancel();
  {
    std::lock_guard lock(mu_);
    if (std::exchange(notified_, false)) return;
    waiting_ = wait;
  }
  // Whichever ended the wait, the caller looks at everything again.
  if (duration > std::chrono::nanoseconds::zero()) clock.Sleep(wait, duration);
  std::lock_guard lock(mu_);
  waiting_.reset();
  notified_ = false;
}

}  // namespace localsync
