// A daemon run that shows the service's notification feed on the desktop: the runner's daemon
// against the fake service over TLS, the real notifier program started by the real client, and
// a notification service on a private session bus. A feed item ends up as one notification on
// the bus and is acknowledged to the service.
#include <gtest/gtest.h>

#include <future>

#include "credentialstore/memory_backend.h"
#include "daemonruntime/runtime.h"
#include "fakeservice/fake_service.h"
#include "support/temp_dir.h"
#include "support/stepping_clock.h"
#include "nativenotifier/content.h"
#include "nativenotifier/notifier_fixture.h"
#include "notifierprogram/notification_bus.h"
#include "platform/fs.h"
#include "support/status.h"
#include "support/wait.h"
#include "taskbinding/store.h"
#include "watchdaemon/system_notifier.h"

namespace daemonruntime {
namespace {

using std::chrono::seconds;

constexpr char kFeedServer[] = "https://api.morvane.test";
constexpr char kFeedTeam[] = "0b9e6f5c-3d2a-4c1b-8e7f-6a5d4c3b2a19";
constexpr char kFeedTask[] = "t_AAAAAAAAAAAAAAAA";

class NotificationRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeservice::Options options;
    options.tls = true;
    options.tls_dir = dir_.Join("tls");
    options.tls_names = {"api.morvane.test"};
    options.public_origin = kFeedServer;
    fake_ = std::make_unique<fakeservice::FakeService>(options);
    ASSERT_TRUE(fake_->Start());
    fake_->SetTime(clock_.Now());
    installation_ = fake_->AddInstallation();
    credentials_ = credentialstore::ForLocalProfile(credentialstore::LocalProfile::kDudorazed,
                                                    std::make_shared<credentialstore::MemoryBackend>())
                       .value();
    credentialstore::Installation stored;
    stored.device_id = credentials_->DeviceID(ctx_).value();
    stored.installation_id = uuid::Parse(installation_.installation_id).value();
    stored.user_id = uuid::Parse(installation_.user_id).value();
    stored.credential = installation_.credential;
    ASSERT_OK(credentials_->SaveInstallation(ctx_, stored));

    // A task this device was bound to: the worker runs only for a daemon with one.
    support::MakeDir(dir_.Join("work"));
    auto store = taskbinding::NewStore(notifier_.app_directory, clock_);
    ASSERT_OK(store);
    taskbinding::Key key{kFeedServer, uuid::Parse(kFeedTeam).value(), kFeedTask, stored.user_id,
                         stored.installation_id};
    ASSERT_OK(store->ConfirmInitial(ctx_, key, dir_.Join("work")));
  }
  void TearDown() override {
    if (run_.valid()) {
      run_ctx_.Cancel();
      EXPECT_OK(run_.get());
    }
    fake_->Stop();
  }

  std::shared_ptr<watchdaemon::SystemNotifier> Notifier(const std::string& bus_address) {
    auto client = nativenotifier::NewWindowsClient(notifier_.Config(), nativenotifier::testing::NotifierFixture::Timeouts(),
                                                   notifier_.Env(bus_address));
    EXPECT_TRUE(client.ok());
    return watchdaemon::NewNativeProofNotifier(notifierprogram::testing::BuildAppOrigin(),
                                               watchdaemon::NativeNotifierClient(std::move(client).value()));
  }

  void Start(std::shared_ptr<watchdaemon::Notifier> notifier) {
    Config config;
    config.host = credentialstore::Host::kDudorazed;
    config.server_origin = kFeedServer;
    config.app_origin = notifierprogram::testing::BuildAppOrigin();
    config.current_key_id = std::string(fakeservice::kTestLaunchKeyID);
    config.current_public_key_base64 = std::string(fakeservice::kTestLaunchPublicKey);
    config.credentials = credentials_;
    config.http_client = apiclient::HTTPClient{
        apiclient::TestTransport({fake_->ca_path(), {{"api.morvane.test", 443, "127.0.0.1", fake_->port()}}}),
        seconds(10)};
    config.app_directory = notifier_.app_directory;
    config.clock = &clock_;
    config.notifier = std::move(notifier);
    std::promise<void> ready;
    watchdaemon::Request request;
    request.loopback_only = true;
    request.on_ready = [&](const watchdaemon::Registration&) { ready.set_value(); };
    Runner runner = New(std::move(config)).value();
    run_ = std::async(std::launch::async, [this, runner, request] { return runner.Run(run_ctx_, request, nullptr); });
    ready.get_future().wait();
  }

  base::Context ctx_ = base::Context::Background();
  base::Context run_ctx_ = base::Context::Background().WithCancel();
  support::TempDir dir_;
  notifierprogram::testing::RealNotifier notifier_{dir_.path()};
  support::HeldClock clock_;
  std::unique_ptr<fakeservice::FakeService> fake_;
  fakeservice::Installation installation_;
  std::shared_ptr<credentialstore::Store> credentials_;
  std::future<base::Status> run_;
};

TEST_F(NotificationRunTest, AFeedItemIsShownOnTheDesktopAndAcknowledged) {
  notifierprogram::testing::NotificationBus bus(dir_.path());
  if (!bus.available()) GTEST_SKIP() << "no private session bus with python3-dbusmock here";
  std::shared_ptr<watchdaemon::SystemNotifier> notifier = Notifier(bus.address());
  // Turned on while an earlier daemon ran (the laid-out daemon.json); the run then finds it on.
  ASSERT_OK(notifier->ConfigureNotifications(ctx_, true));
  const std::int64_t seq = fake_->AddNotification(
      installation_.user_id, {{"team_id", kFeedTeam}, {"kind", "task_assignment"}, {"task_public_id", kFeedTask},
                              {"task_title", "Ship"}, {"artifact_slug", nullptr}, {"team_invite_public_id", nullptr},
                              {"actor", nullptr}, {"payload", nullptr}, {"read_at", nullptr}});
  Start(notifier);
  ASSERT_TRUE(support::WaitUntil([&] { return fake_->AcknowledgedSeq(installation_.user_id) == seq; },
                                 "the acknowledgement of the shown item"));
  const std::string log = bus.Log();
  auto text = nativenotifier::LocalContent(nativenotifier::kTemplateTaskAssignment, std::nullopt).value();
  EXPECT_NE(log.find(text.body), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("/tasks/") + kFeedTask), std::string::npos) << log;
}

// The desktop's notification service is away while an item arrives, for longer than a few
// passes: nothing is acknowledged while it cannot be shown, and once the service is back the
// item is shown and only then acknowledged.
TEST_F(NotificationRunTest, AnItemIsAcknowledgedOnlyOnceTheReturningServiceShowsIt) {
  notifierprogram::testing::NotificationBus bus(dir_.path());
  if (!bus.available()) GTEST_SKIP() << "no private session bus with python3-dbusmock here";
  std::shared_ptr<watchdaemon::SystemNotifier> notifier = Notifier(bus.address());
  ASSERT_OK(notifier->ConfigureNotifications(ctx_, true));
  ASSERT_TRUE(bus.StopService());
  const std::int64_t seq = fake_->AddNotification(
      installation_.user_id, {{"team_id", kFeedTeam}, {"kind", "mention_user"}, {"task_public_id", kFeedTask},
                              {"task_title", "Ship"}, {"artifact_slug", nullptr}, {"team_invite_public_id", nullptr},
                              {"actor", nullptr}, {"payload", nullptr}, {"read_at", nullptr}});
  Start(notifier);
  // The heartbeat waits its minute throughout; the worker waits after each of three failed
  // passes, each time longer.
  for (seconds pause : {seconds(6), seconds(12)}) {
    ASSERT_TRUE(clock_.WaitForSleepers(2));
    EXPECT_EQ(fake_->AcknowledgedSeq(installation_.user_id), 0);
    clock_.Advance(pause);
  }
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  EXPECT_EQ(fake_->AcknowledgedSeq(installation_.user_id), 0);

  ASSERT_TRUE(bus.StartService());
  clock_.Advance(seconds(24));
  ASSERT_TRUE(support::WaitUntil([&] { return fake_->AcknowledgedSeq(installation_.user_id) == seq; },
                                 "the acknowledgement of the shown item"));
  auto text = nativenotifier::LocalContent(nativenotifier::kTemplateMention, std::nullopt).value();
  EXPECT_NE(bus.Log().find(text.body), std::string::npos) << bus.Log();
}

}  // namespace
}  // namespace daemonruntime
