// Injectable time. Code that waits or stamps times takes a Clock so tests never sleep.
#pragma once

#include <chrono>

#include "base/context.h"

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time.
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // A reading that only ever moves forward, for measuring intervals: a wall clock that is set
  // or skewed does not change how long something lasts.
  virtual std::chrono::steady_clock::time_point Steady() const { return std::chrono::steady_clock::now(); }
  // Waits `duration` or until `ctx` is done; answers false when the context ended the wait.
  virtual bool Sleep(const Context& ctx, std::chrono::nanoseconds duration) const = 0;
};

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
  bool Sleep(const Context& ctx, std::chrono::nanoseconds duration) const override {
    return !ctx.WaitFor(std::chrono::duration_cast<Context::Clock::duration>(duration));
  }
};

// The process's real clock.
const Clock& SystemClock();

}  // namespace base
