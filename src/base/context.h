// Context: cancellation and deadlines passed down a call. A context is done when it was
// cancelled, when any ancestor was cancelled, or when its deadline (the earliest of its own and
// its ancestors') has passed. Copies share one state; cancelling a context cancels every context
// derived from it. Deadlines use the steady clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline.
  static Context Background();

  // A child that can be cancelled on its own.
  Context WithCancel() const;
  // A child with a deadline `timeout` from now (or the parent's, when earlier).
  Context WithTimeout(Clock::duration timeout) const;
  Context WithDeadline(Clock::time_point deadline) const;

  // Cancels this context and every context derived from it. Idempotent.
  void Cancel() const;

  bool Done() const;
  // kCanceled, kDeadlineExceeded, or nothing while the context is live.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done or `timeout` elapsed; answers whether it is done.
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until the context is done (a context without deadline needs a Cancel()).
  void Wait() const;

  // Runs `callback` once when the context is cancelled (at once when it already is). Deadlines
  // do not run callbacks; code that must react to a deadline waits with WaitFor. The returned
  // handle unregisters the callback when destroyed, waiting for it first when it is running on
  // another thread, so the callback may refer to what the handle's owner owns.
  class Registration;
  [[nodiscard]] Registration OnCancel(std::function<void()> callback) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Context Child(std::optional<Clock::time_point> deadline) const;
  std::shared_ptr<State> state_;
};

class Context::Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept;
  Registration& operator=(Registration&&) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

 private:
  friend class Context;
  Registration(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  void Reset();
  std::weak_ptr<State> state_;
  std::uint64_t id_ = 0;
};

}  // namespace base
