// A mutex for a lock that a call holds while it waits on other things (a coordinator held
// across a whole tool call): the wait for it ends with the waiting call's context, so a call
// cancelled or out of time behind a slow one gives up instead of waiting that one out.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace base {

class CallMutex {
 public:
  // Waits until the mutex is free or `ctx` is done; answers whether it is now held.
  [[nodiscard]] bool Lock(const Context& ctx);
  void Unlock();

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  bool held_ = false;  // guarded by mu_
};

// Holds a CallMutex for its lifetime when the wait succeeded (`held()`), else nothing.
class CallLock {
 public:
  CallLock(CallMutex& mutex, const Context& ctx) : mutex_(mutex), held_(mutex.Lock(ctx)) {}
  ~CallLock() {
    if (held_) mutex_.Unlock();
  }
  CallLock(const CallLock&) = delete;
  CallLock& operator=(const CallLock&) = delete;

  bool held() const { return held_; }

 private:
  CallMutex& mutex_;
  const bool held_;
};

}  // namespace base
