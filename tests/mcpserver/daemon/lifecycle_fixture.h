// A daemon lifecycle over the fake runner, the fake store and a manual clock, with the helpers
// the lifecycle and retry tests share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "lifecycle_fakes.h"
#include "support/stepping_clock.h"
#include "mcpserver/daemon/lifecycle.h"

namespace mcpserver {
inline void PrintTo(const DaemonRuntimeStatus& s, std::ostream* os) {
  *os << DaemonStatusText(s.status) << "/" << s.failure_code << "/" << s.failure_stage << "/" << s.failure_reason;
}
}  // namespace mcpserver

namespace lifecycle_test {

class LifecycleFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const Gate& gate : gates_) gate.Open();
    lifecycle_.reset();
  }

  mcpserver::DaemonLifecycle& Make() {
    lifecycle_ = std::make_unique<mcpserver::DaemonLifecycle>(runner_, store_, clock_);
    return *lifecycle_;
  }
  mcpserver::DaemonLifecycle& MakeBound() {
    Make().Bind(process_);
    return *lifecycle_;
  }

  // A gate opened at the latest when the test ends, so no run outlives it.
  Gate NewGate() {
    gates_.emplace_back();
    return gates_.back();
  }

  // The status once the current start settled (the manual clock never runs out on its own).
  mcpserver::DaemonRuntimeStatus Settled() {
    return lifecycle_->WaitUntilSettled(base::Context::Background(), std::chrono::seconds(8));
  }

  // Waits until the status is `want`, for statuses reached when a run ends after it settled.
  ::testing::AssertionResult EventuallyStatus(mcpserver::DaemonStatus want) const {
    return EventuallyStatus(*lifecycle_, want);
  }
  static ::testing::AssertionResult EventuallyStatus(const mcpserver::DaemonLifecycle& lifecycle,
                                                     mcpserver::DaemonStatus want) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (lifecycle.Status().status != want) {
      if (std::chrono::steady_clock::now() > limit) {
        return ::testing::AssertionFailure() << "status stayed " << mcpserver::DaemonStatusText(lifecycle.Status().status);
      }
      std::this_thread::yield();
    }
    return ::testing::AssertionSuccess();
  }

  // Waits until every run thread has ended, Finish included: each holds two copies of its
  // request, and with them the confirmer, until then.
  static ::testing::AssertionResult EventuallyNoRunLeft(const mcpserver::DaemonLifecycle& lifecycle,
                                                        const FakeRunner& runner) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (lifecycle.confirmer().use_count() != 1 + runner.runs()) {
      if (std::chrono::steady_clock::now() > limit) return ::testing::AssertionFailure() << "a run is still going";
      std::this_thread::yield();
    }
    return ::testing::AssertionSuccess();
  }

  support::HeldClock clock_;
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  base::Context process_ = base::Context::Background().WithCancel();
  std::vector<Gate> gates_;
  std::unique_ptr<mcpserver::DaemonLifecycle> lifecycle_;
};

inline mcpserver::DaemonRuntimeStatus Unavailable(std::string code, std::string stage, std::string reason) {
  return {mcpserver::DaemonStatus::kUnavailable, std::move(code), std::move(stage), std::move(reason)};
}
inline mcpserver::DaemonRuntimeStatus Plain(mcpserver::DaemonStatus status) { return {status, {}, {}, {}}; }

}  // namespace lifecycle_test
