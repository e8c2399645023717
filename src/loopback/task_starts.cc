#include "loopback/task_starts.h"

#include <algorithm>

namespace loopback {

TaskStarts::Outcome TaskStarts::Run(const base::Context& ctx, const BindingKey& task, std::string_view host,
                                    const std::function<Outcome()>& start) {
  // Registered before the lock is taken, and dropped after it is let go: a callback that runs at
  // once, or while the registration goes, takes the lock itself.
  const base::Context::Registration wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    auto found = std::find_if(under_way_.begin(), under_way_.end(),
                              [&](const std::shared_ptr<Start>& s) { return s->task == task && s->host == host; });
    if (found == under_way_.end()) break;
    const std::shared_ptr<Start> other = *found;
    if (waiting_) waiting_();
    changed_.wait(lock, [&] { return other->done || ctx.Done(); });
    if (!other->done) return kRejectLaunch;
    if (other->shared) return other->outcome;
  }
  const auto mine = std::make_shared<Start>();
  mine->task = task;
  mine->host = host;
  under_way_.push_back(mine);
  lock.unlock();
  const Outcome outcome = start();
  lock.lock();
  mine->done = true;
  mine->outcome = outcome;
  // A failure may be the cancellation's own doing when the caller had gone.
  mine->shared = !outcome || !ctx.Done();
  std::erase(under_way_, mine);
  changed_.notify_all();
  return outcome;
}

}  // namespace loopback
