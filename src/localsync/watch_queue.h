// How the threads of a watch talk: one-slot queues filled without ever blocking (a full slot
// drops the new item, since a pending one already asks for the same thing), and a wake-up on
// which one thread waits for the first of its queues, its context or a time on the engine's
// clock. Waiting goes through the clock, so a test clock decides when timers fire.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/context.h"

namespace localsync {

// Wakes the one thread waiting on it. A Notify that comes while nobody waits is kept, so the
// next Wait returns at once: no signal is lost between looking at the queues and waiting.
class Wakeup {
 public:
  void Notify();
  // Returns when Notify was called since the previous Wait returned, when `ctx` ends, or when
  // `duration` has passed on `clock`, whichever is first.
  void Wait(const base::Clock& clock, const base::Context& ctx, std::chrono::nanoseconds duration);

 private:
  std::mutex mu_;
  bool notified_ = false;
  std::optional<base::Context> waiting_;  // the wait in progress, cancelled by Notify
};

// An empty signal.
struct Signal {};

// A queue of capacity one. Offer and Close never block; a listener is notified of both.
template <class T>
class Slot {
 public:
  // Puts the item in unless the slot is full or closed; answers whether it went in.
  bool Offer(T item) {
    std::shared_ptr<Wakeup> listener;
    {
      std::lock_guard lock(mu_);
      if (closed_ || item_) return false;
      item_.emplace(std::move(item));
      listener = listener_;
    }
    if (listener) listener->Notify();
    return true;
  }
  // The pending item, if any; a closed slot still hands out the item it holds.
  std::optional<T> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(item_, std::nullopt);
  }
  void Close() {
    std::shared_ptr<Wakeup> listener;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      listener = listener_;
    }
    if (listener) listener->Notify();
  }
  // Closed and empty: nothing will ever come.
  bool Ended() const {
    std::lock_guard lock(mu_);
    return closed_ && !item_;
  }
  // Notifies `listener` of every later Offer and Close (none when null). A pending item or a
  // close that happened already notifies it at once.
  void Listen(std::shared_ptr<Wakeup> listener) {
    bool ready = false;
    {
      std::lock_guard lock(mu_);
      listener_ = listener;
      ready = item_.has_value() || closed_;
    }
    if (ready && listener) listener->Notify();
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> item_;
  bool closed_ = false;
  std::shared_ptr<Wakeup> listener_;
};

}  // namespace localsync
