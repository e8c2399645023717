// The native-notification tools as each host receives them: strict arguments, the Codex card
// and structured content, the DudoRazed text, and the card's resource.
#include "mcpserver/notifications/tools.h"

#include <gtest/gtest.h>

#include "mcpserver/app_page.h"
#include "mcpserver/app_resource.h"
#include "mcpserver/live_server.h"
#include "mcpserver/notifications/confirmation_app.h"
#include "mcpserver/notifications/results.h"
#include "mcpserver/notifications/scripted_controller.h"

namespace mcpserver {
namespace {

using credentialstore::Host;
using testing::Text;

constexpr std::string_view kPrepare = "artifact_prepare_native_notification_change";
constexpr std::string_view kCommit = "artifact_commit_native_notification_change";
constexpr std::string_view kStatus = "artifact_get_native_notification_status";

class ToolsTest : public ::testing::Test {
 protected:
  void Serve(Host host) {
    NativeNotificationCoordinatorConfig config;
    config.host = std::string(credentialstore::ToString(host));
    config.resolve_workspace = [](const base::Context&) { return true; };
    config.controller = controller_;
    config.new_token = [] { return std::string("tok_fixed"); };
    controller_->state = testing::UsableState(config.host);
    server_ = std::make_unique<mcp::Server>(mcp::Implementation{"test", "1"});
    ASSERT_TRUE(AddNativeNotificationConfirmationAppResource(*server_).ok());
    ASSERT_TRUE(AddNativeNotificationTools(*server_, std::make_shared<NativeNotificationCoordinator>(config), host).ok());
    live_ = std::make_unique<support::LiveServer>(*server_);
    live_->Initialize();
  }

  std::string TextOf(const jsonio::Value& result) {
    const jsonio::Value* content = result.Find("content");
    if (content == nullptr || content->array().size() != 1) return "";
    return content->array()[0].Find("text")->string_value();
  }

  std::shared_ptr<testing::ScriptedController> controller_ = std::make_shared<testing::ScriptedController>();
  std::unique_ptr<mcp::Server> server_;
  std::unique_ptr<support::LiveServer> live_;
};

TEST_F(ToolsTest, ArgumentsAreReadStrictly) {
  Serve(Host::kCodex);
  const std::string hash(64, 'a');
  const std::pair<std::string_view, std::string> refused[] = {
      {kStatus, R"({"change":"enable"})"},
      {kPrepare, R"({})"},
      {kPrepare, R"({"change":"Enable"})"},
      {kPrepare, R"({"change":null})"},
      {kPrepare, R"({"change":"enable","extra":1})"},
      {kCommit, R"({"change":"enable","operation_token":"ab","confirmation_hash":")" + hash + R"("})"},
      {kCommit, R"({"change":"enable","operation_token":"tok","confirmation_hash":")" + std::string(64, 'A') + R"("})"},
      {kCommit, R"({"change":"enable","operation_token":"tok"})"},
  };
  for (const auto& [tool, arguments] : refused) {
    jsonio::Value result = live_->Call(tool, arguments);
    EXPECT_TRUE(result.Find("isError") != nullptr && result.Find("isError")->bool_value()) << arguments;
    EXPECT_EQ(Text(*result.Find("structuredContent")),
              R"({"status":"invalid_input","next_action":"stop_terminal","message":"原生通知工具参数无效，请重新核对当前操作。"})")
        << arguments;
  }
  EXPECT_TRUE(controller_->requests.empty());
  EXPECT_EQ(live_->Call(kStatus, "{}").Find("structuredContent")->Find("status")->string_value(), "disabled");
}

// Codex reads a prepared change without its token, hash, expiry and options; those travel
// only in the card's `_meta`, which the card hands back to the commit tool.
TEST_F(ToolsTest, CodexGetsTheCardAndNoSecretsInWhatTheModelReads) {
  Serve(Host::kCodex);
  jsonio::Value prepared = live_->Call(kPrepare, R"({"change":"enable"})");
  const jsonio::Value* out = prepared.Find("structuredContent");
  ASSERT_NE(out, nullptr) << Text(prepared);
  EXPECT_EQ(Text(*out),
            R"({"schema_version":"morvane.native-notification-change-prepare/v1","status":"prepared","next_action":"confirm_native_notification_change","host":"codex","platform":"windows-amd64","identity":"Morvane.Codex.Notifier","change":"enable","next_version":"1.2.0","permission":"unknown_until_confirmed_commit"})");
  EXPECT_EQ(TextOf(prepared), Text(*out));
  const jsonio::Value* card = prepared.Find("_meta")->Find("morvaneNativeNotificationConfirmation");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(Text(*prepared.Find("_meta")->Find("ui")),
            R"({"resourceUri":"ui://morvane/confirmation-v4","visibility":["model","app"]})");
  const std::string hash = card->Find("commit_args")->Find("confirmation_hash")->string_value();
  EXPECT_EQ(Text(*card), R"({"kind":"native_notification_change","change":"enable","title":"启用原生通知","description":"windows-amd64 / Morvane.Codex.Notifier","confirm_label":"确认启用","platform":"windows-amd64","identity":"Morvane.Codex.Notifier","previous_version":"","next_version":"1.2.0","commit_tool":"artifact_commit_native_notification_change","commit_args":{"change":"enable","operation_token":"tok_fixed","confirmation_hash":")" +
                             hash + R"("}})");

  jsonio::Value committed = live_->Call(kCommit, Text(*card->Find("commit_args")));
  EXPECT_EQ(Text(*committed.Find("structuredContent")),
            R"({"schema_version":"morvane.native-notification-change-commit/v1","status":"native_notifications_enabled","next_action":"native_notifications_enabled","host":"codex","platform":"windows-amd64","identity":"Morvane.Codex.Notifier","change":"enable"})");
  EXPECT_EQ(committed.Find("_meta"), nullptr);
}

TEST_F(ToolsTest, DudoRazedGetsOneSortedTextWithItsMessage) {
  Serve(Host::kDudorazed);
  jsonio::Value prepared = live_->Call(kPrepare, R"({"change":"enable"})");
  EXPECT_EQ(prepared.Find("structuredContent"), nullptr);
  EXPECT_EQ(prepared.Find("_meta"), nullptr);
  auto text = mcp::ParseJson(TextOf(prepared), 1 << 16).value();
  std::vector<std::string> keys;
  for (const jsonio::Member& m : text.members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "change", "confirmation_hash", "expires_at", "fallback_action", "host",
                                            "identity", "message", "next_version", "operation_token", "options",
                                            "permission", "platform", "schema_version", "status"}));
  EXPECT_EQ(text.Find("fallback_action")->string_value(), "await_dudorazed_manual_input");
  EXPECT_EQ(text.Find("message")->string_value(),
            "原生通知启用摘要已经准备好。优先使用 DudoRazed 原生选项框确认启用或取消；控件不可用时接受普通输入作为最后保底。");

  jsonio::Value invalid = live_->Call(kPrepare, R"({"change":"later"})");
  EXPECT_TRUE(invalid.Find("isError")->bool_value());
  EXPECT_EQ(TextOf(invalid),
            R"({"action":"stop_terminal","message":"原生通知工具参数无效，请重新核对当前操作。","status":"invalid_input"})");
}

TEST(DudoRazedShaping, MessagesAndEscapes) {
  EXPECT_EQ(DudoRazedNativeNotificationJSON(R"({"status":"prepared","change":"update","previous_version":"1.1.0","next_version":"1.2.0","next_action":"confirm_native_notification_change"})"),
            R"({"action":"confirm_native_notification_change","change":"update","fallback_action":"await_dudorazed_manual_input","message":"原生通知更新摘要已经准备好：1.1.0 -\u003e 1.2.0。优先使用 DudoRazed 原生选项框确认更新或取消；控件不可用时接受普通输入作为最后保底。","next_version":"1.2.0","previous_version":"1.1.0","status":"prepared"})");
  EXPECT_EQ(DudoRazedNativeNotificationJSON(R"({"status":"invalid_request","next_action":"stop_for_fresh_user_intent"})"),
            R"({"action":"stop_for_fresh_user_intent","message":"Morvane 已返回原生通知状态，请按 action 继续处理。","status":"invalid_request"})");
  EXPECT_EQ(DudoRazedNativeNotificationJSON(R"({"status":"operation_superseded","message":"  "})"),
            R"({"message":"这次原生通知操作已终止；如仍需变更，请基于当前状态重新开始。","status":"operation_superseded"})");
  EXPECT_EQ(DudoRazedNativeNotificationJSON("null"),
            R"({"status":"service_unavailable","action":"stop_terminal","message":"Morvane 暂时无法返回原生通知结果。"})");
}

TEST(NativeNotificationCard, ServedAsAnIsolatedPage) {
  auto read = ReadNativeNotificationConfirmationApp(base::Context::Background(), std::string(kNativeNotificationConfirmationAppUri));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->mime_type, kAppMimeType);
  testing::ExpectPageGuards(read->text);
  EXPECT_TRUE(ReadNativeNotificationConfirmationApp(base::Context::Background(), "ui://morvane/confirmation-v3")
                  .error()
                  .Is(mcp::kResourceNotFound));
  mcp::Resource resource = NativeNotificationConfirmationAppResource();
  EXPECT_EQ(resource.name, "morvane-native-notification-confirmation");
  EXPECT_EQ(resource.title, "Morvane 原生通知确认");
  EXPECT_EQ(resource.description, "确认启用、禁用或更新当前宿主的原生通知");
  EXPECT_EQ(Text(*resource.meta), R"({"ui":{"csp":{"connectDomains":[],"resourceDomains":[],"frameDomains":[]}}})");
}

}  // namespace
}  // namespace mcpserver
