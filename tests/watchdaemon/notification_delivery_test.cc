// The daemon's notification delivery: what each feed item is shown as, and the whole road from
// the fake service's feed through the real client and the worker to the scripted notifier.
#include "watchdaemon/notification_delivery.h"

#include <gtest/gtest.h>

#include <memory>

#include "apiclient/client.h"
#include "apiclient/fixture.h"
#include "apiclient/transport.h"
#include "fakeservice/fake_service.h"
#include "nativenotifier/notifier_fixture.h"
#include "nativenotifier/protocol.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "watchdaemon/system_notifier.h"

namespace watchdaemon {
namespace {

using apiclient::NotificationKind;
using apiclient::NotificationResource;

constexpr std::string_view kOrigin = "https://morvane.example.com";
constexpr std::string_view kTeam = "123e4567-e89b-12d3-a456-426614174000";
constexpr std::string_view kTask = "t_AAAAAAAAAAAAAAAA";

NotificationResource Item(NotificationKind kind, std::optional<std::string> task = std::string(kTask),
                          std::string_view team = kTeam) {
  NotificationResource item;
  item.user_seq = 1;
  item.team_id = uuid::Parse(team).value();
  item.kind = kind;
  item.task_public_id = std::move(task);
  return item;
}

TEST(NotificationFactory, EachKindItsTemplateAndTarget) {
  const std::string task_url = std::string(kOrigin) + "/tasks/" + std::string(kTask) + "?team_id=" + std::string(kTeam);
  const std::string page_url = std::string(kOrigin) + "/notifications";
  struct Case {
    NotificationResource item;
    std::string template_name;
    std::string url;
  };
  const Case cases[] = {
      {Item(NotificationKind::kMentionAgent), "mention", task_url},
      {Item(NotificationKind::kMentionUser), "mention", task_url},
      {Item(NotificationKind::kDueSoon), "due_soon", task_url},
      {Item(NotificationKind::kTaskAssignment), "task_assignment", task_url},
      {Item(NotificationKind::kOutputSubmitted), "output_submitted", task_url},
      {Item(NotificationKind::kOwnerUnassigned), "owner_unassigned", task_url},
      {Item(NotificationKind::kTaskUpdatePublished), "task_update_published", task_url},
      {Item(NotificationKind::kTeamInvite, std::nullopt), "team_invite", page_url},
  };
  NotificationFactory factory{std::string(kOrigin)};
  for (const Case& c : cases) {
    auto notification = factory.NotificationFor(c.item);
    ASSERT_OK(notification) << c.template_name;
    EXPECT_EQ(notification->template_name, c.template_name);
    EXPECT_EQ(notification->url, c.url);
    EXPECT_EQ(notification->aggregate_count, 0);
  }
  EXPECT_EQ(factory.AggregateNotification(50).url, page_url);

  const NotificationResource unbuildable[] = {
      Item(NotificationKind::kDueSoon, "t_AAAA"),
      Item(NotificationKind::kDueSoon, "a_AAAAAAAAAAAAAAAA"),
      Item(NotificationKind::kDueSoon, std::string(kTask), "00000000-0000-0000-0000-000000000000"),
      Item(NotificationKind::kTeamInvite, std::string(kTask)),  // a task link for a notifications-page kind
  };
  for (const NotificationResource& item : unbuildable) {
    EXPECT_TRUE(factory.NotificationFor(item).error().Is(notificationworker::kErrUnbuildableNotification))
        << item.task_public_id.value_or("");
  }
}

TEST(ValidNotification, TextsAndTargetOnTheURLsOwnHost) {
  const std::string page = std::string(kOrigin) + "/notifications";
  EXPECT_TRUE(ValidNotification({"aggregate", 2, page}));
  EXPECT_TRUE(ValidNotification({"team_invite", 0, "https://other.example.com/notifications"}));
  const Notification refused[] = {
      {"aggregate", 1, page},
      {"team_invite", 3, page},
      {"team_invite", 0, "http://morvane.example.com/notifications"},
      {"team_invite", 0, "HTTPS://morvane.example.com/notifications"},
      {"team_invite", 0, "https:///notifications"},
      {"due_soon", 0, page},
      {"", 0, page},
  };
  for (const Notification& n : refused) EXPECT_FALSE(ValidNotification(n)) << n.template_name << " " << n.url;
}

// The road of one notification: a feed page on the fake service, the worker, the daemon's
// displayer, the native adapter, the client and a notifier process that answers with its proof;
// then the acknowledgement at the service. The item the notifier cannot confirm is tried again
// after a pause until it is shown, and is acknowledged only then; nothing shown is ever shown
// twice.
class DeliveryTest : public support::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    installation_ = fake_.AddInstallation();
    client_.emplace(apiclient::Client::NewAuthenticated(fake_.origin(), http_, installation_.credential).value());
    notifier_fixture_ = std::make_unique<nativenotifier::testing::NotifierFixture>(dir_.path());
    notifier_fixture_->WriteEnabledState();
  }

  std::int64_t Add(std::string_view kind, std::optional<std::string_view> task = kTask) {
    nlohmann::json item = {{"team_id", kTeam}, {"kind", kind}, {"payload", nullptr}};
    if (task) item["task_public_id"] = *task;
    if (kind == "team_invite") item["team_invite_public_id"] = "i_AAAAAAAAAAAAAAAA";
    return fake_.AddNotification(installation_.user_id, item);
  }

  // Runs the worker for `passes` passes.
  void Deliver(std::size_t passes) {
    auto client = nativenotifier::NewWindowsClient(notifier_fixture_->Config(), nativenotifier::testing::NotifierFixture::Timeouts());
    ASSERT_TRUE(client.ok());
    std::shared_ptr<SystemNotifier> notifier =
        NewNativeProofNotifier(std::string(kOrigin), NativeNotifierClient(std::move(client).value()));
    ServiceNotificationAPI api(*client_);
    base::Context ctx = base::Context::Background().WithCancel();
    struct PassClock final : base::Clock {
      PassClock(base::Context c, std::size_t n) : ctx(std::move(c)), passes(n) {}
      std::chrono::system_clock::time_point Now() const override { return {}; }
      bool Sleep(const base::Context&, std::chrono::nanoseconds) const override {
        if (++slept < passes) return true;
        ctx.Cancel();
        return false;
      }
      base::Context ctx;
      std::size_t passes;
      mutable std::size_t slept = 0;
    } clock(ctx, passes);
    RunNotificationWorker(ctx, api, notifier, std::string(kOrigin), clock);
  }

  // The targets of the show requests the notifier received, in order.
  std::vector<std::string> ShownTargets() const {
    std::vector<std::string> targets;
    for (const std::string& frame : notifier_fixture_->Frames()) {
      auto message = nativenotifier::DecodeMessage(frame);
      if (message.ok() && std::holds_alternative<nativenotifier::ShowRequest>(*message)) {
        targets.push_back(std::get<nativenotifier::ShowRequest>(*message).target);
      }
    }
    return targets;
  }

  fakeservice::FakeService fake_;
  fakeservice::Installation installation_;
  apiclient::HTTPClient http_{std::make_shared<apiclient::testing::OwnConnectionTransport>(),
                              std::chrono::milliseconds(10'000)};
  std::optional<apiclient::Client> client_;
  std::unique_ptr<nativenotifier::testing::NotifierFixture> notifier_fixture_;
};

TEST_F(DeliveryTest, AFeedItemReachesTheNotifierAndIsAcknowledged) {
  notifier_fixture_->WriteScript();
  std::int64_t seq = Add("team_invite", std::nullopt);
  Deliver(1);
  std::vector<std::string> frames = notifier_fixture_->Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<nativenotifier::Hello>(nativenotifier::DecodeMessage(frames[0]).value()));
  auto show = std::get<nativenotifier::ShowRequest>(nativenotifier::DecodeMessage(frames[1]).value());
  EXPECT_EQ(show.template_name, "team_invite");
  EXPECT_EQ(show.target, std::string(kOrigin) + "/notifications");
  EXPECT_EQ(fake_.AcknowledgedSeq(installation_.user_id), seq);
}

TEST_F(DeliveryTest, AnUnconfirmedItemIsShownAgainUntilConfirmedAndOnlyThenAcknowledged) {
  // The second start cannot confirm its toast, and neither can the two after it.
  notifier_fixture_->WriteScript(
      R"("shows":[{"displayed":true,"proof":"platform-history"},{"displayed":false,"error":"delivery_unconfirmed"},)"
      R"({"displayed":false,"error":"delivery_unconfirmed"},{"displayed":false,"error":"delivery_unconfirmed"},)"
      R"({"displayed":true,"proof":"platform-history"},{"displayed":true,"proof":"platform-history"}])");
  const std::string tasks[] = {"t_AAAAAAAAAAAAAAAA", "t_BBBBBBBBBBBBBBBB", "t_CCCCCCCCCCCCCCCC"};
  std::int64_t first = Add("due_soon", tasks[0]);
  Add("mention_agent", tasks[1]);
  std::int64_t last = Add("task_assignment", tasks[2]);
  auto target = [&](const std::string& task) {
    return std::string(kOrigin) + "/tasks/" + task + "?team_id=" + std::string(kTeam);
  };
  auto acks = [&] {
    std::vector<std::int64_t> sent;
    for (const fakeservice::LoggedRequest& r : fake_.Requests()) {
      if (r.path == "/api/notifications/delivery/ack") sent.push_back(nlohmann::json::parse(r.body)["delivered_up_to_seq"]);
    }
    return sent;
  };
  // The second item fails three passes and is confirmed at the fourth, then the third is shown:
  // the acknowledgement of the first pass covers the first item only, the next one both others.
  Deliver(4);
  EXPECT_EQ(ShownTargets(), (std::vector<std::string>{target(tasks[0]), target(tasks[1]), target(tasks[1]),
                                                      target(tasks[1]), target(tasks[1]), target(tasks[2])}));
  EXPECT_EQ(notifier_fixture_->Starts(), 6);
  EXPECT_EQ(fake_.AcknowledgedSeq(installation_.user_id), last);
  EXPECT_EQ(acks(), (std::vector<std::int64_t>{first, last}));
}

}  // namespace
}  // namespace watchdaemon
