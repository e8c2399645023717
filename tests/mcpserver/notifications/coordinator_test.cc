// The native-notification coordinator: prepare, commit, replay and the memory of operations on
// a clock the test moves, and the classification of the controller's state.
#include "mcpserver/notifications/coordinator.h"

#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "mcpserver/daemon/manual_clock.h"
#include "mcpserver/notifications/scripted_controller.h"

namespace mcpserver {
namespace {

using testing::EnabledState;
using testing::ScriptedController;
using testing::UsableState;

class CoordinatorTest : public ::testing::Test {
 protected:
  std::shared_ptr<NativeNotificationCoordinator> Coordinator(std::string host = "dudorazed") {
    NativeNotificationCoordinatorConfig config;
    config.host = std::move(host);
    config.resolve_workspace = [this](const base::Context&) { return workspace_bound_; };
    config.controller = controller_;
    config.clock = &clock_;
    config.new_token = [this] { return "tok_" + std::to_string(++tokens_); };
    return std::make_shared<NativeNotificationCoordinator>(std::move(config));
  }

  base::Context ctx_ = base::Context::Background();
  lifecycle_test::ManualClock clock_;
  std::shared_ptr<ScriptedController> controller_ = std::make_shared<ScriptedController>();
  bool workspace_bound_ = true;
  int tokens_ = 0;
};

TEST_F(CoordinatorTest, PrepareThenCommitAppliesOnceAndReplays) {
  auto coordinator = Coordinator();
  PrepareNativeNotificationChangeOutput prepared = coordinator->Prepare(ctx_, "enable");
  EXPECT_EQ(prepared.status, "prepared");
  EXPECT_EQ(prepared.next_action, "confirm_native_notification_change");
  EXPECT_EQ(prepared.permission, "unknown_until_confirmed_commit");
  EXPECT_EQ(prepared.operation_token, "tok_1");
  EXPECT_EQ(prepared.expires_at, clock_.Now() + std::chrono::minutes(10));
  EXPECT_EQ(prepared.options, (std::vector<std::string>{"确认启用", "取消", "其他补充"}));
  EXPECT_EQ(prepared.previous_version, "");
  EXPECT_EQ(prepared.next_version, "1.2.0");
  EXPECT_TRUE(controller_->requests.empty());  // prepare touches nothing

  CommitNativeNotificationChangeOutput done = coordinator->Commit(ctx_, "enable", "tok_1", prepared.confirmation_hash);
  EXPECT_EQ(done.status, "native_notifications_enabled");
  EXPECT_EQ(done.next_action, "native_notifications_enabled");
  EXPECT_EQ(done.platform, "windows-amd64");
  ASSERT_EQ(controller_->requests.size(), 1u);
  const NativeNotificationConfigureRequest& request = controller_->requests[0];
  EXPECT_EQ(request.host, "dudorazed");
  EXPECT_EQ(request.change, "enable");
  EXPECT_EQ(request.identity, "Morvane.Desktop.Notifier");
  EXPECT_EQ(request.helper_sha256, testing::kShippedDigest);
  EXPECT_FALSE(request.previous.has_value());
  EXPECT_TRUE(request.foreground_consent);

  // The state moved on, but a replay answers what the commit did without asking again.
  controller_->state = EnabledState("1.2.0-abc");
  EXPECT_EQ(coordinator->Commit(ctx_, "enable", "tok_1", prepared.confirmation_hash).ToJson(), done.ToJson());
  EXPECT_EQ(coordinator->Commit(ctx_, "disable", "tok_1", prepared.confirmation_hash).status,
            "confirmation_choice_mismatch");
  EXPECT_EQ(controller_->requests.size(), 1u);
  EXPECT_EQ(coordinator->Commit(ctx_, "enable", "tok_9", prepared.confirmation_hash).status, "operation_not_found");
}

TEST_F(CoordinatorTest, ANewerPrepareSupersedesTheOlder) {
  auto coordinator = Coordinator();
  auto first = coordinator->Prepare(ctx_, "enable");
  auto second = coordinator->Prepare(ctx_, "enable");
  EXPECT_NE(first.confirmation_hash, second.confirmation_hash);
  EXPECT_EQ(coordinator->Commit(ctx_, "enable", first.operation_token, "f" + first.confirmation_hash.substr(1)).status,
            "operation_superseded");
  EXPECT_EQ(coordinator->Commit(ctx_, "enable", second.operation_token, second.confirmation_hash).status,
            "native_notifications_enabled");
  EXPECT_EQ(controller_->requests.size(), 1u);
}

TEST_F(CoordinatorTest, AnOperationExpiresTenMinutesAfterPrepare) {
  auto coordinator = Coordinator();
  auto prepared = coordinator->Prepare(ctx_, "enable");
  clock_.Advance(std::chrono::minutes(10) + std::chrono::nanoseconds(1));
  EXPECT_EQ(coordinator->Commit(ctx_, "update", prepared.operation_token, prepared.confirmation_hash).status,
            "confirmation_choice_mismatch");
  EXPECT_EQ(coordinator->Commit(ctx_, "enable", prepared.operation_token, prepared.confirmation_hash).status,
            "confirmation_expired");
  EXPECT_EQ(coordinator->Commit(ctx_, "enable", prepared.operation_token, prepared.confirmation_hash).status,
            "confirmation_expired");

  auto in_time = coordinator->Prepare(ctx_, "enable");
  clock_.Advance(std::chrono::minutes(10));
  EXPECT_EQ(coordinator->Commit(ctx_, "enable", in_time.operation_token, in_time.confirmation_hash).status,
            "native_notifications_enabled");
  EXPECT_TRUE(controller_->requests.size() == 1u);
}

TEST_F(CoordinatorTest, RemembersEightOperations) {
  auto coordinator = Coordinator();
  std::vector<PrepareNativeNotificationChangeOutput> prepared;
  for (int i = 0; i < 9; ++i) prepared.push_back(coordinator->Prepare(ctx_, "enable"));
  EXPECT_EQ(coordinator->Commit(ctx_, "enable", prepared[0].operation_token, prepared[0].confirmation_hash).status,
            "operation_not_found");
  EXPECT_EQ(coordinator->Commit(ctx_, "enable", prepared[1].operation_token, prepared[1].confirmation_hash).status,
            "operation_superseded");
  EXPECT_EQ(coordinator->Commit(ctx_, "enable", prepared[8].operation_token, prepared[8].confirmation_hash).status,
            "native_notifications_enabled");
}

TEST_F(CoordinatorTest, AChangedSetUpEndsTheOperation) {
  auto coordinator = Coordinator();
  auto prepared = coordinator->Prepare(ctx_, "enable");
  workspace_bound_ = false;
  auto lost = coordinator->Commit(ctx_, "enable", prepared.operation_token, prepared.confirmation_hash);
  EXPECT_EQ(lost.status, "operation_superseded");
  workspace_bound_ = true;
  EXPECT_EQ(coordinator->Commit(ctx_, "enable", prepared.operation_token, prepared.confirmation_hash).ToJson(),
            lost.ToJson());

  auto again = coordinator->Prepare(ctx_, "enable");
  controller_->state.helper_sha256 = std::string(64, 'b');
  EXPECT_EQ(coordinator->Commit(ctx_, "enable", again.operation_token, again.confirmation_hash).status,
            "operation_superseded");
  EXPECT_TRUE(controller_->requests.empty());
}

// Prepare against each state: whether it prepares, or what it answers instead.
TEST_F(CoordinatorTest, PrepareTable) {
  struct Case {
    const char* name;
    std::string change;
    std::function<void(ScriptedController&, bool&)> arrange;
    std::string status;
    std::string next_action;
  };
  auto state = [](NativeNotificationRuntimeState s) { return [s](ScriptedController& c, bool&) { c.state = s; }; };
  auto unbound = UsableState();
  unbound.task_bound = false;
  auto no_package = UsableState();
  no_package.package_available = false;
  const Case cases[] = {
      {"enable when off", "enable", state(UsableState()), "prepared", "confirm_native_notification_change"},
      {"enable when on", "enable", state(EnabledState("1.2.0-abc")), "invalid_request", "stop_for_fresh_user_intent"},
      {"update when off", "update", state(UsableState()), "invalid_request", "stop_for_fresh_user_intent"},
      {"enable when an update waits", "enable", state(EnabledState("1.1.9")), "update_required",
       "configure_native_notifications"},
      {"update when an update waits", "update", state(EnabledState("1.1.9")), "prepared",
       "confirm_native_notification_change"},
      {"disable when an update waits", "disable", state(EnabledState("1.1.9")), "prepared",
       "confirm_native_notification_change"},
      {"disable when off", "disable", state(UsableState()), "invalid_request", "stop_for_fresh_user_intent"},
      {"another change", "remove", state(UsableState()), "invalid_request", "stop_for_fresh_user_intent"},
      {"no workspace", "enable", [](ScriptedController&, bool& bound) { bound = false; },
       "workspace_authorization_required", "begin_workspace_authorization"},
      {"no task binding", "enable", state(unbound), "task_binding_required", "open_workbench"},
      {"no package", "enable", state(no_package), "package_unavailable", "upgrade_client"},
      {"same release, other digest", "disable", state(EnabledState("1.2.0-abc", std::string(64, 'b'))),
       "package_unavailable", "upgrade_client"},
  };
  for (const Case& c : cases) {
    controller_ = std::make_shared<ScriptedController>();
    workspace_bound_ = true;
    c.arrange(*controller_, workspace_bound_);
    PrepareNativeNotificationChangeOutput out = Coordinator()->Prepare(ctx_, c.change);
    EXPECT_EQ(out.status, c.status) << c.name;
    EXPECT_EQ(out.next_action, c.next_action) << c.name;
    EXPECT_EQ(out.operation_token.empty(), c.status != "prepared") << c.name;
    EXPECT_EQ(out.expires_at.has_value(), c.status == "prepared") << c.name;
    EXPECT_EQ(out.options.empty(), c.status != "prepared") << c.name;
  }
  // A blocked prepare still tells where the host stands.
  controller_ = std::make_shared<ScriptedController>();
  controller_->state = EnabledState("1.1.9");
  PrepareNativeNotificationChangeOutput blocked = Coordinator()->Prepare(ctx_, "enable");
  EXPECT_EQ(blocked.platform, "windows-amd64");
  EXPECT_EQ(blocked.identity, "Morvane.Desktop.Notifier");
  EXPECT_EQ(blocked.previous_version, "1.1.9");
  EXPECT_EQ(blocked.next_version, "1.2.0");
}

TEST_F(CoordinatorTest, CommitPassesOnOnlyTheAnswersItKnows) {
  const std::pair<std::string, std::string> answers[] = {
      {"native_notifications_disabled", "transport_unknown"},  // another change's success
      {"something_else", "transport_unknown"},
      {"package_unavailable", "package_unavailable"},
      {"identity_unavailable", "identity_unavailable"},
  };
  for (const auto& [answer, status] : answers) {
    controller_->answer = answer;
    auto coordinator = Coordinator();
    auto prepared = coordinator->Prepare(ctx_, "enable");
    auto out = coordinator->Commit(ctx_, "enable", prepared.operation_token, prepared.confirmation_hash);
    EXPECT_EQ(out.status, status) << answer;
  }
  controller_->answer = "transport_unknown";
  auto coordinator = Coordinator();
  auto prepared = coordinator->Prepare(ctx_, "enable");
  EXPECT_EQ(coordinator->Commit(ctx_, "enable", prepared.operation_token, prepared.confirmation_hash).next_action,
            "stop_for_fresh_user_intent");
}

// A refused permission is reported by the status tool until a prepare is allowed again or a
// commit succeeds.
TEST_F(CoordinatorTest, RemembersARefusedPermission) {
  auto coordinator = Coordinator();
  EXPECT_EQ(coordinator->Status(ctx_).status, "disabled");
  controller_->answer = "permission_unavailable";
  auto prepared = coordinator->Prepare(ctx_, "enable");
  auto refused = coordinator->Commit(ctx_, "enable", prepared.operation_token, prepared.confirmation_hash);
  EXPECT_EQ(refused.status, "permission_unavailable");
  EXPECT_EQ(refused.next_action, "stop_terminal");
  NativeNotificationStatusOutput status = coordinator->Status(ctx_);
  EXPECT_EQ(status.status, "permission_unavailable");
  EXPECT_EQ(status.next_action, "stop_terminal");
  coordinator->Prepare(ctx_, "enable");
  EXPECT_EQ(coordinator->Status(ctx_).status, "disabled");
}

TEST_F(CoordinatorTest, ABuildWithoutNativeNotificationsAnswersAtOnce) {
  controller_->available = false;
  auto coordinator = Coordinator("codex");
  EXPECT_EQ(coordinator->Status(ctx_).ToJson(),
            mcp::ParseJson(R"({"schema_version":"morvane.native-notification-status/v1","status":"package_unavailable","host":"codex","next_action":"stop_terminal"})",
                           1024)
                .value());
  EXPECT_EQ(coordinator->Prepare(ctx_, "enable").status, "package_unavailable");
  EXPECT_EQ(coordinator->Prepare(ctx_, "other").status, "invalid_request");
  EXPECT_EQ(coordinator->Commit(ctx_, "enable", "tok_1", std::string(64, 'a')).next_action, "stop_terminal");
}

TEST(NativeNotificationState, Classification) {
  struct Case {
    const char* name;
    std::string host;
    NativeNotificationRuntimeState state;
    std::string status;
  };
  auto with = [](NativeNotificationRuntimeState s, auto change) {
    change(s);
    return s;
  };
  const Case cases[] = {
      {"off", "dudorazed", UsableState(), "disabled"},
      {"on", "dudorazed", EnabledState("1.2.0-abc"), "enabled"},
      {"older accepted", "dudorazed", EnabledState("1.1.9-x"), "update_required"},
      {"suffix only differs", "dudorazed", EnabledState("1.2.0-abd"), "package_unavailable"},
      {"newer accepted", "dudorazed", EnabledState("1.3.0"), "package_unavailable"},
      {"accepted for Codex", "dudorazed", EnabledState("codex:1.1.0:" + std::string(40, 'c')), "package_unavailable"},
      {"other host", "codex", UsableState(), "identity_unavailable"},
      {"other identity", "dudorazed", with(UsableState(), [](auto& s) { s.identity = "Morvane.Codex.Notifier"; }),
       "identity_unavailable"},
      {"other platform", "dudorazed", with(UsableState(), [](auto& s) { s.platform = "linux"; }), "identity_unavailable"},
      {"identity unusable", "dudorazed", with(UsableState(), [](auto& s) { s.identity_available = false; }),
       "identity_unavailable"},
      {"release of the other host", "dudorazed", with(UsableState(), [](auto& s) { s.helper_release = "codex:1.0.0:" + std::string(40, 'c'); }),
       "package_unavailable"},
      {"leading zero", "dudorazed", with(UsableState(), [](auto& s) { s.helper_release = "01.2.0"; }), "package_unavailable"},
      {"Codex on", "codex", EnabledState("codex:1.2.0:" + std::string(40, 'c'), testing::kShippedDigest, "codex"),
       "enabled"},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyNativeNotificationState(c.host, c.state).status, c.status) << c.name;
}

TEST(NativeNotificationRelease, OrderAndBaseVersion) {
  EXPECT_EQ(CompareNativeNotificationRelease("0.4.21-abc", "0.4.20-abc"), 1);
  EXPECT_EQ(CompareNativeNotificationRelease("0.4.20", "0.4.20"), 0);
  EXPECT_EQ(CompareNativeNotificationRelease("0.4.20-a", "0.4.20-b"), std::nullopt);
  EXPECT_EQ(CompareNativeNotificationRelease("codex:1.0.0:" + std::string(40, 'c'), "0.9.0"), std::nullopt);
  EXPECT_EQ(NativeNotificationBaseVersion("01.4.20"), "");
  EXPECT_EQ(NativeNotificationBaseVersion("abc"), "");
  EXPECT_EQ(NativeNotificationBaseVersion("0.4.20+Build"), "");
  EXPECT_EQ(NativeNotificationBaseVersion("18446744073709551615.0.1-rc.1"), "18446744073709551615.0.1");
  EXPECT_EQ(NativeNotificationBaseVersion("codex:3.0.10:" + std::string(40, 'c')), "3.0.10");
}

// The hash covers the canonical record exactly as written, escapes included.
TEST(NativeNotificationHash, OfTheCanonicalRecord) {
  NativeNotificationSnapshot snapshot;
  snapshot.host = "dudorazed";
  snapshot.platform = "windows-amd64";
  snapshot.identity = "A<B>&";
  snapshot.task_bound = true;
  snapshot.helper_release = "1.2.0";
  snapshot.helper_sha256 = std::string(64, 'a');
  const auto expires = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)) +
                       std::chrono::milliseconds(120);
  const std::string record = R"({"host":"dudorazed","platform":"windows-amd64","identity":"A\u003cB\u003e\u0026","change":"enable","helper_release":"1.2.0","helper_sha256":")" +
                             std::string(64, 'a') + R"(","operation_token":"tok","expires_at":"2027-01-15T08:00:00.12Z"})";
  EXPECT_EQ(NativeNotificationConfirmationHash("enable", "tok", expires, snapshot), crypto::Sha256Hex(record));
  snapshot.has_enabled = true;
  snapshot.enabled_release = "1.1.0";
  EXPECT_NE(NativeNotificationConfirmationHash("enable", "tok", expires, snapshot), crypto::Sha256Hex(record));
  EXPECT_EQ(NewNativeNotificationOperationToken().size(), 43u);
}

}  // namespace
}  // namespace mcpserver
