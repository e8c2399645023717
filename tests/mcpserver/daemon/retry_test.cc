// The retry tool: which statuses it retries, its one bounded attempt, the abandoned start and
// the output record with `attempt_count` and `legacy_failure_code`.
#include "mcpserver/daemon/retry.h"

#include <gtest/gtest.h>

#include <thread>

#include "lifecycle_fixture.h"
#include "mcp/json.h"
#include "watchdaemon/errors.h"

namespace mcpserver {
namespace {

using lifecycle_test::FailWith;
using lifecycle_test::Gate;
using lifecycle_test::HangThenLate;
using lifecycle_test::Plain;
using lifecycle_test::ReadyUntilCancelled;
using lifecycle_test::StartingUntilCancelled;
using lifecycle_test::Unavailable;

class DaemonRetryTest : public lifecycle_test::LifecycleFixture {
 protected:
  // A bound lifecycle whose first run ended with `first`.
  std::shared_ptr<DaemonLifecycle> After(base::Status first) {
    runner_->Script([first](const base::Context&, const watchdaemon::Request&) { return first; });
    auto lifecycle = std::make_shared<DaemonLifecycle>(runner_, store_, clock_);
    lifecycle->Bind(process_);
    lifecycle->WaitUntilSettled(base::Context::Background(), std::chrono::seconds(8));
    return lifecycle;
  }

  void TearDown() override {
    for (const Gate& gate : gates_) gate.Open();
    shared_.reset();
  }

  std::shared_ptr<DaemonLifecycle> shared_;
};

TEST_F(DaemonRetryTest, WithoutALifecycleTheAnswerIsNotConfigured) {
  DaemonRetryCoordinator coordinator(nullptr);
  const std::string want =
      R"({"schema_version":"morvane.daemon-retry/v1","status":"not_configured","attempted":false,"attempt_count":0,)"
      R"("daemon":{"status":"not_configured","ready":false},"next_action":"open_workbench"})";
  EXPECT_EQ(mcp::WriteJson(coordinator.Retry(base::Context::Background()).ToJson()), want);
  EXPECT_EQ(mcp::WriteJson(HandleRetryDaemon(nullptr, base::Context::Background(), {}).ToJson()), want);
}

TEST_F(DaemonRetryTest, StatusesThatANewStartCannotHelpAreNotAttempted) {
  struct Case {
    base::Status first;
    DaemonStatus status;
    const char* next_action;
  };
  const Case cases[] = {
      {base::Error(watchdaemon::kErrAuthentication), DaemonStatus::kAuthenticationRequired, "begin_login"},
      {base::Error(watchdaemon::kErrBindingRequired), DaemonStatus::kBindingRequired,
       "workspace_authorization_required"},
      {base::Error(watchdaemon::kErrInvalidConfiguration), DaemonStatus::kUnavailable, "upgrade_client"},
  };
  for (const Case& c : cases) {
    shared_ = After(c.first);
    DaemonRetryCoordinator coordinator(shared_);
    auto out = coordinator.Retry(base::Context::Background());
    EXPECT_EQ(out.daemon.status, c.status);
    EXPECT_FALSE(out.attempted);
    EXPECT_EQ(out.attempt_count, 0);
    EXPECT_EQ(out.next_action, c.next_action);
  }
  EXPECT_EQ(runner_->preflights(), 3) << "only the creations' preflights";
}

TEST_F(DaemonRetryTest, ARecoverableFailureIsRetriedOnce) {
  shared_ = After(base::Error(watchdaemon::kErrLoopbackUnavailable));
  runner_->Script(ReadyUntilCancelled());
  DaemonRetryCoordinator coordinator(shared_, kDaemonRetryWait, kDaemonRetryCleanupWait);
  auto out = coordinator.Retry(base::Context::Background());
  EXPECT_EQ(mcp::WriteJson(out.ToJson()),
            R"({"schema_version":"morvane.daemon-retry/v1","status":"ready","attempted":true,"attempt_count":1,)"
            R"("daemon":{"status":"ready","ready":true},"next_action":"refresh_bootstrap_status"})");
  EXPECT_EQ(runner_->runs(), 2);
  EXPECT_FALSE(coordinator.Retry(base::Context::Background()).attempted) << "ready is not retried";
}

TEST_F(DaemonRetryTest, AnotherDaemonStillRunningAnswersAlreadyRunningAgain) {
  shared_ = After(base::Error(watchdaemon::kErrAlreadyRunning));
  runner_->Script(FailWith(watchdaemon::kErrAlreadyRunning));
  auto out = DaemonRetryCoordinator(shared_).Retry(base::Context::Background());
  EXPECT_EQ(out.status, "already_running");
  EXPECT_TRUE(out.attempted);
  EXPECT_EQ(out.attempt_count, 1);
  EXPECT_EQ(out.next_action, "open_workbench");
}

TEST_F(DaemonRetryTest, TheLegacyStateUnavailableCodeIsFlagged) {
  shared_ = After(base::Error(watchdaemon::kErrStateUnavailable));
  runner_->Script(FailWith(watchdaemon::kErrStateUnavailable));
  auto out = DaemonRetryCoordinator(shared_).Retry(base::Context::Background());
  EXPECT_TRUE(out.legacy_failure_code);
  EXPECT_EQ(mcp::WriteJson(out.ToJson()),
            R"({"schema_version":"morvane.daemon-retry/v1","status":"unavailable","attempted":true,"attempt_count":1,)"
            R"("daemon":{"status":"unavailable","ready":false,"failure_code":"state_unavailable",)"
            R"("failure_stage":"daemon_state_read","failure_reason":"unknown"},"legacy_failure_code":true,)"
            R"("next_action":"open_workbench"})");
}

TEST_F(DaemonRetryTest, ARegistrationLostForGoodIsRetried) {
  Gate lose = NewGate();
  runner_->Script([lose](const base::Context&, const watchdaemon::Request& request) -> base::Status {
    request.on_ready({});
    lose.Wait();
    return watchdaemon::kErrRegistrationUnavailable;
  });
  shared_ = std::make_shared<DaemonLifecycle>(runner_, store_, clock_);
  shared_->Bind(process_);
  lose.Open();
  ASSERT_TRUE(EventuallyStatus(*shared_, DaemonStatus::kUnavailable));
  runner_->Script(ReadyUntilCancelled());
  auto out = DaemonRetryCoordinator(shared_).Retry(base::Context::Background());
  EXPECT_TRUE(out.attempted);
  EXPECT_EQ(out.status, "ready");
}

TEST_F(DaemonRetryTest, AFailedPreflightIsRecordedAndCountsAsTheAttempt) {
  shared_ = After(base::Error(watchdaemon::kErrAppDirectoryCreate));
  runner_->FailPreflight(base::Error(watchdaemon::kErrAppDirectoryWrite));
  auto out = DaemonRetryCoordinator(shared_).Retry(base::Context::Background());
  EXPECT_TRUE(out.attempted);
  EXPECT_EQ(out.attempt_count, 1);
  EXPECT_EQ(out.daemon, Unavailable("app_directory_write_failed", "app_directory_preflight", "unknown"));
  EXPECT_EQ(runner_->runs(), 1);
}

// A start that neither registers nor ends within the wait is abandoned; its late report and
// its late end change nothing, and the tool does not retry its own timeout.
TEST_F(DaemonRetryTest, AHungStartEndsInATimeoutAndItsLateCallbacksAreIgnored) {
  shared_ = After(base::Error(watchdaemon::kErrDaemonLockUnavailable));
  Gate release = NewGate();
  runner_->Script(HangThenLate(release, watchdaemon::kErrAlreadyRunning));
  DaemonRetryCoordinator coordinator(shared_);

  DaemonRetryOutput out;
  std::jthread retrying([&] { out = coordinator.Retry(base::Context::Background()); });
  ASSERT_TRUE(clock_.WaitForSleepers());
  clock_.Advance(kDaemonRetryWait);
  ASSERT_TRUE(clock_.WaitForSleepers()) << "the clean-up wait";
  clock_.Advance(kDaemonRetryCleanupWait);
  retrying.join();

  const auto timeout = Unavailable("daemon_start_timeout", "daemon_wait_settle", "timeout");
  EXPECT_EQ(out.daemon, timeout);
  EXPECT_TRUE(out.attempted);
  EXPECT_EQ(out.attempt_count, 1);
  EXPECT_FALSE(out.legacy_failure_code);
  EXPECT_EQ(out.next_action, "open_workbench");

  release.Open();
  ASSERT_TRUE(EventuallyNoRunLeft(*shared_, *runner_));
  EXPECT_EQ(shared_->Status(), timeout) << "the late report and the late already-running end are ignored";
  auto second = coordinator.Retry(base::Context::Background());
  EXPECT_FALSE(second.attempted) << "a timeout is not retried by the tool";
  EXPECT_EQ(second.daemon, timeout);
  EXPECT_EQ(runner_->runs(), 2);
}

TEST_F(DaemonRetryTest, AStartThatEndsWhenCancelledNeedsNoCleanupWait) {
  shared_ = After(base::Error(watchdaemon::kErrDaemonStateWrite));
  runner_->Script(StartingUntilCancelled());
  DaemonRetryOutput out;
  std::jthread retrying([&] { out = DaemonRetryCoordinator(shared_).Retry(base::Context::Background()); });
  ASSERT_TRUE(clock_.WaitForSleepers());
  clock_.Advance(kDaemonRetryWait);
  retrying.join();  // the run's end cut the clean-up wait short; the clock did not move again
  EXPECT_EQ(out.daemon, Unavailable("daemon_start_timeout", "daemon_wait_settle", "timeout"));
}

TEST_F(DaemonRetryTest, ACancelledCallAbandonsTheStartAtOnce) {
  shared_ = After(base::Error(watchdaemon::kErrDaemonStateRead));
  runner_->Script(StartingUntilCancelled());
  base::Context call = base::Context::Background().WithCancel();
  call.Cancel();
  auto out = DaemonRetryCoordinator(shared_).Retry(call);
  EXPECT_EQ(out.daemon.failure_code, "daemon_start_timeout");
}

TEST(DaemonRetryOutputTable, RetryableStatusesAndNextActions) {
  struct Case {
    DaemonRuntimeStatus daemon;
    bool retryable;
    const char* next_action;
  };
  auto unavailable = [](const char* code) { return DaemonRuntimeStatus{DaemonStatus::kUnavailable, code, "s", "r"}; };
  const Case cases[] = {
      {{DaemonStatus::kAlreadyRunning, {}, {}, {}}, true, "open_workbench"},
      {unavailable("state_unavailable"), true, "open_workbench"},
      {unavailable("loopback_unavailable"), true, "open_workbench"},
      {unavailable("daemon_lock_unavailable"), true, "open_workbench"},
      {unavailable("daemon_state_read_failed"), true, "open_workbench"},
      {unavailable("registration_unavailable"), true, "open_workbench"},
      {unavailable("daemon_state_write_failed"), true, "open_workbench"},
      {unavailable("app_directory_write_failed"), true, "open_workbench"},
      {unavailable("app_directory_create_failed"), true, "open_workbench"},
      {unavailable("credential_store_unavailable"), true, "open_workbench"},
      {unavailable("invalid_configuration"), false, "upgrade_client"},
      {unavailable("daemon_start_timeout"), false, "open_workbench"},
      {{DaemonStatus::kReady, {}, {}, {}}, false, "refresh_bootstrap_status"},
      {{DaemonStatus::kStarting, {}, {}, {}}, false, "open_workbench"},
      {{DaemonStatus::kStopped, {}, {}, {}}, false, "open_workbench"},
      {{DaemonStatus::kNotConfigured, {}, {}, {}}, false, "open_workbench"},
      {{DaemonStatus::kAuthenticationRequired, {}, {}, {}}, false, "begin_login"},
      {{DaemonStatus::kBindingRequired, {}, {}, {}}, false, "workspace_authorization_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(DaemonStatusText(c.daemon.status)) + " " + c.daemon.failure_code);
    EXPECT_EQ(DaemonStatusCanRetry(c.daemon), c.retryable);
    EXPECT_EQ(DaemonRetryNextAction(c.daemon), c.next_action);
  }
}

TEST(DaemonRetryInputRecord, IsAnEmptyObject) {
  EXPECT_TRUE(DaemonRetryInput::FromJson(mcp::Json::EmptyObject()).ok());
  EXPECT_FALSE(DaemonRetryInput::FromJson(mcp::MakeObject({{"force", mcp::Json::Bool(true)}})).ok());
}

}  // namespace
}  // namespace mcpserver
