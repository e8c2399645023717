#include "watchdaemon/system_notifier.h"

#include <gtest/gtest.h>

#include "nativenotifier/errors.h"
#include "nativenotifier/identifiers.h"
#include "watchdaemon/errors.h"

namespace watchdaemon {
namespace {

namespace nn = nativenotifier;

constexpr std::string_view kNotifierOrigin = "https://morvane.example.com";

nn::RuntimeState StateOf(std::string_view status) {
  nn::RuntimeState state;
  state.status = std::string(status);
  state.host = "dudorazed";
  state.platform = "windows";
  return state;
}

nn::ShowOutcome Answer(bool displayed, std::string proof, std::string error = {},
                       std::optional<base::Error> failure = std::nullopt) {
  nn::ShowOutcome outcome;
  outcome.result.displayed = displayed;
  outcome.result.proof = std::move(proof);
  outcome.result.error = std::move(error);
  outcome.error = std::move(failure);
  return outcome;
}

// A client that answers what the test scripts: the runtime states in turn (the last repeats),
// the configure answer and the show answer; it records what it was asked.
class ScriptedClient final : public NativeDisplayClient, public NativeConfigurationClient, public NativeRuntimeClient {
 public:
  nn::ShowOutcome Show(const base::Context&, const nn::ShowRequest& request) override {
    requests.push_back(request);
    nn::ShowOutcome outcome = show;
    outcome.result.request_id = request.request_id;
    return outcome;
  }
  base::Status Configure(const base::Context&, bool enabled) override {
    configured.push_back(enabled);
    return configure;
  }
  bool Enabled() override { return false; }
  std::optional<nn::ConfigureStep> WentOff() override { return went_off; }
  nn::RuntimeReport RuntimeState(const base::Context&) override {
    nn::RuntimeReport report = states[std::min(reads, states.size() - 1)];
    ++reads;
    return report;
  }

  std::vector<nn::RuntimeReport> states{{StateOf("disabled"), std::nullopt}};
  base::Status configure = base::Ok();
  nn::ShowOutcome show = Answer(true, "platform-history");
  std::vector<nn::ShowRequest> requests;
  std::vector<bool> configured;
  std::size_t reads = 0;
  std::optional<nn::ConfigureStep> went_off;
};

class AdapterTest : public ::testing::Test {
 protected:
  std::shared_ptr<SystemNotifier> Adapter() { return NewNativeProofNotifier(std::string(kNotifierOrigin), client_); }
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<ScriptedClient> client_ = std::make_shared<ScriptedClient>();
};

// Each change against each state before it: what is asked of the notifier and what comes back.
TEST_F(AdapterTest, GuardedTransitions) {
  struct Case {
    std::string change;
    std::string before;
    std::string after;
    std::vector<bool> configured;
    std::string status;
    const base::Sentinel* error;
  };
  const Case cases[] = {
      {"enable", "disabled", "enabled", {true}, "enabled", nullptr},
      {"enable", "enabled", "enabled", {}, "", &nn::kErrUnavailable},
      {"enable", "disabled", "disabled", {true}, "", &nn::kErrUnavailable},  // applied, but not visible
      {"update", "update_required", "enabled", {true}, "updated", nullptr},
      {"update", "enabled", "enabled", {}, "", &nn::kErrPackageUnavailable},
      {"disable", "enabled", "disabled", {false}, "disabled", nullptr},
      {"disable", "update_required", "disabled", {false}, "disabled", nullptr},
      {"disable", "disabled", "disabled", {}, "disabled", nullptr},  // nothing to do, nothing started
      {"disable", "package_unavailable", "disabled", {}, "", &nn::kErrUnavailable},
      {"remove", "enabled", "enabled", {}, "", &nn::kErrUnavailable},
  };
  for (const Case& c : cases) {
    client_ = std::make_shared<ScriptedClient>();
    client_->states = {{StateOf(c.before), std::nullopt}, {StateOf(c.after), std::nullopt}};
    NativeNotificationConfigureReport report = Adapter()->ConfigureNativeNotification(ctx_, c.change);
    std::string label = c.change + " from " + c.before;
    EXPECT_EQ(client_->configured, c.configured) << label;
    EXPECT_EQ(report.result.status, c.status) << label;
    EXPECT_EQ(report.error.has_value(), c.error != nullptr) << label;
    if (c.error != nullptr && report.error) {
      EXPECT_TRUE(report.error->Is(*c.error)) << label;
    }
    const bool applied = !c.configured.empty();
    EXPECT_EQ(report.result.state.status, applied ? c.after : c.before) << label;
  }
}

TEST_F(AdapterTest, ClientErrorsPassUnchanged) {
  client_->states = {{StateOf("identity_unavailable"), base::Error(nn::kErrIdentityUnavailable)}};
  NativeNotificationConfigureReport refused = Adapter()->ConfigureNativeNotification(ctx_, "enable");
  EXPECT_TRUE(refused.error->Is(nn::kErrIdentityUnavailable));
  EXPECT_EQ(refused.result.state.status, "identity_unavailable");

  client_->states = {{StateOf("disabled"), std::nullopt}};
  client_->configure = base::Error::Join(nn::kErrUnavailable, base::Error(nn::kErrPackageUnavailable));
  NativeNotificationConfigureReport failed = Adapter()->ConfigureNativeNotification(ctx_, "enable");
  EXPECT_TRUE(failed.error->Is(nn::kErrPackageUnavailable));
  EXPECT_EQ(failed.result.state.status, "disabled");
  // The daemon's own switch tells nothing but that it failed.
  EXPECT_EQ(Adapter()->ConfigureNotifications(ctx_, true).error().code(), kErrNotificationUnavailable.code);
}

TEST_F(AdapterTest, ShowSendsOneCheckedRequestAndCountsOnlyAProof) {
  const Notification aggregate{"aggregate", 5, std::string(kNotifierOrigin) + "/notifications"};
  const Notification invite{"team_invite", 0, std::string(kNotifierOrigin) + "/notifications"};
  ASSERT_TRUE(Adapter()->Show(ctx_, aggregate).ok());
  ASSERT_TRUE(Adapter()->Show(ctx_, invite).ok());
  ASSERT_EQ(client_->requests.size(), 2u);
  EXPECT_EQ(client_->requests[0].aggregate_count, 5);
  EXPECT_EQ(client_->requests[0].target, aggregate.url);
  EXPECT_FALSE(client_->requests[1].aggregate_count.has_value());
  EXPECT_NE(client_->requests[0].request_id, client_->requests[1].request_id);
  EXPECT_TRUE(nn::CanonicalUUID(client_->requests[0].request_id));

  // A target on another origin is refused before anything is sent.
  EXPECT_FALSE(Adapter()->Show(ctx_, {"team_invite", 0, "https://other.example.com/notifications"}).ok());
  EXPECT_FALSE(Adapter()->Show(ctx_, {"aggregate", 1, invite.url}).ok());
  EXPECT_EQ(client_->requests.size(), 2u);

  const nn::ShowOutcome refused[] = {
      Answer(true, "platform-history", "", base::Error(nn::kErrUnavailable)),
      Answer(true, "platform-history", "timeout"),
      Answer(false, "", "delivery_unconfirmed"),
      Answer(true, ""),
  };
  // The notifier's code of the step that refused the show travels with the failure.
  const char* codes[] = {nullptr, "timeout", "delivery_unconfirmed", nullptr};
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    client_->show = refused[i];
    base::Status shown = Adapter()->Show(ctx_, invite);
    EXPECT_TRUE(shown.error().Is(kErrNotificationUnavailable));
    const auto* not_shown = shown.error().As<NotShown>();
    if (codes[i] == nullptr) {
      EXPECT_EQ(not_shown, nullptr);
    } else {
      ASSERT_NE(not_shown, nullptr) << codes[i];
      EXPECT_EQ(not_shown->code, codes[i]);
    }
  }
  client_->show = Answer(true, "platform-action");
  EXPECT_TRUE(Adapter()->Show(ctx_, invite).ok());
}

TEST_F(AdapterTest, EnabledOnlyWhenTheStateSaysSo) {
  EXPECT_FALSE(Adapter()->NotificationsEnabled());
  client_->states = {{StateOf("enabled"), std::nullopt}};
  EXPECT_TRUE(Adapter()->NotificationsEnabled());
  client_->states = {{StateOf("enabled"), base::Error(nn::kErrPackageUnavailable)}};
  EXPECT_FALSE(Adapter()->NotificationsEnabled());

  // Why they went off is the client's step, as a failed change names it.
  EXPECT_EQ(Adapter()->NotificationsWentOff(), std::nullopt);
  client_->went_off = nn::ConfigureStep::kNotifierDigest;
  std::optional<base::Error> went_off = Adapter()->NotificationsWentOff();
  ASSERT_TRUE(went_off.has_value());
  EXPECT_TRUE(went_off->Is(kErrNotificationUnavailable));
  EXPECT_EQ(nn::FailedConfigureStep(*went_off), nn::ConfigureStep::kNotifierDigest);
}

TEST(SystemNotifier, KnownHostOfABuildWithoutANotifierReportsTheUnavailablePackage) {
  auto notifier = NewSystemNotifierForHost("codex", "/tmp/app", std::string(64, '5'));
  auto ctx = base::Context::Background();
  NativeNotificationStateReport report = notifier->NativeNotificationRuntimeState(ctx);
  EXPECT_EQ(report.state.status, "package_unavailable");
  EXPECT_EQ(report.state.host, "codex");
  EXPECT_EQ(report.state.platform, "windows");
  EXPECT_EQ(report.state.identity, "Morvane.Codex.Notifier");
  ASSERT_TRUE(report.error.has_value());
  EXPECT_TRUE(report.error->Is(nativenotifier::kErrPackageUnavailable));
  NativeNotificationConfigureReport configured = notifier->ConfigureNativeNotification(ctx, "enable");
  EXPECT_TRUE(configured.error->Is(nativenotifier::kErrPackageUnavailable));
  EXPECT_EQ(configured.result.state.host, "codex");
  EXPECT_TRUE(notifier->Show(ctx, Notification{}).error().Is(kErrNotificationUnavailable));
  EXPECT_FALSE(notifier->NotificationsEnabled());
}

TEST(SystemNotifier, UnknownHostIsEmptyAndUnavailable) {
  auto notifier = NewSystemNotifierForHost("claude", "/tmp/app", std::string(64, '5'));
  auto ctx = base::Context::Background();
  NativeNotificationStateReport report = notifier->NativeNotificationRuntimeState(ctx);
  EXPECT_TRUE(report.state.host.empty());
  ASSERT_TRUE(report.error.has_value());
  EXPECT_TRUE(report.error->Is(nativenotifier::kErrUnavailable));
  EXPECT_TRUE(notifier->ConfigureNativeNotification(ctx, "enable").error->Is(nativenotifier::kErrUnavailable));
  EXPECT_TRUE(notifier->ConfigureNotifications(ctx, true).error().Is(kErrNotificationUnavailable));
}

}  // namespace
}  // namespace watchdaemon
