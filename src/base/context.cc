// Cancellation trees: each state cancels its registered children and runs its callbacks one at a
// time, so a registration being dropped can wait for its own callback.
#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;  // effective: earliest of own and ancestors'
  std::shared_ptr<State> parent;               // keeps ancestors alive for Done()
  std::vector<std::weak_ptr<State>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  std::uint64_t running_id = 0;  // the callback being run, 0 when none
  std::thread::id running_thread;
};

namespace {

// One at a time and visibly, so that dropping a Registration can wait until its callback is
// done with whatever the callback refers to.
void RunCallbacks(Context::State& state) {
  std::unique_lock lock(state.mu);
  while (!state.callbacks.empty()) {
    auto node = state.callbacks.extract(state.callbacks.begin());
    state.running_id = node.key();
    state.running_thread = std::this_thread::get_id();
    std::function<void()> callback = std::move(node.mapped());
    lock.unlock();
    callback();
    callback = nullptr;  // what it captured goes away outside the lock too
    lock.lock();
    state.running_id = 0;
    state.cv.notify_all();
  }
}

// By value: a callback may drop the last other reference to the state it is run from.
void CancelState(std::shared_ptr<Context::State> state) {
  std::vector<std::weak_ptr<Context::State>> children;
  {
    std::lock_guard lock(state->mu);
    if (state->cancelled) return;
    state->cancelled = true;
    children.swap(state->children);
  }
  state->cv.notify_all();
  RunCallbacks(*state);
  for (auto& weak : children) {
    if (auto child = weak.lock()) CancelState(child);
  }
}

// Cancellation reaches every registered descendant through CancelState, and a child made after
// its parent was cancelled starts cancelled, so a state's own flag is the whole answer.
bool IsCancelled(Context::State& state) {
  std::lock_guard lock(state.mu);
  return state.cancelled;
}

}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::Child(std::optional<Clock::time_point> deadline) const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  child->deadline = state_->deadline;
  if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
  bool cancel_now = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) {
      cancel_now = true;
    } else {
      auto& kids = state_->children;
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](auto& w) { return w.expired(); }), kids.end());
      kids.push_back(child);
    }
  }
  if (cancel_now) child->cancelled = true;
  return Context(child);
}

Context Context::WithCancel() const { return Child(std::nullopt); }
Context Context::WithTimeout(Clock::duration timeout) const { return Child(Clock::now() + timeout); }
Context Context::WithDeadline(Clock::time_point deadline) const { return Child(deadline); }

void Context::Cancel() const { CancelState(state_); }

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  if (IsCancelled(*state_)) return Error(kCanceled);
  if (state_->deadline && Clock::now() >= *state_->deadline) return Error(kDeadlineExceeded);
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

bool Context::WaitFor(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  std::unique_lock lock(state_->mu);
  // A cancelled ancestor cancels this state through CancelState, which notifies this cv.
  state_->cv.wait_until(lock, until, [&] { return state_->cancelled; });
  lock.unlock();
  return Done();
}

void Context::Wait() const {
  while (!WaitFor(std::chrono::hours(1))) {
  }
}

Context::Registration Context::OnCancel(std::function<void()> callback) const {
  std::unique_lock lock(state_->mu);
  if (state_->cancelled) {
    lock.unlock();
    callback();
    return {};
  }
  std::uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(callback));
  return Registration(state_, id);
}

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (id_ == 0) return;
  if (auto state = state_.lock()) {
    std::unique_lock lock(state->mu);
    state->callbacks.erase(id_);
    // A callback that drops its own registration cannot wait for itself.
    state->cv.wait(lock, [&] {
      return state->running_id != id_ || state->running_thread == std::this_thread::get_id();
    });
  }
  id_ = 0;
}

}  // namespace base
