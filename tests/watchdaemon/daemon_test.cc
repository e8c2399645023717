// The daemon's life with scripted collaborators and a clock that moves only when the test moves
// it: the request checks, daemon.json, registration and its refusals, the heartbeat and what each
// of its answers does, the ways a run ends, notification modes, the worker seam and workspace
// mode's reports.
#include "watchdaemon/daemon.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "apiclient/errors.h"
#include "credentialstore/memory_backend.h"
#include "credentialstore/store.h"
#include "nativenotifier/client.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "support/stepping_clock.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "watchdaemon/daemon_state.h"
#include "watchdaemon/diagnostics.h"
#include "watchdaemon/errors.h"

namespace watchdaemon {
namespace {

using std::chrono::seconds;

constexpr char kApp[] = "https://app.morvane.test";
// The boot id that every run gets unless a test replaces boot_id_, so daemon.json, the loopback
// request and each registration can be compared with one known value.
const uuid::UUID kBoot = uuid::Parse("77777777-7777-4777-8777-777777777777").value();

// Waits, bounded, for a condition other threads make true.
class Signal {
 public:
  // Makes the change under the mutex that Await checks under, then wakes the waiters once the
  // mutex is free. State that a test awaits has to change through here, or a waiter could sleep
  // through the change.
  void Notify(const std::function<void()>& change) {
    {
      std::lock_guard lock(mu_);
      change();
    }
    cv_.notify_all();
  }
  // Returns whether the condition came true; false means 30 seconds of real time ran out, whatever
  // the held clock shows. The condition runs with the mutex held, so it must not call Notify or
  // Await on the same Signal.
  bool Await(const std::function<bool()>& done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(30), done);
  }
  std::mutex& mu() { return mu_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

class FakeRegistrations final : public RegistrationAPI {
 public:
  // Records the heartbeat and takes its scripted answer in one locked step, but calls the answer
  // after the mutex is free, so a script may cancel the run or block without stalling waiters. A
  // recorded heartbeat therefore means it was sent, not that the daemon has dealt with the answer
  // yet. An empty script answers Ok.
  base::Status HeartbeatDaemon(const base::Context& ctx, const uuid::UUID& boot_id, int port) override {
    std::function<base::Status(const base::Context&)> answer;
    signal.Notify([&] {
      heartbeats.push_back({boot_id, port});
      if (!heartbeat_answers.empty()) {
        answer = heartbeat_answers.front();
        heartbeat_answers.pop_front();
      }
    });
    return answer ? answer(ctx) : base::Ok();
  }
  // Without a scripted answer it echoes the boot id with an interval of 60 seconds, the one reply
  // shape the daemon takes: the refusal test shows that another id, 59 seconds or 61 seconds are
  // turned down.
  base::Result<apiclient::DaemonRegistration> RegisterDaemon(const base::Context&, const uuid::UUID& boot_id,
                                                             int port) override {
    std::optional<base::Result<apiclient::DaemonRegistration>> answer;
    signal.Notify([&] {
      registrations.push_back({boot_id, port});
      if (!register_answers.empty()) {
        answer = register_answers.front();
        register_answers.pop_front();
      }
    });
    if (answer) return *answer;
    return apiclient::DaemonRegistration{boot_id, seconds(60)};
  }
  base::Status UnregisterDaemon(const base::Context&, const uuid::UUID& boot_id) override {
    signal.Notify([&] { unregistered.push_back(boot_id); });
    return base::Ok();
  }

  Signal signal;
  std::vector<std::pair<uuid::UUID, int>> registrations;
  std::vector<std::pair<uuid::UUID, int>> heartbeats;
  std::vector<uuid::UUID> unregistered;
  std::deque<base::Result<apiclient::DaemonRegistration>> register_answers;
  std::deque<std::function<base::Status(const base::Context&)>> heartbeat_answers;
};

// What a fake server went through; it outlives the server, which the run destroys.
struct ServerRecord {
  // Ends serving without setting closed, so a test can tell a server that stopped by itself from
  // one that the run closed.
  void StopServing() {
    signal.Notify([&] { stop_serving = true; });
  }
  Signal signal;
  bool closed = false;
  bool stop_serving = false;
};

// Serves until closed, or until the test ends serving.
class FakeServer final : public LoopbackServer {
 public:
  FakeServer(int port, std::shared_ptr<ServerRecord> record) : port_(port), record_(std::move(record)) {}
  base::Status Close() override {
    record_->signal.Notify([&] { record_->closed = true; });
    return base::Ok();
  }
  int Port() const override { return port_; }
  // Blocks the calling thread until either flag is set, and at most for the 30 seconds that Await
  // allows. It returns Ok both ways, so the result does not say which of the two ended it.
  base::Status Serve() override {
    record_->signal.Await([&] { return record_->closed || record_->stop_serving; });
    return base::Ok();
  }

 private:
  int port_;
  std::shared_ptr<ServerRecord> record_;
};

class FakeLoopback final : public LoopbackFactory {
 public:
  // Keeps the request even when it refuses, but makes a new record only on success: after a
  // refusal, last still points at the server of an earlier run. The port is read at each call, so
  // a test can change it between runs.
  base::Result<std::unique_ptr<LoopbackServer>> Open(const LoopbackOpenRequest& request) override {
    requests.push_back(request);
    if (refusal) return *refusal;
    last = std::make_shared<ServerRecord>();
    return std::unique_ptr<LoopbackServer>(std::make_unique<FakeServer>(port, last));
  }
  int port = 40123;
  std::optional<base::Error> refusal;  // why the endpoint does not open, when it does not
  std::vector<LoopbackOpenRequest> requests;
  std::shared_ptr<ServerRecord> last;
};

class NoFeed final : public NotificationAPI {
 public:
  base::Status AckNotificationDelivery(const base::Context&, std::int64_t) override { return base::Ok(); }
  base::Result<apiclient::NotificationDeliveryPage> ListNotificationDelivery(const base::Context&, std::int64_t,
                                                                            int) override {
    return apiclient::NotificationDeliveryPage{};
  }
};

// A notifier that can be switched on and off, and may keep the legacy worker from running.
class FakeNotifier final : public Notifier, public NotificationConfigurator, public LegacyNotificationWorkerGate {
 public:
  base::Status Show(const base::Context&, const Notification&) override {
    if (show_failure) return *show_failure;
    return base::Ok();
  }
  // A failing call leaves enabled as it was and names kStart as the failed step, which the consent
  // test looks for in the error that the run returns.
  base::Status ConfigureNotifications(const base::Context&, bool on) override {
    if (fail) {
      return nativenotifier::WithConfigureStep(kErrNotificationUnavailable, nativenotifier::ConfigureStep::kStart);
    }
    enabled = on;
    return base::Ok();
  }
  bool NotificationsEnabled() override { return enabled; }
  std::optional<base::Error> NotificationsWentOff() override { return went_off; }
  bool LegacyNotificationWorkerDisabled() const override { return worker_disabled; }
  bool enabled = false;
  bool fail = false;
  bool worker_disabled = false;
  std::optional<base::Error> show_failure;  // every show fails so, when set
  std::optional<base::Error> went_off;
};

class PlainNotifier final : public Notifier {
 public:
  base::Status Show(const base::Context&, const Notification&) override { return base::Ok(); }
};

class FakeWorker final : public NotificationWorker {
 public:
  // Shows first and counts the run afterwards, so a test that has seen runs reach 1 knows the show
  // is over and its result is in shows. It then stays until its context ends and raises ended
  // last, which lets a test check that the daemon waited for the worker before Run returned.
  void Run(const base::Context& ctx, NotificationAPI&, Notifier& notifier, const std::string& app_origin,
           const base::Clock&) override {
    std::optional<base::Status> shown;
    if (show_one) shown = notifier.Show(ctx, Notification{"team_invite", 0, app_origin + "/notifications"});
    signal.Notify([&] {
      runs += 1;
      origin = app_origin;
      if (shown.has_value()) shows.push_back(*shown);
    });
    ctx.Wait();
    signal.Notify([&] { ended += 1; });
  }
  Signal signal;
  int runs = 0;
  int ended = 0;
  std::string origin;
  bool show_one = false;  // each run shows one notification first
  std::vector<base::Status> shows;
};

// Emits the scripted events, then returns `final_result` once its context ends, or at once when
// it ends by itself.
class FakeWatcher final : public WorkspaceWatcher {
 public:
  // Emits its events one after the other on the calling thread. The final result is returned and
  // not emitted, so whether it gets reported is the daemon's decision.
  WatchResult Watch(const base::Context& ctx, const WatchRequest& request, const WatchEmitter& emit) override {
    root = request.workspace_root;
    for (const WatchResult& event : events) emit(event);
    if (!ends_by_itself) ctx.Wait();
    return final_result;
  }
  std::string root;
  std::vector<WatchResult> events;
  WatchResult final_result;
  bool ends_by_itself = false;
};

WatchResult Result(std::string status) {
  WatchResult result;
  result.status = std::move(status);
  return result;
}

base::Error APIFailure(int status, std::string code) { return apiclient::MakeAPIError(status, std::move(code)); }

class DaemonTest : public ::testing::Test {
 protected:
  // Gives each test an enrolled device, since a run without a saved installation fails with
  // kErrAuthentication. The store is asked for its own device id, so the installation saved names
  // the device it is saved on.
  void SetUp() override {
    credentials_ = credentialstore::ForLocalProfile(credentialstore::LocalProfile::kDudorazed,
                                                    std::make_shared<credentialstore::MemoryBackend>())
                       .value();
    credentialstore::Installation installation;
    installation.device_id = credentials_->DeviceID(ctx_).value();
    installation.installation_id = uuid::Parse("66666666-6666-4666-8666-666666666666").value();
    installation.user_id = uuid::Parse("44444444-4444-4444-8444-444444444444").value();
    installation.credential = "ic_" + std::string(43, 'a');
    ASSERT_TRUE(credentials_->SaveInstallation(ctx_, installation).ok());
  }

  // Hands out the fixture's own fakes, so a test can script them before a run and inspect them
  // after it. The shared pointers are copied here: a test that replaces registrations_ must build
  // a new daemon for that to count. The boot id is read through this at each call, so a later
  // change of boot_id_ does reach a daemon already made.
  Config MakeConfig() {
    Config config;
    config.app_directory = app_;
    config.app_origin = kApp;
    config.credentials = credentials_;
    config.registrations = registrations_;
    config.loopback = loopback_;
    config.watcher = watcher_;
    config.notifications = std::make_shared<NoFeed>();
    config.notifier = notifier_;
    config.clock = &clock_;
    config.new_boot_id = [this] { return boot_id_; };
    config.notification_worker = worker_;
    return config;
  }
  Daemon Make() { return Daemon::New(MakeConfig()).value(); }

  static Request LoopbackOnly() {
    Request request;
    request.loopback_only = true;
    return request;
  }

  // Starts a run on its own thread; `Ready` waits until it registered.
  void Start(Request request, std::function<void(const Status&)> emit = nullptr) {
    // A promise can be fulfilled once, so every further run in a test needs a new ready_, and also
    // a new run_ctx_, because Stop has cancelled the old one.
    request.on_ready = [this](const Registration& r) { ready_.set_value(r); };
    // The daemon is built on the test's thread, from the fakes as they stand now, and moves into
    // the task with copies of the request and emit, so none of them depends on this frame. What
    // emit itself refers to must still outlive the run.
    run_ = std::async(std::launch::async, [this, request, emit, daemon = Make()] {
      return daemon.Run(run_ctx_, request, emit);
    });
  }
  // Blocks with no time limit and can be called once per promise, so it suits runs that are
  // expected to register; a run that fails earlier never fulfils the promise.
  Registration Ready() { return ready_.get_future().get(); }
  // Returns what Run returned after the cancel. It uses up run_, so a test calls either this or
  // run_.get() for a run, not both.
  base::Status Stop() {
    run_ctx_.Cancel();
    return run_.get();
  }
  // Lets the heartbeat loop reach its next tick.
  void Tick() {
    // The loop must already be asleep on the held clock before time moves. Advancing sooner would
    // let the loop start its 60 seconds from the later time, and the expected heartbeat would not
    // come.
    ASSERT_TRUE(clock_.WaitForSleepers());
    clock_.Advance(seconds(60));
  }
  // Waits for at least n heartbeats, counted since the current registrations_ was made, and
  // returns false if they do not come in time.
  bool HeartbeatsReach(std::size_t n) {
    return registrations_->signal.Await([&] { return registrations_->heartbeats.size() >= n; });
  }
  std::string DaemonFile() const { return support::ReadFile(app_ + "/daemon.json"); }

  base::Context ctx_ = base::Context::Background();
  base::Context run_ctx_ = base::Context::Background().WithCancel();
  support::TempDir dir_;
  // Built from dir_, so dir_ has to stay declared above it.
  std::string app_ = dir_.Join("app");
  support::HeldClock clock_;
  base::Result<uuid::UUID> boot_id_ = kBoot;
  std::shared_ptr<credentialstore::Store> credentials_;
  std::shared_ptr<FakeRegistrations> registrations_ = std::make_shared<FakeRegistrations>();
  std::shared_ptr<FakeLoopback> loopback_ = std::make_shared<FakeLoopback>();
  std::shared_ptr<FakeWatcher> watcher_ = std::make_shared<FakeWatcher>();
  std::shared_ptr<FakeNotifier> notifier_ = std::make_shared<FakeNotifier>();
  std::shared_ptr<FakeWorker> worker_ = std::make_shared<FakeWorker>();
  std::promise<Registration> ready_;
  // Declared last so that it is destroyed first: the destructor of a future from std::async waits
  // for its task, which still uses the members above.
  std::future<base::Status> run_;
};

// Each request breaks one rule of the request check, and none may get as far as creating the app
// directory.
TEST_F(DaemonTest, ABadRequestTouchesNothing) {
  std::vector<std::pair<const char*, Request>> cases;
  Request r = LoopbackOnly();
  r.workspace_root = "/work";
  cases.emplace_back("loopback-only with a workspace", r);
  cases.emplace_back("workspace mode without one", Request{});
  r = LoopbackOnly();
  r.allow_unbound = true;
  cases.emplace_back("allow unbound without a confirmer", r);
  r = LoopbackOnly();
  r.foreground = true;
  cases.emplace_back("loopback-only in the foreground", r);
  r = Request{};
  r.workspace_root = "/work";
  r.notification_mode = "enable";
  cases.emplace_back("enable without the foreground", r);
  // Builds on the request before it, which already has a workspace: with the foreground added, the
  // mode word is the one thing left to refuse.
  r.foreground = true;
  r.notification_mode = "toggle";
  cases.emplace_back("an unknown mode", r);
  for (const auto& [what, request] : cases) {
    EXPECT_TRUE(Make().Run(ctx_, request, nullptr).error().Is(kErrInvalidConfiguration)) << what;
  }
  EXPECT_FALSE(support::Exists(app_));
}

// Unlike the requests above, this one is refused with the same error but must leave the lock free:
// taking it again here fails if the ended run still holds it.
TEST_F(DaemonTest, AForegroundRunWithoutConfirmerReleasesTheLock) {
  Request request;
  request.workspace_root = dir_.path();
  request.foreground = true;
  EXPECT_TRUE(Make().Run(ctx_, request, nullptr).error().Is(kErrInvalidConfiguration));
  EXPECT_TRUE(DaemonLock::Acquire(app_).ok());
  EXPECT_TRUE(registrations_->registrations.empty());
}

TEST_F(DaemonTest, ARunRecordsItselfRegistersAndHeartbeatsEverySixtySeconds) {
  Start(LoopbackOnly());
  const Registration ready = Ready();
  EXPECT_EQ(ready.boot_id, kBoot);
  EXPECT_EQ(ready.port, 40123);
  // Compares the whole file, so field order, spacing and the final newline are all part of the
  // check. The held clock has not moved since the run started, which is why its current time is
  // also started_at.
  EXPECT_EQ(DaemonFile(), R"({"schema_version":"morvane.daemon/v1","boot_id":"77777777-7777-4777-8777-777777777777",)"
                          R"("port":40123,"process_id":)" +
                              std::to_string(platform::CurrentProcessId()) + R"(,"started_at":")" +
                              timestamp::Timestamp::FromSystem(clock_.Now()).Format() + "\"}\n");
  ASSERT_EQ(loopback_->requests.size(), 1u);
  EXPECT_EQ(loopback_->requests[0].boot_id, kBoot);
  EXPECT_EQ(registrations_->registrations, (std::vector<std::pair<uuid::UUID, int>>{{kBoot, 40123}}));

  ASSERT_TRUE(clock_.WaitForSleepers());
  // Goes to one second short of the interval and then over it: nothing is sent at 59 seconds, the
  // first heartbeat comes at 60, and the Tick below brings the second at 120.
  clock_.Advance(seconds(59));
  EXPECT_TRUE(registrations_->heartbeats.empty());
  clock_.Advance(seconds(1));
  ASSERT_TRUE(HeartbeatsReach(1));
  Tick();
  ASSERT_TRUE(HeartbeatsReach(2));
  EXPECT_EQ(registrations_->heartbeats[1], std::make_pair(kBoot, 40123));

  EXPECT_TRUE(Stop().ok());
  EXPECT_TRUE(loopback_->last->closed);
  EXPECT_EQ(registrations_->unregistered, std::vector<uuid::UUID>{kBoot});
  EXPECT_TRUE(DaemonLock::Acquire(app_).ok());
  // daemon.json stays behind after a clean stop, although the lock is free again and the
  // registration is withdrawn. The presence of the file therefore does not mean that a daemon is
  // running.
  EXPECT_NE(DaemonFile(), "");
}

TEST_F(DaemonTest, ARegistrationThatDoesNotEchoTheRunIsRefused) {
  const base::Result<apiclient::DaemonRegistration> answers[] = {
      apiclient::DaemonRegistration{uuid::Parse("77777777-7777-4777-8777-777777777778").value(), seconds(60)},
      apiclient::DaemonRegistration{kBoot, seconds(59)},
      apiclient::DaemonRegistration{kBoot, seconds(61)},
      APIFailure(401, "unauthenticated"),
  };
  // A boot id that differs in its last digit, an interval one second off either way and a plain
  // refusal all come out as the same error. By then the endpoint is open, so each run has to close
  // it again.
  for (const auto& answer : answers) {
    registrations_->register_answers = {answer};
    EXPECT_TRUE(Make().Run(ctx_, LoopbackOnly(), nullptr).error().Is(kErrRegistrationUnavailable));
    EXPECT_TRUE(loopback_->last->closed);
  }
  // None of these registrations was accepted, so there is nothing to withdraw.
  EXPECT_TRUE(registrations_->unregistered.empty());
}

TEST_F(DaemonTest, EachHeartbeatAnswerHasItsOutcome) {
  using Answer = std::function<base::Status(const base::Context&)>;
  const Answer ok = [](const base::Context&) { return base::Ok(); };
  const Answer lost = [](const base::Context&) { return APIFailure(404, "not_found"); };
  const Answer changed = [](const base::Context&) { return APIFailure(409, "registration_changed"); };
  const Answer refused = [](const base::Context&) { return APIFailure(401, "unauthenticated"); };
  const Answer blip = [](const base::Context&) { return base::Error(apiclient::kRequestFailed); };
  const Answer busy = [](const base::Context&) { return APIFailure(503, "unavailable"); };
  struct Case {
    const char* name;
    // One entry for each heartbeat the case expects before its outcome is settled, so its length
    // doubles as the count to wait for.
    std::deque<Answer> answers;
    // Counts the registration at the start of the run too: 2 means that the run registered once
    // more after the heartbeat, 1 that it did not.
    std::size_t registrations;  // after the heartbeat
    bool ends_run;
  };
  const Case cases[] = {
      {"not_found registers again", {lost}, 2, false},
      {"registration_changed registers again", {changed}, 2, false},
      {"another code ends the run", {refused}, 1, true},
      {"one transport blip is sent again", {blip, ok}, 1, false},
      {"one busy answer is sent again", {busy, ok}, 1, false},
      {"two blips end the run", {blip, blip}, 1, true},
  };
  for (const Case& c : cases) {
    // A fresh fake for each case, so the counts below start from zero. Start builds a new daemon
    // from it.
    registrations_ = std::make_shared<FakeRegistrations>();
    registrations_->heartbeat_answers = c.answers;
    ready_ = {};
    run_ctx_ = base::Context::Background().WithCancel();
    Start(LoopbackOnly());
    Ready();
    Tick();
    if (c.answers.size() > 1) {
      // The second try waits for the retry pause.
      ASSERT_TRUE(HeartbeatsReach(1));
      // The pause before the retry also sleeps on the held clock, so it has to be waited for and
      // then stepped over. For {blip, ok}, the tick sends the first heartbeat, this step sends the
      // second, and the tick further down brings the third, which the empty script answers with
      // Ok.
      ASSERT_TRUE(clock_.WaitForSleepers());
      clock_.Advance(kHeartbeatRetryDelay);
    }
    ASSERT_TRUE(HeartbeatsReach(c.answers.size())) << c.name;
    if (c.ends_run) {
      // Takes the result without cancelling, since the run has to end because of the answer alone.
      base::Status ended = run_.get();
      EXPECT_TRUE(ended.error().Is(kErrRegistrationUnavailable)) << c.name;
    } else {
      // The run goes on: the next tick is heartbeated again.
      Tick();
      ASSERT_TRUE(HeartbeatsReach(c.answers.size() + 1)) << c.name;
      EXPECT_OK(Stop()) << c.name;
    }
    // The run is over by now, so its thread no longer touches these lists. The loop below checks
    // that registering again keeps the boot id and the port of the run.
    EXPECT_EQ(registrations_->registrations.size(), c.registrations) << c.name;
    for (const auto& registration : registrations_->registrations) {
      EXPECT_EQ(registration, std::make_pair(kBoot, 40123)) << c.name;
    }
    // Exactly one withdrawal in every case, whether the run was stopped or ended by itself, and
    // also when it had registered twice.
    EXPECT_EQ(registrations_->unregistered, std::vector<uuid::UUID>{kBoot}) << c.name;
  }
}

TEST_F(DaemonTest, AStopWhileAHeartbeatIsOutIsAStop) {
  // Cancels the run from inside its own heartbeat and then fails as an interrupted request would.
  // The same failure without a cancel counts as a blip and is sent again; here the run has to
  // notice the cancel and end with Ok.
  registrations_->heartbeat_answers = {[this](const base::Context& ctx) {
    run_ctx_.Cancel();
    return ctx.Done() ? base::Error(apiclient::kRequestFailed) : base::Ok();
  }};
  Start(LoopbackOnly());
  Ready();
  Tick();
  EXPECT_TRUE(run_.get().ok());
  EXPECT_EQ(registrations_->unregistered, std::vector<uuid::UUID>{kBoot});
}

TEST_F(DaemonTest, ServingThatStopsByItselfEndsTheRun) {
  Start(LoopbackOnly());
  Ready();
  // Serve returns Ok here, yet the run has to fail, because nobody asked it to stop. The
  // registration is still withdrawn.
  loopback_->last->StopServing();
  EXPECT_TRUE(run_.get().error().Is(kErrLoopbackUnavailable));
  EXPECT_EQ(registrations_->unregistered, std::vector<uuid::UUID>{kBoot});
}

TEST_F(DaemonTest, BadRunValuesFailBeforeAnythingIsRegistered) {
  // A nil boot id is caught when the state is validated, before daemon.json is written, so the
  // file still reads as empty. The diagnostic names that validation, not the write that the error
  // itself stands for.
  boot_id_ = uuid::UUID();
  base::Status nil_boot = Make().Run(ctx_, LoopbackOnly(), nullptr);
  EXPECT_TRUE(nil_boot.error().Is(kErrDaemonStateWrite));
  EXPECT_EQ(DiagnoseFailure(nil_boot.error()), FailureDiagnostic("daemon_state_validate", "invalid_data"));
  EXPECT_EQ(DaemonFile(), "");

  boot_id_ = kBoot;
  // The endpoint opens and then reports a port that the daemon does not accept, so the run has to
  // close a server it already holds.
  loopback_->port = 80;
  EXPECT_TRUE(Make().Run(ctx_, LoopbackOnly(), nullptr).error().Is(kErrLoopbackUnavailable));
  EXPECT_TRUE(loopback_->last->closed);

  // The endpoint's own cause stays behind the daemon's error.
  loopback_->port = 40123;
  // The run's error must match both the daemon's own kErrLoopbackUnavailable and the platform's
  // kExhausted, and keep the text of the cause. The diagnostic still says "unknown", so the cause
  // does not leak into the reported reason.
  loopback_->refusal = base::Error::Tagged(platform::kExhausted, "the descriptor limit 40 leaves room for 0 connections");
  base::Status refused = Make().Run(ctx_, LoopbackOnly(), nullptr);
  EXPECT_TRUE(refused.error().Is(kErrLoopbackUnavailable));
  EXPECT_TRUE(refused.error().Is(platform::kExhausted));
  EXPECT_NE(refused.error().message().find("descriptor limit 40"), std::string::npos) << refused.error().message();
  EXPECT_EQ(DiagnoseFailure(refused.error()), FailureDiagnostic("loopback_bind", "unknown"));
  // Lifted so that the next run has nothing but the missing installation to fail on.
  loopback_->refusal.reset();

  ASSERT_TRUE(credentials_->DeleteInstallation(ctx_).ok());
  EXPECT_TRUE(Make().Run(ctx_, LoopbackOnly(), nullptr).error().Is(kErrAuthentication));
  // Covers all the runs above: none of them reached the service.
  EXPECT_TRUE(registrations_->registrations.empty());
}

TEST_F(DaemonTest, NotificationModes) {
  Request disable;
  disable.workspace_root = dir_.path();
  disable.foreground = true;
  disable.root_confirmer = std::make_shared<BackgroundRootConfirmer>(notifier_, kApp);
  disable.notification_mode = "disable";
  notifier_->enabled = true;
  // Disable is a whole run in itself: with no cancel it switches notifications off, closes the
  // endpoint and returns Ok without ever registering.
  EXPECT_TRUE(Make().Run(ctx_, disable, nullptr).ok());
  EXPECT_FALSE(notifier_->enabled);
  EXPECT_TRUE(loopback_->last->closed);
  EXPECT_TRUE(registrations_->registrations.empty());

  notifier_->fail = true;
  Request enable = disable;
  enable.notification_mode = "enable";
  EXPECT_TRUE(Make().Run(ctx_, enable, nullptr).error().Is(kErrNotificationUnavailable));

  Config plain = MakeConfig();
  // This notifier can show but does not implement NotificationConfigurator, so there is nothing to
  // switch on, and enable fails with the same error as a configurator that refuses.
  plain.notifier = std::make_shared<PlainNotifier>();
  EXPECT_TRUE(Daemon::New(plain)->Run(ctx_, enable, nullptr).error().Is(kErrNotificationUnavailable));
  EXPECT_TRUE(registrations_->registrations.empty());
}

// The person's answer to the consent question: a yes that cannot be carried out ends the run
// before it registers, with the notifier's account of the step that failed; an interrupt that
// ends the question ends the run before it registers, as a stop.
TEST_F(DaemonTest, AYesThatCannotBeCarriedOutEndsTheRunAndAnInterruptIsAStop) {
  Request request;
  request.workspace_root = dir_.path();
  request.foreground = true;
  request.root_confirmer = std::make_shared<BackgroundRootConfirmer>(notifier_, kApp);
  // The yes makes the run switch notifications on, which the failing notifier refuses. The run's
  // error must still carry the kStart step, so the caller can say what went wrong.
  request.confirm_notifications = [] { return true; };
  notifier_->fail = true;
  base::Status refused = Make().Run(ctx_, request, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(kErrNotificationUnavailable));
  EXPECT_EQ(nativenotifier::FailedConfigureStep(refused.error()), nativenotifier::ConfigureStep::kStart);
  EXPECT_TRUE(registrations_->registrations.empty());
  EXPECT_TRUE(loopback_->last->closed);
  EXPECT_TRUE(DaemonLock::Acquire(app_).ok());

  registrations_ = std::make_shared<FakeRegistrations>();
  run_ctx_ = base::Context::Background().WithCancel();
  request.confirm_notifications = [this] {
    // A plain no lets a run go on, as the workspace worker test shows, so it is the cancelled
    // context and not the false below that has to end this one.
    run_ctx_.Cancel();  // Ctrl-C while the question waits
    return false;
  };
  EXPECT_OK(Make().Run(run_ctx_, request, nullptr));
  EXPECT_TRUE(registrations_->registrations.empty());
  // A run stopped before registering must not withdraw anything either.
  EXPECT_TRUE(registrations_->unregistered.empty());
  EXPECT_TRUE(loopback_->last->closed);
  EXPECT_TRUE(DaemonLock::Acquire(app_).ok());
}

TEST_F(DaemonTest, TheNotificationWorkerRunsWhileTheDaemonDoes) {
  Config config = MakeConfig();
  config.loopback_notification_worker_enabled = true;
  Daemon daemon = Daemon::New(config).value();
  Request request = LoopbackOnly();
  request.on_ready = [this](const Registration& r) { ready_.set_value(r); };
  // Both runs use this one daemon, and the task refers to daemon and request by reference, so they
  // have to stay alive until Stop has returned.
  run_ = std::async(std::launch::async, [&] { return daemon.Run(run_ctx_, request, nullptr); });
  Ready();
  ASSERT_TRUE(worker_->signal.Await([&] { return worker_->runs == 1; }));
  EXPECT_EQ(worker_->origin, kApp);
  EXPECT_TRUE(Stop().ok());
  // Checked straight after Stop with no waiting: Run must not return before the worker has ended.
  EXPECT_EQ(worker_->ended, 1);

  // Without the flag, or when the notifier says the legacy worker is off, it does not run.
  notifier_->worker_disabled = true;
  ready_ = {};
  run_ctx_ = base::Context::Background().WithCancel();
  run_ = std::async(std::launch::async, [&] { return daemon.Run(run_ctx_, request, nullptr); });
  Ready();
  EXPECT_TRUE(Stop().ok());
  // The count is still the one from the first run. The flag in the config is still on, so it is
  // the notifier's answer that kept the worker from running.
  EXPECT_EQ(worker_->runs, 1);
}

// In workspace mode the worker runs whatever the person answered (notifications switched on
// meanwhile elsewhere are delivered by this run too), unless the notifier keeps it off.
TEST_F(DaemonTest, InWorkspaceModeTheNotificationWorkerAlwaysRuns) {
  struct Case {
    const char* name;
    bool enabled_before;
    bool answer;
    bool worker_disabled;
    bool runs;
  };
  const Case cases[] = {
      {"off, and the person says no", false, false, false, true},
      {"off, and the person says yes", false, true, false, true},
      {"on already", true, false, false, true},
      {"a notifier that keeps the worker off", true, false, true, false},
  };
  for (const Case& c : cases) {
    notifier_->enabled = c.enabled_before;
    notifier_->worker_disabled = c.worker_disabled;
    // The worker fake is shared by all the cases, so its count has to start again for each of
    // them.
    worker_->runs = 0;
    Request request;
    request.workspace_root = dir_.path();
    request.foreground = true;
    request.root_confirmer = std::make_shared<BackgroundRootConfirmer>(notifier_, kApp);
    request.confirm_notifications = [answer = c.answer] { return answer; };
    ready_ = {};
    run_ctx_ = base::Context::Background().WithCancel();
    Start(request);
    Ready();
    if (c.runs) {
      // Waits for the worker before stopping, since Ready does not promise that its thread has
      // started yet. The case without a worker has nothing to wait for and relies on the count
      // after Stop.
      EXPECT_TRUE(worker_->signal.Await([&] { return worker_->runs == 1; })) << c.name;
    }
    EXPECT_TRUE(Stop().ok()) << c.name;
    EXPECT_EQ(worker_->runs, c.runs ? 1 : 0) << c.name;
  }
}

// What the person at the terminal is told of notifications: that they went off, and why, before
// the question asks about them again; and a notification the worker could not show while they
// are on. While they are off a refused show is what off means, and nothing is told.
TEST_F(DaemonTest, ThePersonIsToldWhenNotificationsWentOffOrCannotBeShown) {
  const base::Error replaced =
      nativenotifier::WithConfigureStep(kErrNotificationUnavailable, nativenotifier::ConfigureStep::kNotifierDigest);
  const base::Error entry_gone =
      base::Error::Annotate(kErrNotificationUnavailable, std::make_shared<NotShown>("identity_unavailable"));
  struct Case {
    const char* name;
    bool enabled;
    std::optional<base::Error> went_off;
    // In the order told: that notifications went off has to come before the question. In the
    // second case they are on already, so no question is asked.
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {"the notifier they were on with was replaced", false, replaced,
       {"went off: kNotifierDigest", "asked"}},
      {"on, and the desktop entry gone", true, std::nullopt, {"not shown: identity_unavailable"}},
      {"never switched on", false, std::nullopt, {"asked"}},
  };
  worker_->show_one = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notifier_->enabled = c.enabled;
    notifier_->went_off = c.went_off;
    // The show fails in every case, also where notifications are off, so the first and third cases
    // prove that such a failure is kept from the person.
    notifier_->show_failure = entry_gone;
    worker_->runs = 0;
    worker_->shows.clear();
    std::vector<std::string> told;
    // Guards told, because the question and the report of a failed show may come from different
    // threads.
    std::mutex mu;
    auto tell = [&](std::string line) {
      std::lock_guard lock(mu);
      told.push_back(std::move(line));
    };
    Request request;
    request.workspace_root = dir_.path();
    request.foreground = true;
    request.root_confirmer = std::make_shared<BackgroundRootConfirmer>(notifier_, kApp);
    request.confirm_notifications = [&] {
      tell("asked");
      return false;
    };
    request.notifications_went_off = [&](const base::Error& cause) {
      EXPECT_EQ(nativenotifier::FailedConfigureStep(cause), nativenotifier::ConfigureStep::kNotifierDigest);
      tell("went off: kNotifierDigest");
    };
    request.notification_not_shown = [&](const base::Error& cause) {
      const auto* not_shown = cause.As<NotShown>();
      tell("not shown: " + (not_shown != nullptr ? not_shown->code : std::string("?")));
    };
    ready_ = {};
    run_ctx_ = base::Context::Background().WithCancel();
    Start(request);
    Ready();
    // The worker raises runs after its show has returned, so the show is over before the run is
    // stopped.
    ASSERT_TRUE(worker_->signal.Await([&] { return worker_->runs == 1; }));
    EXPECT_TRUE(Stop().ok());
    ASSERT_EQ(worker_->shows.size(), 1u);
    // The worker gets the failure back whether or not the person was told of it.
    EXPECT_FALSE(worker_->shows[0].ok());
    EXPECT_EQ(told, c.told);
  }
}

TEST_F(DaemonTest, WorkspaceModeReportsEveryEventOrElseTheFinalResultOnce) {
  Request request;
  request.workspace_root = dir_.path();
  request.root_confirmer = std::make_shared<BackgroundRootConfirmer>(notifier_, kApp);
  std::vector<Status> reports;
  Signal reported;
  auto emit = [&](const Status& s) { reported.Notify([&] { reports.push_back(s); }); };

  // With no events, the result that the watch returns is the one thing there is to report, so
  // exactly one report is expected.
  watcher_->final_result = Result("stopped");
  Start(request, emit);
  Ready();
  EXPECT_TRUE(Stop().ok());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(watcher_->root, dir_.path());
  EXPECT_EQ(reports[0].watch.status, "stopped");
  // No baseline here: nothing is proved locally.
  EXPECT_EQ(reports[0].preconditions,
            (UploadPreconditions{GateState::kBlocked, GateState::kBlocked, GateState::kUnknown, GateState::kUnknown}));

  reports.clear();
  // The final result is still "stopped" from above, but since these two events were reported, it
  // must not follow as a third.
  watcher_->events = {Result("watching"), Result("lease_lost")};
  ready_ = {};
  run_ctx_ = base::Context::Background().WithCancel();
  Start(request, emit);
  Ready();
  // Both events have to be in before the stop. A third report would show up in the count taken
  // after it.
  ASSERT_TRUE(reported.Await([&] { return reports.size() == 2; }));
  EXPECT_TRUE(Stop().ok());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].watch.status, "lease_lost");
  EXPECT_EQ(reports[1].preconditions,
            (UploadPreconditions{GateState::kReady, GateState::kReady, GateState::kBlocked, GateState::kReady}));
}

// The folder is what a workspace-mode run is for: a watch that ends by itself ends the run, which
// unregisters, after the final result was reported once.
TEST_F(DaemonTest, AWatchThatEndsByItselfEndsTheRun) {
  Request request;
  request.workspace_root = dir_.path();
  request.root_confirmer = std::make_shared<BackgroundRootConfirmer>(notifier_, kApp);
  std::vector<std::string> reported;
  // Needs no lock: Run is called on this thread below, and the list is read after it has returned.
  auto emit = [&](const Status& s) { reported.push_back(s.watch.status); };
  struct Case {
    std::vector<WatchResult> events;
    std::vector<std::string> reported;
  };
  // Without events the final result is reported once. In the second case the last event says the
  // same as the final result, and the list must hold two entries, not three.
  const Case cases[] = {
      {{}, {"pull_required"}},
      {{Result("watching"), Result("pull_required")}, {"watching", "pull_required"}},
  };
  for (const Case& c : cases) {
    reported.clear();
    registrations_ = std::make_shared<FakeRegistrations>();
    watcher_->events = c.events;
    watcher_->final_result = Result("pull_required");
    watcher_->ends_by_itself = true;
    // Nothing cancels this context, so Run returns because the watch did.
    base::Status ended = Make().Run(ctx_, request, emit);
    ASSERT_FALSE(ended.ok());
    EXPECT_TRUE(ended.error().Is(kErrWatchEnded));
    EXPECT_EQ(reported, c.reported);
    EXPECT_EQ(registrations_->unregistered, std::vector<uuid::UUID>{kBoot});
    EXPECT_TRUE(loopback_->last->closed);
  }
}

TEST(ObserveUploadPreconditions, TheWatchStatusOverridesWhatWasProvedLocally) {
  using G = GateState;
  struct Case {
    const char* status;
    LocalProof proof;
    UploadPreconditions want;
  };
  // The first two gates follow the two proofs unless the status settles them: "watching" makes
  // them ready with nothing proved, while "pull_required" with {true, false} gives ready and
  // blocked. The last two come from the status alone, and "stopped" and the empty status leave
  // both unknown.
  const Case cases[] = {
      {"watching", {}, {G::kReady, G::kReady, G::kReady, G::kReady}},
      {"published", {}, {G::kReady, G::kReady, G::kReady, G::kReady}},
      {"notify_only", {}, {G::kReady, G::kReady, G::kBlocked, G::kReady}},
      {"pull_required", {true, false}, {G::kReady, G::kBlocked, G::kUnknown, G::kBlocked}},
      {"baseline_stale", {false, true}, {G::kBlocked, G::kReady, G::kUnknown, G::kBlocked}},
      {"local_state_invalid", {}, {G::kBlocked, G::kBlocked, G::kUnknown, G::kBlocked}},
      {"stopped", {true, true}, {G::kReady, G::kReady, G::kUnknown, G::kUnknown}},
      {"", {}, {G::kBlocked, G::kBlocked, G::kUnknown, G::kUnknown}},
  };
  for (const Case& c : cases) EXPECT_EQ(ObserveUploadPreconditions(c.proof, Result(c.status)), c.want) << c.status;
}

}  // namespace
}  // namespace watchdaemon
