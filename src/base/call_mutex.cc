#include "base/call_mutex.h"

#include <optional>

namespace base {

bool CallMutex::Lock(const Context& ctx) {
  // A cancellation wakes the waiters; a deadline ends the timed wait by itself.
  Context::Registration woken = ctx.OnCancel([this] {
    { std::lock_guard lock(mu_); }
    freed_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto ready = [&] { return !held_ || ctx.Done(); };
  if (std::optional<Context::Clock::time_point> deadline = ctx.Deadline()) {
    freed_.wait_until(lock, *deadline, ready);
  } else {
    freed_.wait(lock, ready);
  }
  if (held_ || ctx.Done()) return false;
  held_ = true;
  return true;
}

void CallMutex::Unlock() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  freed_.notify_all();
}

}  // namespace base
