#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "support/wait.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesDescendantsNotAncestors) {
  Context root = Context::Background();
  Context parent = root.WithCancel();
  Context child = parent.WithTimeout(1h);
  Context grandchild = child.WithCancel();
  parent.Cancel();
  EXPECT_FALSE(root.Done());
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_TRUE(grandchild.Err()->Is(kCanceled));
  // A context made from a cancelled one starts cancelled.
  EXPECT_TRUE(child.WithCancel().Done());
}

TEST(Context, DeadlineIsInheritedAndEarliestWins) {
  Context short_lived = Context::Background().WithTimeout(1ms);
  Context longer = short_lived.WithTimeout(1h);
  EXPECT_EQ(longer.Deadline(), short_lived.Deadline());
  EXPECT_TRUE(longer.WaitFor(1h));
  EXPECT_TRUE(longer.Err()->Is(kDeadlineExceeded));
}

TEST(Context, WaitWakesOnCancelFromAnotherThreadAndRunsCallbacksOnce) {
  Context ctx = Context::Background().WithCancel();
  int calls = 0;
  auto registration = ctx.OnCancel([&] { ++calls; });
  std::thread canceller([&] { ctx.Cancel(); });
  ctx.Wait();
  canceller.join();
  ctx.Cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
}

TEST(Context, DroppedRegistrationDoesNotRun) {
  Context ctx = Context::Background().WithCancel();
  bool ran = false;
  { auto registration = ctx.OnCancel([&] { ran = true; }); }
  ctx.Cancel();
  EXPECT_FALSE(ran);
}

// The callback's start is signalled through a mutex and condition variable, not std::latch: the
// libstdc++ 12 of the mingw-w64 build waits on a latch (as on any std::atomic wait, semaphore or
// barrier) after a check made outside the lock its waker never takes, so a wake-up falling in
// between is lost for good. Under Wine, this test's steps repeated in a loop hung within ten
// thousand rounds, always waiting for the callback to start.
TEST(Context, DroppingARegistrationWaitsForItsCallbackRunningElsewhere) {
  Context ctx = Context::Background().WithCancel();
  std::mutex mu;
  std::condition_variable changed;
  bool entered = false;
  std::atomic<bool> dropped{false};
  bool dropped_while_running = true;
  std::optional<Context::Registration> registration = ctx.OnCancel([&] {
    {
      std::lock_guard lock(mu);
      entered = true;
    }
    changed.notify_all();
    // Leaves the dropping thread ample room to return early, which is the fault looked for.
    for (int i = 0; i < 10000 && !dropped; ++i) std::this_thread::yield();
    dropped_while_running = dropped;
  });
  std::thread canceller([&] { ctx.Cancel(); });
  {
    std::unique_lock lock(mu);
    support::WaitUntil(lock, changed, [&] { return entered; }, "the callback to start");
  }
  registration.reset();
  dropped = true;
  canceller.join();
  EXPECT_FALSE(dropped_while_running);
}

TEST(Context, ACallbackMayDropItsOwnRegistration) {
  Context ctx = Context::Background().WithCancel();
  std::optional<Context::Registration> registration;
  bool ran = false;
  registration = ctx.OnCancel([&] {
    registration.reset();
    ran = true;
  });
  ctx.Cancel();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(registration.has_value());
}

TEST(Context, ACallbackMayDropTheLastHandleOfItsContext) {
  auto owner = std::make_unique<Context>(Context::Background().WithCancel());
  std::optional<Context::Registration> registration;
  bool ran = false;
  registration = owner->OnCancel([&] {
    registration.reset();
    owner.reset();  // nothing refers to the context's state any more
    ran = true;
  });
  owner->Cancel();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace base
