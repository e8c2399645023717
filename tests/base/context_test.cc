#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace base
