// The DudoRazed answers of the pull and restore tools, as a message table.
#include "mcpserver/pull/host_adapter.h"

#include <array>

#include "mcpserver/canonical_json.h"
#include "mcpserver/dudorazed_result.h"

namespace mcpserver::pull {
namespace {

// Shapes the JSON of a finished pull or restore into the single text answer DudoRazed gets, and
// supplies fixed error answers where there is no usable output. DudoRazedPullRestoreToolResult
// copies the output's members, puts the next step under `action`, and takes the message from the
// table through MessageOf. Output that is no object or names no next step goes to the encoding
// failure, built by FixedAnswer.
constexpr std::string_view kAny = "*";

// Order carries meaning: rows bound to an action come first and ignore the status, then rows for
// one status of a kind, then that kind's catch-all. A catch-all moved up would hide the rows after
// it.
struct MessageRow {
  std::string_view action;  // kAny: any action of no earlier row
  std::string_view kind;    // "pull", "restore", or kAny
  std::string_view status;  // kAny: any status
  std::string_view message;
};

// The first row that matches wins.
constexpr std::array<MessageRow, 10> kMessages{{
    {"commit_pull", kAny, kAny, "本地没有需要人工确认的更改，可以继续执行拉取。"},
    {"confirm_pull", kAny, kAny,
     "拉取摘要已经准备好，本地更改将在覆盖前备份。优先使用 DudoRazed 原生选项框确认拉取或取消；控件不可用时可直接输入决定或补充信息。"},
    {"commit_restore", kAny, kAny, "已有确认过的恢复操作等待继续，可以继续恢复。"},
    {"confirm_restore", kAny, kAny,
     "恢复摘要已经准备好。优先使用 DudoRazed 原生选项框确认恢复或取消；控件不可用时可直接输入决定或补充信息。"},
    {"confirm_local_overwrite", kAny, kAny,
     "检测到恢复过程中的本地更改，继续恢复会先备份再覆盖。优先使用 DudoRazed 原生选项框确认或取消；控件不可用时可直接输入决定或补充信息。"},
    {kAny, "pull", "pulled", "最新版本已经拉取到本地。"},
    {kAny, "pull", "up_to_date", "本地内容已经是最新版本，无需拉取。"},
    {kAny, "pull", kAny, "这次拉取操作没有完成，请按 action 字段处理当前状态。"},
    {kAny, "restore", "restored", "指定版本已经恢复到本地。"},
    {kAny, "restore", kAny, "这次恢复操作没有完成，请按 action 字段处理当前状态。"},
}};

// The actions a person answers in DudoRazed's own option box.
constexpr std::array<std::string_view, 3> kConfirmations{"confirm_pull", "confirm_restore", "confirm_local_overwrite"};

std::string_view KindText(PullRestoreKind kind) { return kind == PullRestoreKind::kPull ? "pull" : "restore"; }

bool Matches(std::string_view pattern, std::string_view value) { return pattern == kAny || pattern == value; }

// For a pull with action "retry_later" and status "workspace_busy", the action rows fail, "pulled"
// and "up_to_date" fail, and the pull catch-all answers. Both kinds end in such a row, so the
// empty return is reached only if one is taken out of the table.
std::string_view MessageOf(std::string_view action, PullRestoreKind kind, std::string_view status) {
  for (const MessageRow& row : kMessages) {
    if (Matches(row.action, action) && Matches(row.kind, KindText(kind)) && Matches(row.status, status)) {
      return row.message;
    }
  }
  return {};
}

// The action is fixed at "stop_terminal"; callers choose only the status and the words.
mcp::ToolResult FixedAnswer(std::string_view status, std::string_view message) {
  mcp::ToolResult result;
  result.content.push_back(mcp::Content::Text(WriteCanonicalJSON(mcp::MakeObject(
      {{"action", mcp::Str("stop_terminal")}, {"message", mcp::Str(message)}, {"status", mcp::Str(status)}}))));
  result.is_error = true;
  return result;
}

}  // namespace

mcp::ToolResult DudoRazedPullRestoreEncodingFailure(PullRestoreKind kind) {
  return FixedAnswer("service_unavailable", kind == PullRestoreKind::kPull ? "Morvane 暂时无法返回这次拉取结果。"
                                                                           : "Morvane 暂时无法返回这次恢复结果。");
}

mcp::ToolResult DudoRazedPullRestoreInputError(PullRestoreKind kind) {
  return FixedAnswer("invalid_input", kind == PullRestoreKind::kPull ? "Morvane 无法处理这次拉取请求，请检查参数后重试。"
                                                                     : "Morvane 无法处理这次恢复请求，请检查参数后重试。");
}

mcp::ToolResult DudoRazedPullRestoreToolResult(PullRestoreKind kind, const mcp::Json& output) {
  if (!output.is_object()) return DudoRazedPullRestoreEncodingFailure(kind);
  const std::string* next = mcp::FindString(output, "next_action");
  if (next == nullptr || next->empty()) return DudoRazedPullRestoreEncodingFailure(kind);
  const std::string action = *next;
  // A missing status is treated as empty, which matches no named status, so unless the action has
  // its own row the kind's catch-all supplies the message.
  const std::string* status_member = mcp::FindString(output, "status");
  const std::string status = status_member != nullptr ? *status_member : std::string();
  mcp::Json shaped = mcp::Json::EmptyObject();
  // `next_action` is left out of the copy because its value returns as `action` below; the other
  // members keep their values.
  for (const jsonio::Member& member : output.members()) {
    if (member.key != "next_action") shaped.Set(member.key, member.value);
  }
  shaped.Set("action", mcp::Str(action));
  // "commit_pull" and "commit_restore" gain no fallback, since nobody has to decide there.
  if (std::find(kConfirmations.begin(), kConfirmations.end(), action) != kConfirmations.end()) {
    shaped.Set("fallback_action", mcp::Str("await_dudorazed_manual_input"));
  }
  shaped.Set("message", mcp::Str(DudoRazedMessageOf(output, MessageOf(action, kind, status))));
  // The error mark is not set here, even when the message says the operation did not complete; the
  // caller reads that from `action` and `status`.
  mcp::ToolResult result;
  result.content.push_back(mcp::Content::Text(WriteCanonicalJSON(shaped)));
  return result;
}

}  // namespace mcpserver::pull
