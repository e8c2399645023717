// Signals turned into cancellation.
#include "platform/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "platform/error.h"
#include "support/status.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// With no new action given, sigaction only reports the current one, so asking changes nothing.
sighandler_t CurrentHandler(int sig) {
  struct sigaction current {};
  ::sigaction(sig, nullptr, &current);
  return current.sa_handler;
}

// The inner block bounds the life of the InterruptContext: its end must put back the SIGTERM
// handler noted before the start.
TEST(InterruptContext, ARaisedSignalCancelsTheContextInsteadOfEndingTheProcess) {
  const sighandler_t before = CurrentHandler(SIGTERM);
  {
    auto interrupt = InterruptContext::Start(base::Context::Background());
    ASSERT_OK(interrupt);
    EXPECT_FALSE((*interrupt)->context().Done());
    EXPECT_FALSE((*interrupt)->signal().has_value());

    // Signal handlers belong to the whole process, so a second context is refused while the first
    // lives.
    EXPECT_TRUE(InterruptContext::Start(base::Context::Background()).error().Is(kUnavailable));

    ASSERT_EQ(::raise(SIGTERM), 0);
    // A failure here shows as a timeout, never as a pass.
    ASSERT_TRUE((*interrupt)->context().WaitFor(60s));
    EXPECT_TRUE((*interrupt)->context().Err()->Is(base::kCanceled));
    EXPECT_EQ((*interrupt)->signal(), SIGTERM);
    // SIGHUP would end the process by default. Here it does nothing more, and the first signal
    // stays the one reported.
    ASSERT_EQ(::raise(SIGHUP), 0);  // absorbed
    EXPECT_EQ((*interrupt)->signal(), SIGTERM);
  }
  EXPECT_EQ(CurrentHandler(SIGTERM), before);
}

TEST(InterruptContext, FollowsItsParentAndCanStartAgain) {
  base::Context parent = base::Context::Background().WithCancel();
  auto interrupt = InterruptContext::Start(parent);
  ASSERT_TRUE(interrupt.ok());
  parent.Cancel();
  EXPECT_TRUE((*interrupt)->context().Done());
  // Cancellation from the parent leaves no signal, which lets a caller tell the two causes apart.
  EXPECT_FALSE((*interrupt)->signal().has_value());
  // The first context must be gone before the next Start, which would otherwise fail with
  // kUnavailable.
  interrupt->reset();
  auto again = InterruptContext::Start(base::Context::Background());
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE((*again)->context().Done());
}

}  // namespace
}  // namespace platform
