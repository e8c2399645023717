// The test clock: time moves only when the test or a wait moves it, so polling and expiry are
// deterministic and no test sleeps for a production interval.
//
// By default a wait returns at once with the clock moved on by its duration. The test's on-wait
// hook runs first, in the waiting thread, with the number of waits so far; a hook may release
// what the code under test polls for, or cancel its context. A wait answers false when its
// context is done, before or because of the hook.
//
// After HoldWaits, a wait instead blocks until Advance moves the clock past its wake time or its
// context ends, so a test decides exactly when a bounded wait in another thread runs out.
//
// After StillWaits, a wait returns at once and leaves the time where it was: only the test moves
// it, so the times the code under test stamps do not depend on how often it waited.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace support {

class SteppingClock : public base::Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  // 2026-08-13T10:00:00Z, a fixed instant so times derived from the clock are the same each run.
  static constexpr TimePoint kStart{std::chrono::seconds(1786615200)};
  static constexpr std::chrono::steady_clock::time_point kSteadyStart{std::chrono::hours(1)};

  explicit SteppingClock(TimePoint start = kStart) : start_(start), now_(start) {}

  TimePoint Now() const override;
  // Moves with Now: the fixed steady instant kSteadyStart plus the time advanced since the start.
  std::chrono::steady_clock::time_point Steady() const override;
  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds duration) const override;

  // Moves the time on; with held waits, wakes every wait that is then due. A woken wait stops
  // counting as waiting at once, so WaitForSleepers afterwards sees only waits begun later.
  void Advance(std::chrono::nanoseconds by);
  // Runs `hook` in each later wait, before it returns; counts waits from zero again.
  void OnWait(std::function<void(int)> hook);
  // The number of waits since construction or the last OnWait.
  int waits() const;

  void HoldWaits();
  void StillWaits();
  // Blocks until `count` held waits are waiting; false, having failed the test, when that did not
  // happen within the bounded wait.
  bool WaitForSleepers(std::size_t count = 1) const;
  // The number of held waits waiting now.
  std::size_t Sleepers() const;

 private:
  struct Sleeper {
    TimePoint wake_at;
    bool woken = false;
  };
  bool HeldSleep(const base::Context& ctx, std::chrono::system_clock::duration duration) const;

  const TimePoint start_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable TimePoint now_;
  bool hold_ = false;
  bool still_ = false;
  std::function<void(int)> on_wait_;
  mutable int waits_ = 0;
  mutable std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

// A stepping clock whose waits are held from the start, for tests of code that waits in
// another thread.
class HeldClock final : public SteppingClock {
 public:
  explicit HeldClock(TimePoint start = kStart) : SteppingClock(start) { HoldWaits(); }
};

// A stepping clock whose waits never move the time.
class StillClock final : public SteppingClock {
 public:
  explicit StillClock(TimePoint start = kStart) : SteppingClock(start) { StillWaits(); }
};

}  // namespace support
