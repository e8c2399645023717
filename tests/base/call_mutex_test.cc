#include "base/call_mutex.h"

#include <gtest/gtest.h>

#include <future>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(CallMutex, AWaitEndsWithTheWaitersContextAndLeavesTheHolderHoldingIt) {
  CallMutex mutex;
  ASSERT_TRUE(mutex.Lock(Context::Background()));

  Context cancelled = Context::Background().WithCancel();
  std::future<bool> waiting = std::async(std::launch::async, [&] { return mutex.Lock(cancelled); });
  cancelled.Cancel();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(mutex.Lock(Context::Background().WithTimeout(1ms)));

  // Still held: the next waiter gets it only once the holder lets go.
  std::future<bool> next = std::async(std::launch::async, [&] { return mutex.Lock(Context::Background()); });
  mutex.Unlock();
  EXPECT_TRUE(next.get());
  {
    CallLock refused(mutex, cancelled);
    EXPECT_FALSE(refused.held());
  }
  mutex.Unlock();
  CallLock held(mutex, Context::Background());
  EXPECT_TRUE(held.held());
}

}  // namespace
}  // namespace base
