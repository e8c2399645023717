// Console control events turned into cancellation. The system calls the handler on a thread of its
// own and ends the process once it returns from closing the console, logging off or shutting down;
// Wine raises none of those three, so the test calls the handler as the system would.
#include "platform/windows/interrupt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/interrupt.h"
#include "support/status.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// What happened, in the order it happened.
class Steps {
 public:
  void Add(std::string step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  std::vector<std::string> Taken() {
    std::lock_guard lock(mu_);
    return steps_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> steps_;
};

TEST(WindowsInterrupt, AnEventThatEndsTheProcessIsHeldUntilTheOrderlyEndIsOver) {
  for (DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    SCOPED_TRACE(event);
    ASSERT_OK_AND_ASSIGN(std::unique_ptr<InterruptContext> interrupt, InterruptContext::Start(base::Context::Background()));
    Steps steps;
    std::thread system([&] {
      EXPECT_TRUE(windows::OnConsoleControl(event));
      steps.Add("handler returned");
    });
    // A failure here shows as a timeout, never as a pass.
    EXPECT_TRUE(interrupt->context().WaitFor(60s));
    EXPECT_EQ(interrupt->signal(), SIGTERM);
    steps.Add("orderly end over");
    interrupt.reset();
    system.join();
    EXPECT_EQ(steps.Taken(), (std::vector<std::string>{"orderly end over", "handler returned"}));
  }
}

TEST(WindowsInterrupt, CtrlCAndCtrlBreakOnlyCancel) {
  for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
    ASSERT_OK_AND_ASSIGN(std::unique_ptr<InterruptContext> interrupt, InterruptContext::Start(base::Context::Background()));
    // Returns while the context lives: a handler that waited would never come back here.
    EXPECT_TRUE(windows::OnConsoleControl(event));
    ASSERT_TRUE(interrupt->context().WaitFor(60s));
    EXPECT_EQ(interrupt->signal(), SIGINT);
  }
}

}  // namespace
}  // namespace platform
