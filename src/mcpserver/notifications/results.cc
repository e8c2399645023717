/*
 * Turns the JSON output of a notification tool into the result a host receives.
 * NativeNotificationResult is the entry: it decides whether the output is a prepared change that
 * Codex may see only in reduced form, then serializes it. For DudoRazed that text goes through
 * DudoRazedNativeNotificationJSON, which renames one key, fills in a message and writes canonical
 * JSON; another host gets the text, the same JSON as structured content and the optional card.
 * Messages are looked up by status, except that the wording for a prepared change is built from
 * its change and versions.
 */
#include "mcpserver/notifications/results.h"

#include <array>

#include "mcpserver/canonical_json.h"
#include "mcpserver/task/output_fields.h"

namespace mcpserver {
namespace {

constexpr std::string_view kNotificationsUnavailableMessage = "Morvane 暂时无法返回原生通知结果。";
// Complete JSON, so it can be returned when parsing has already failed. Its message repeats
// kNotificationsUnavailableMessage literally, so the two texts must be changed together.
constexpr std::string_view kDudoRazedFailure =
    R"({"status":"service_unavailable","action":"stop_terminal","message":"Morvane 暂时无法返回原生通知结果。"})";
constexpr std::string_view kEnded = "这次原生通知操作已终止；如仍需变更，请基于当前状态重新开始。";

struct MessageRow {
  std::string_view status;
  std::string_view message;
};

// The count must match the rows: a larger one would add rows with an empty status and message, and
// an empty status would then match one of them instead of reaching kOtherMessage. The status
// prepared has no row because its text depends on the change.
constexpr std::array<MessageRow, 18> kMessages{{
    {"enabled", "当前宿主的原生通知已经启用且版本一致。"},
    {"disabled", "当前宿主的原生通知尚未启用。"},
    {"update_required", "当前宿主的原生通知需要更新。"},
    {"invalid_input", kNativeNotificationInvalidInputMessage},
    {"transport_unknown", "原生通知提交的传输结果未知；请先重新查询状态，不要重试旧操作。"},
    {"operation_not_found", kEnded},
    {"confirmation_expired", kEnded},
    {"operation_superseded", kEnded},
    {"confirmation_choice_mismatch", kEnded},
    {"package_unavailable", "当前安装包不包含可用的原生通知组件；请升级客户端。"},
    {"service_unavailable", kNotificationsUnavailableMessage},
    {"identity_unavailable", "当前宿主的原生通知身份不可用，操作已停止。"},
    {"task_binding_required", "当前 Task 尚未绑定；请先在 Workbench 完成 TaskBinding。"},
    {"permission_unavailable", "系统没有授予原生通知权限，操作已停止。"},
    {"native_notifications_enabled", "原生通知已经启用。"},
    {"native_notifications_updated", "原生通知已经更新。"},
    {"native_notifications_disabled", "原生通知已经禁用。"},
    {"workspace_authorization_required", "当前工作区尚未授权；完成工作区授权后再检查原生通知状态。"},
}};
constexpr std::string_view kOtherMessage = "Morvane 已返回原生通知状态，请按 action 继续处理。";

constexpr std::string_view kOptionBox = "优先使用 DudoRazed 原生选项框确认";
constexpr std::string_view kOptionBoxEnd = "或取消；控件不可用时接受普通输入作为最后保底。";

// Under Codex the model sees a prepared change without its token, hash, expiry and options.
mcp::Json ReducedPrepared(const mcp::Json& output) {
  mcp::Json reduced = mcp::Json::EmptyObject();
  auto copy = [&](std::string_view key) { reduced.Set(std::string(key), mcp::Str(internal::TextOf(output, key))); };
  // These keys are set even when their text is empty, whereas the two versions below are left out
  // when empty.
  for (std::string_view key : {"schema_version", "status", "next_action", "host", "platform", "identity", "change"}) {
    copy(key);
  }
  for (std::string_view key : {"previous_version", "next_version"}) {
    if (!internal::TextOf(output, key).empty()) copy(key);
  }
  copy("permission");
  return reduced;
}

}  // namespace

mcp::Json NativeNotificationInvalidInput() {
  return mcp::MakeObject({{"status", mcp::Str("invalid_input")},
                          {"next_action", mcp::Str("stop_terminal")},
                          {"message", mcp::Str(kNativeNotificationInvalidInputMessage)}});
}

std::string DudoRazedNativeNotificationMessage(const mcp::Json& output) {
  const std::string status = internal::TextOf(output, "status");
  const std::string change = internal::TextOf(output, "change");
  if (status == "prepared") {
    if (change == "update") {
      return "原生通知更新摘要已经准备好：" + internal::TextOf(output, "previous_version") + " -> " +
             internal::TextOf(output, "next_version") + "。" + std::string(kOptionBox) + "更新" + std::string(kOptionBoxEnd);
    }
    if (change == "disable") return "原生通知禁用摘要已经准备好。" + std::string(kOptionBox) + "禁用" + std::string(kOptionBoxEnd);
    // Reached for enable, and also for any change text other than update and disable.
    return "原生通知启用摘要已经准备好。" + std::string(kOptionBox) + "启用" + std::string(kOptionBoxEnd);
  }
  for (const MessageRow& row : kMessages) {
    if (row.status == status) return std::string(row.message);
  }
  return std::string(kOtherMessage);
}

std::string DudoRazedNativeNotificationJSON(std::string_view json) {
  auto parsed = mcp::ParseJson(json, json.size() + 1, true);
  if (!parsed.ok() || !parsed->is_object()) return std::string(kDudoRazedFailure);
  mcp::Json shaped = mcp::Json::EmptyObject();
  for (const jsonio::Member& member : parsed->members()) {
    // Only this key is renamed; the others, operation_token and confirmation_hash included, pass
    // through with their values.
    shaped.Set(member.key == "next_action" ? "action" : member.key, member.value);
  }
  const mcp::Json* status = shaped.Find("status");
  const mcp::Json* action = shaped.Find("action");
  // Looks for action, not next_action, so this test has to follow the renaming loop.
  if (status != nullptr && status->is_string() && status->string_value() == "prepared" && action != nullptr &&
      action->is_string() && action->string_value() == "confirm_native_notification_change") {
    shaped.Set("fallback_action", mcp::Str("await_dudorazed_manual_input"));
  }
  const mcp::Json* message = shaped.Find("message");
  // A usable message already in the output wins, as with NativeNotificationInvalidInput; a
  // missing, non-string or blank one is replaced.
  if (message == nullptr || !message->is_string() || IsBlank(message->string_value())) {
    shaped.Set("message", mcp::Str(DudoRazedNativeNotificationMessage(shaped)));
  }
  return WriteCanonicalJSON(shaped);
}

mcp::ToolResult NativeNotificationResult(OptionalHost host, const mcp::Json& output, std::optional<mcp::Json> card_meta,
                                         bool is_error) {
  const bool prepared = internal::TextOf(output, "status") == "prepared" &&
                        internal::TextOf(output, "schema_version") == "morvane.native-notification-change-prepare/v1";
  mcp::Json shown = IsCodex(host) && prepared ? ReducedPrepared(output) : output;
  // Written from the record after any reduction, and before that record is moved into the
  // structured content below.
  std::string text = mcp::WriteJson(shown);
  mcp::ToolResult result;
  result.is_error = is_error;
  if (IsDudoRazed(host)) {
    // This text is the whole answer for DudoRazed: card_meta is dropped and no structured content
    // is set.
    result.content.push_back(mcp::Content::Text(DudoRazedNativeNotificationJSON(text)));
    return result;
  }
  result.content.push_back(mcp::Content::Text(text));
  result.structured_content = std::move(shown);
  if (card_meta.has_value()) result.meta = std::move(card_meta);
  return result;
}

}  // namespace mcpserver
