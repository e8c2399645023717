// The daemon lifecycle's table: which trigger starts a run from which status, how every way a
// run ends becomes a status with failure words, how the installation load decides, and that
// Stop is bounded and final.
#include "mcpserver/daemon/lifecycle.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "credentialstore/errors.h"
#include "lifecycle_fixture.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "taskbinding/roots.h"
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

// Each test queues scripts on `runner_`, drives a `DaemonLifecycle` through Bind,
// CredentialAvailable, AuthorizeRoot or Stop, and compares the status and the number of runs
// begun. A run takes the script at the front of the queue as it starts, so scripts go in before
// the call that starts it; a run that finds none ends as an invalid configuration. `Settled`
// covers the start itself, while a change after ready has to be polled for with
// `EventuallyStatus`. Time is held still, so a bounded wait runs out when a test advances
// `clock_`.
class DaemonLifecycleTest : public lifecycle_test::LifecycleFixture {};

TEST_F(DaemonLifecycleTest, BindStartsALoopbackRunThatBecomesReady) {
  runner_->Script(ReadyUntilCancelled());
  auto& lifecycle = Make();
  EXPECT_EQ(lifecycle.Status(), Plain(DaemonStatus::kStopped));
  lifecycle.Bind(process_);
  EXPECT_EQ(Settled(), Plain(DaemonStatus::kReady));
  EXPECT_TRUE(lifecycle.Status().ready());

  // An assert, because `request(0)` throws when no run was recorded.
  ASSERT_EQ(runner_->runs(), 1);
  auto request = runner_->request(0);
  EXPECT_TRUE(request.loopback_only);
  EXPECT_FALSE(request.allow_unbound);
  EXPECT_FALSE(request.foreground);
  EXPECT_TRUE(request.workspace_root.empty());
  EXPECT_TRUE(request.notification_mode.empty());
  EXPECT_FALSE(request.confirm_notifications);
  // The run must carry the lifecycle's own confirmer, not a copy: a root armed through
  // AuthorizeRoot reaches the run through this shared object.
  EXPECT_EQ(request.root_confirmer.get(), lifecycle.confirmer().get());
}

// One row of the table: what the run returns and the whole status it must turn into. `name` serves
// the failure trace alone.
struct RunEnd {
  const char* name;
  base::Status result;
  DaemonRuntimeStatus want;
};

// Rows with Wrap show that an error is still recognised under added context. An error outside the
// known set falls back to invalid_configuration, and its text, here a path, appears in none of the
// failure words. A run that returns Ok without having registered gets the same fallback, since a
// daemon that simply ends never became usable.
TEST_F(DaemonLifecycleTest, EveryWayARunEndsBecomesAStatus) {
  const RunEnd cases[] = {
      {"authentication", base::Error(watchdaemon::kErrAuthentication), Plain(DaemonStatus::kAuthenticationRequired)},
      {"binding", base::Error(watchdaemon::kErrBindingRequired).Wrap("loopback"), Plain(DaemonStatus::kBindingRequired)},
      {"already running", base::Error(watchdaemon::kErrAlreadyRunning), Plain(DaemonStatus::kAlreadyRunning)},
      {"create", base::Error(watchdaemon::kErrAppDirectoryCreate),
       Unavailable("app_directory_create_failed", "app_directory_create", "unknown")},
      {"write", base::Error(watchdaemon::kErrAppDirectoryWrite),
       Unavailable("app_directory_write_failed", "app_directory_preflight", "unknown")},
      {"lock", base::Error(watchdaemon::kErrDaemonLockUnavailable),
       Unavailable("daemon_lock_unavailable", "daemon_lock_acquire", "unknown")},
      {"state read", base::Error(watchdaemon::kErrDaemonStateRead),
       Unavailable("daemon_state_read_failed", "daemon_state_read", "unknown")},
      {"state write", base::Error(watchdaemon::kErrDaemonStateWrite),
       Unavailable("daemon_state_write_failed", "daemon_state_write", "unknown")},
      {"state unavailable", base::Error(watchdaemon::kErrStateUnavailable),
       Unavailable("state_unavailable", "daemon_state_read", "unknown")},
      {"loopback", base::Error(watchdaemon::kErrLoopbackUnavailable),
       Unavailable("loopback_unavailable", "loopback_bind", "unknown")},
      {"registration", base::Error(watchdaemon::kErrRegistrationUnavailable).Wrap("register"),
       Unavailable("registration_unavailable", "daemon_registration", "unknown")},
      {"configuration", base::Error(watchdaemon::kErrInvalidConfiguration),
       Unavailable("invalid_configuration", "configuration_validate", "invalid_data")},
      {"a service that is not https", base::Error(watchdaemon::kErrServerRefused),
       Unavailable("invalid_configuration", "configuration_validate", "invalid_data")},
      {"foreign", base::Error::New("/home/someone/secret went wrong"),
       Unavailable("invalid_configuration", "configuration_validate", "invalid_data")},
      {"no error", base::Ok(), Unavailable("invalid_configuration", "configuration_validate", "invalid_data")},
  };
  for (const RunEnd& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runner per row leaves this row's script as the first and only one in the queue.
    runner_ = std::make_shared<lifecycle_test::FakeRunner>();
    // The script never calls `on_ready`, so the start settles through the run's end and not
    // through a registration.
    runner_->Script([result = c.result](const base::Context&, const watchdaemon::Request&) { return result; });
    MakeBound();
    EXPECT_EQ(Settled(), c.want);
  }
}

TEST_F(DaemonLifecycleTest, ARegistrationLostAfterReadyEndsUnavailable) {
  // The gate holds the run between registering and failing. Without it the run could end before
  // the test had seen ready.
  Gate lose = NewGate();
  runner_->Script([lose](const base::Context&, const watchdaemon::Request& request) -> base::Status {
    request.on_ready({});
    lose.Wait();
    return watchdaemon::kErrRegistrationUnavailable;
  });
  MakeBound();
  ASSERT_EQ(Settled(), Plain(DaemonStatus::kReady));
  lose.Open();
  // `Settled` is no help here, as the start already settled at ready; the later change arrives
  // from the run's thread and is polled for.
  ASSERT_TRUE(EventuallyStatus(DaemonStatus::kUnavailable));
  EXPECT_EQ(lifecycle_->Status(), Unavailable("registration_unavailable", "daemon_registration", "unknown"));
}

// A missing and an undecodable installation both ask for authentication, while any other load
// error blames the credential store. The wrapped row checks that the kind is found beneath its
// context.
TEST_F(DaemonLifecycleTest, TheInstallationLoadDecidesBeforeAnyRun) {
  struct Case {
    const char* name;
    base::Error failure;
    DaemonRuntimeStatus want;
  };
  const Case cases[] = {
      {"not found", credentialstore::kErrNotFound, Plain(DaemonStatus::kAuthenticationRequired)},
      {"invalid", base::Error(credentialstore::kErrInvalid).Wrap("decode"), Plain(DaemonStatus::kAuthenticationRequired)},
      {"store failure", base::Error::New("secret service unavailable"),
       Unavailable("credential_store_unavailable", "credential_store_read", "unknown")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->FailWith(c.failure);
    // Read without `Settled`: the load is decided by the time Bind returns, and no run follows
    // that could change the status.
    EXPECT_EQ(MakeBound().Status(), c.want);
    // All rows share one runner, so this count covers the earlier rows as well.
    EXPECT_EQ(runner_->runs(), 0);
  }
}

TEST_F(DaemonLifecycleTest, CredentialAvailableStartsOnlyFromAuthenticationRequired) {
  store_->FailWith(credentialstore::kErrNotFound);
  auto& lifecycle = MakeBound();
  // The store recovers after Bind has already failed on it; CredentialAvailable is what triggers
  // the new attempt.
  store_->FailWith(std::nullopt);
  runner_->Script(ReadyUntilCancelled());
  // The run has its own thread, so it may still be starting or already be ready when this returns.
  // The test therefore rules out the old status instead of naming the new one.
  EXPECT_NE(lifecycle.CredentialAvailable().status, DaemonStatus::kAuthenticationRequired);
  EXPECT_EQ(Settled(), Plain(DaemonStatus::kReady));
  // From ready the call just reports the status, and the run count below stays at 1.
  EXPECT_EQ(lifecycle.CredentialAvailable(), Plain(DaemonStatus::kReady));
  EXPECT_EQ(runner_->runs(), 1);
}

// A new credential cannot cure a loopback failure, so the status keeps its failure words and no
// second run begins.
TEST_F(DaemonLifecycleTest, CredentialAvailableLeavesUnavailableAlone) {
  runner_->Script(FailWith(watchdaemon::kErrLoopbackUnavailable));
  auto& lifecycle = MakeBound();
  ASSERT_EQ(Settled().status, DaemonStatus::kUnavailable);
  EXPECT_EQ(lifecycle.CredentialAvailable().failure_code, "loopback_unavailable");
  EXPECT_EQ(runner_->runs(), 1);
}

TEST_F(DaemonLifecycleTest, WithoutRunnerOrStoreEverythingIsNotConfigured) {
  // Pass 0 leaves out the runner and pass 1 the store; either one missing is enough.
  for (int missing = 0; missing < 2; ++missing) {
    DaemonLifecycle lifecycle(missing == 0 ? nullptr : runner_, missing == 1 ? nullptr : store_, clock_);
    lifecycle.Bind(process_);
    EXPECT_EQ(lifecycle.Status(), Plain(DaemonStatus::kNotConfigured));
    EXPECT_EQ(lifecycle.CredentialAvailable(), Plain(DaemonStatus::kNotConfigured));
  }
  EXPECT_EQ(runner_->runs(), 0);
  // A null lifecycle reads the same as one that lacks its parts.
  EXPECT_EQ(DaemonStatusOf(nullptr), Plain(DaemonStatus::kNotConfigured));
}

TEST_F(DaemonLifecycleTest, APreflightFailureAtCreationIsUnavailableAndBindDoesNotStart) {
  // Set before `MakeBound`, which constructs and binds in one call. No script is queued, so a run
  // started by mistake would show up as invalid_configuration and in the count.
  runner_->FailPreflight(base::Error(watchdaemon::kErrAppDirectoryWrite));
  auto& lifecycle = MakeBound();
  EXPECT_EQ(lifecycle.Status(), Unavailable("app_directory_write_failed", "app_directory_preflight", "unknown"));
  EXPECT_EQ(runner_->runs(), 0);
}

TEST_F(DaemonLifecycleTest, BindStartsOnlyOnceWithALiveContextAndNeverAfterStop) {
  runner_->Script(FailWith(watchdaemon::kErrAlreadyRunning));
  // Stays in the queue as bait: a run started wrongly by any of the later binds would take it and
  // become ready.
  runner_->Script(ReadyUntilCancelled());
  auto& lifecycle = MakeBound();
  ASSERT_EQ(Settled().status, DaemonStatus::kAlreadyRunning);
  lifecycle.Bind(base::Context::Background());
  EXPECT_EQ(runner_->runs(), 1) << "a second bind is ignored";

  // `Make` destroys the previous lifecycle, so `lifecycle` must not be used from here on, nor
  // `cancelled_first` after the next `Make`. The runner is kept, so the final count of 1 spans all
  // three lifecycles.
  auto& cancelled_first = Make();
  base::Context ended = base::Context::Background().WithCancel();
  ended.Cancel();
  cancelled_first.Bind(ended);
  EXPECT_EQ(cancelled_first.Status(), Plain(DaemonStatus::kStopped));

  auto& stopped_first = Make();
  stopped_first.Stop();
  stopped_first.Bind(process_);
  EXPECT_EQ(stopped_first.Status(), Plain(DaemonStatus::kStopped));
  EXPECT_EQ(runner_->runs(), 1);
}

TEST_F(DaemonLifecycleTest, TheProcessContextEndingStopsTheRunForGood) {
  runner_->Script(ReadyUntilCancelled());
  auto& lifecycle = MakeBound();
  ASSERT_EQ(Settled().status, DaemonStatus::kReady);
  process_.Cancel();
  ASSERT_TRUE(EventuallyStatus(DaemonStatus::kStopped));
  // Makes sure the installation would load, so the refusal below comes from the ended process
  // context and not from the store.
  store_->FailWith(std::nullopt);
  EXPECT_EQ(lifecycle.CredentialAvailable(), Plain(DaemonStatus::kStopped));
  EXPECT_EQ(runner_->runs(), 1);
}

// Adds a real directory to approve. `root_` holds its normalized form, because that is what the
// confirmer returns and what the tests compare against.
class AuthorizeRootTest : public DaemonLifecycleTest {
 protected:
  void SetUp() override {
    support::MakeDir(dir_.Join("approved"));
    root_ = *taskbinding::NormalizeRoot(dir_.Join("approved"));
  }
  support::TempDir dir_;
  std::string root_;
};

// The first script ends the bound run for want of a binding; the second serves the run that the
// approval starts. That run differs from Bind's in `allow_unbound`, which lets it start without a
// binding.
TEST_F(AuthorizeRootTest, FromBindingRequiredArmsAndStartsAnUnboundRun) {
  runner_->Script(FailWith(watchdaemon::kErrBindingRequired));
  runner_->Script(ReadyUntilCancelled());
  auto& lifecycle = MakeBound();
  ASSERT_EQ(Settled().status, DaemonStatus::kBindingRequired);

  auto authorized = lifecycle.AuthorizeRoot(root_);
  EXPECT_TRUE(authorized.start_requested);
  EXPECT_FALSE(authorized.arm_error);
  EXPECT_EQ(Settled().status, DaemonStatus::kReady);
  ASSERT_EQ(runner_->runs(), 2);
  EXPECT_TRUE(runner_->request(1).allow_unbound);

  // The fake run never asks for confirmation, so the test does it in its place, through the
  // confirmer its request carried. The three UUIDs have the same bytes as the device, installation
  // and user in `FakeStore`.
  auto request = runner_->request(1);
  watchdaemon::RootConfirmationRequest confirmation;
  confirmation.identity = {"https://morvane.example.com",
                           uuid::UUID({1, 2, 3, 4, 5, 6, 0x40, 8, 0x80, 10, 11, 12, 13, 14, 15, 16}),
                           "t_AAAAAAAAAAAAAAAA",
                           uuid::UUID({2, 2, 3, 4, 5, 6, 0x40, 8, 0x80, 10, 11, 12, 13, 14, 15, 16}),
                           uuid::UUID({3, 2, 3, 4, 5, 6, 0x40, 8, 0x80, 10, 11, 12, 13, 14, 15, 16})};
  confirmation.normalize_root = [](const std::string& root) { return taskbinding::NormalizeRoot(root); };
  auto confirmed = request.root_confirmer->ConfirmRoot(base::Context::Background(), confirmation);
  ASSERT_OK(confirmed);
  EXPECT_EQ(*confirmed, root_);
}

TEST_F(AuthorizeRootTest, WhileReadyArmsWithoutStarting) {
  runner_->Script(ReadyUntilCancelled());
  auto& lifecycle = MakeBound();
  ASSERT_EQ(Settled().status, DaemonStatus::kReady);
  auto authorized = lifecycle.AuthorizeRoot(root_);
  // True although no run begins: the approval was accepted, and the run already going can use the
  // armed root.
  EXPECT_TRUE(authorized.start_requested);
  EXPECT_EQ(authorized.daemon, Plain(DaemonStatus::kReady));
  EXPECT_EQ(runner_->runs(), 1);
}

// The newest approval replaces a root that is still armed, so "authorized" is true of the
// folder the person approved last.
TEST_F(AuthorizeRootTest, ASecondApprovalReplacesTheArmedRoot) {
  support::MakeDir(dir_.Join("second"));
  std::string second = *taskbinding::NormalizeRoot(dir_.Join("second"));
  // Not bound, so no run can use up the first root and it is still armed when the second approval
  // comes.
  auto& lifecycle = Make();
  EXPECT_TRUE(lifecycle.AuthorizeRoot(root_).start_requested);
  auto again = lifecycle.AuthorizeRoot(second);
  EXPECT_TRUE(again.start_requested);
  EXPECT_FALSE(again.arm_error);
}

TEST_F(AuthorizeRootTest, ARootThatCannotBeArmedRequestsNothing) {
  runner_->Script(FailWith(watchdaemon::kErrBindingRequired));
  auto& lifecycle = MakeBound();
  ASSERT_EQ(Settled().status, DaemonStatus::kBindingRequired);
  // This directory was never created, which is what makes arming fail. The status and run count
  // then stay as they were.
  auto authorized = lifecycle.AuthorizeRoot(dir_.Join("missing"));
  EXPECT_FALSE(authorized.start_requested);
  ASSERT_TRUE(authorized.arm_error);
  EXPECT_EQ(authorized.daemon.status, DaemonStatus::kBindingRequired);
  EXPECT_EQ(runner_->runs(), 1);
}

TEST_F(AuthorizeRootTest, WithoutADaemonTheRootIsStillArmed) {
  // Built directly because `Make` always passes a runner. Arming needs no runner, so it succeeds
  // while the status still says not configured.
  DaemonLifecycle lifecycle(nullptr, store_, clock_);
  auto authorized = lifecycle.AuthorizeRoot(root_);
  EXPECT_EQ(authorized.daemon, Plain(DaemonStatus::kNotConfigured));
  EXPECT_FALSE(authorized.arm_error);
}

TEST_F(AuthorizeRootTest, AfterStopNothingIsRequested) {
  auto& lifecycle = Make();
  lifecycle.Stop();
  EXPECT_FALSE(lifecycle.AuthorizeRoot(root_).start_requested);
}

TEST_F(AuthorizeRootTest, StopClearsTheArmedRoot) {
  auto& lifecycle = Make();
  // Without a root known to be armed, the refusal at the end would prove nothing about Stop.
  ASSERT_FALSE(lifecycle.AuthorizeRoot(root_).arm_error);
  lifecycle.Stop();
  watchdaemon::RootConfirmationRequest confirmation;
  confirmation.identity = {"https://morvane.example.com",
                           uuid::UUID({1, 2, 3, 4, 5, 6, 0x40, 8, 0x80, 10, 11, 12, 13, 14, 15, 16}),
                           "t_AAAAAAAAAAAAAAAA",
                           uuid::UUID({2, 2, 3, 4, 5, 6, 0x40, 8, 0x80, 10, 11, 12, 13, 14, 15, 16}),
                           uuid::UUID({3, 2, 3, 4, 5, 6, 0x40, 8, 0x80, 10, 11, 12, 13, 14, 15, 16})};
  confirmation.normalize_root = [](const std::string& root) { return taskbinding::NormalizeRoot(root); };
  // No run exists here, so the confirmer is asked directly; it refuses the kind of request that
  // yields the root while one is armed.
  EXPECT_FALSE(lifecycle.confirmer()->ConfirmRoot(base::Context::Background(), confirmation).ok());
}

class HangingRunTest : public DaemonLifecycleTest {
 protected:
  // A daemon that became ready and then ignores its cancellation until `release_` opens, when it
  // reports ready again and fails; Stop has given up on it after its bound.
  DaemonLifecycle& StoppedPastItsBound() {
    runner_->Script([release = release_](const base::Context&, const watchdaemon::Request& request) -> base::Status {
      request.on_ready({});
      release.Wait();  // ignores cancellation
      request.on_ready({});
      return watchdaemon::kErrLoopbackUnavailable;
    });
    auto& lifecycle = MakeBound();
    EXPECT_EQ(Settled().status, DaemonStatus::kReady);
    // Stop blocks until the run ends or its bound passes on the held clock. This run does not end
    // and this thread moves the clock, so Stop needs a thread of its own.
    std::jthread stopping([&] { lifecycle.Stop(); });
    // The clock may move only once Stop is sleeping. Advanced earlier, the bound would be counted
    // from the later time and never be reached.
    EXPECT_TRUE(clock_.WaitForSleepers());
    // Stopped is reported already while Stop is still waiting for the run.
    EXPECT_EQ(lifecycle.Status(), Plain(DaemonStatus::kStopped));
    // Ends the wait exactly at its bound. Leaving the function joins `stopping`, so Stop has
    // returned before the caller goes on.
    clock_.Advance(kDaemonStopWait);
    return lifecycle;
  }

  // Registered with the fixture, so TearDown frees the run even when a test fails before opening
  // the gate.
  Gate release_ = NewGate();
};

TEST_F(HangingRunTest, StopReturnsAfterItsBoundAndTheLateRunChangesNothing) {
  DaemonLifecycle& lifecycle = StoppedPastItsBound();
  release_.Open();
  // Checking the status sooner could pass just because the late report had not arrived yet. With
  // one run the count comes down to 2: the lifecycle's share and the recorded request's.
  ASSERT_TRUE(EventuallyNoRunLeft(lifecycle, *runner_));
  EXPECT_EQ(lifecycle.Status(), Plain(DaemonStatus::kStopped)) << "the late report and error change nothing";
}

// The server ends within the stop bound: dropping the lifecycle after its Stop neither waits
// again nor joins a run that ignores its cancellation, and that run ends later without reaching
// the lifecycle that is gone (AddressSanitizer would see it).
TEST_F(HangingRunTest, DroppingTheStoppedLifecycleDoesNotWaitForTheRun) {
  // Weak, so that the test's own handle does not add to the use count checked at the end.
  std::weak_ptr<ApprovedRootConfirmer> confirmer = StoppedPastItsBound().confirmer();
  std::promise<void> dropped;
  std::jthread dropping([&] {
    lifecycle_.reset();
    dropped.set_value();
  });
  // A bound against hanging, not a timing: the run is still held back by the gate meanwhile.
  EXPECT_EQ(dropped.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Opened even if the expectation above failed, so a drop that does wait for the run can finish
  // and the join returns.
  release_.Open();
  dropping.join();
  // The run's own copy of its request (and with it the confirmer) goes when the run has ended.
  support::WaitUntil([&] { return confirmer.use_count() <= runner_->runs(); }, "the run to drop its confirmer");
  // With one run the count is 1, held by the request the runner recorded. The wait above also
  // accepts less, so the exact number is checked here.
  EXPECT_EQ(confirmer.use_count(), runner_->runs());
}

TEST_F(DaemonLifecycleTest, StopOfACooperatingDaemonNeedsNoWait) {
  runner_->Script(ReadyUntilCancelled());
  auto& lifecycle = MakeBound();
  ASSERT_EQ(Settled().status, DaemonStatus::kReady);
  lifecycle.Stop();  // the manual clock never advances: only the run's end can release it
  // The run ends with Ok, which by itself would read as invalid_configuration; after Stop it stays
  // stopped.
  EXPECT_EQ(lifecycle.Status(), Plain(DaemonStatus::kStopped));
}

TEST_F(DaemonLifecycleTest, WaitUntilSettledBounds) {
  // The run never registers, so the status cannot settle and each wait below returns for its own
  // reason: no time allowed, a cancelled context, or the timeout.
  runner_->Script(StartingUntilCancelled());
  auto& lifecycle = MakeBound();
  EXPECT_EQ(lifecycle.WaitUntilSettled(base::Context::Background(), std::chrono::nanoseconds(0)).status,
            DaemonStatus::kStarting);
  base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  // The clock stands still, so the cancelled context is what ends this eight-second wait.
  EXPECT_EQ(lifecycle.WaitUntilSettled(cancelled, std::chrono::seconds(8)).status, DaemonStatus::kStarting);

  DaemonRuntimeStatus after_timeout;
  std::jthread waiting([&] { after_timeout = lifecycle.WaitUntilSettled(base::Context::Background(), std::chrono::seconds(8)); });
  // The wait must have begun before the clock moves. Were the eight seconds added first, it would
  // end at sixteen and the join would hang.
  ASSERT_TRUE(clock_.WaitForSleepers());
  clock_.Advance(std::chrono::seconds(8));
  // The join also makes it sound to read `after_timeout`, which the other thread wrote.
  waiting.join();
  EXPECT_EQ(after_timeout.status, DaemonStatus::kStarting) << "only the retry tool abandons a start";
}

}  // namespace
}  // namespace mcpserver
