// The DudoRazed form of every task tool output: one canonical JSON text naming the next step in
// `action`, with a Chinese `message` and, for the confirmation-related outputs, a short summary.
#include <algorithm>
#include <array>

#include "mcpserver/canonical_json.h"
#include "mcpserver/dudorazed_result.h"
#include "mcpserver/task/confirmation.h"
#include "mcpserver/task/output_fields.h"
#include "mcpserver/task/results.h"

namespace mcpserver {
namespace {

using internal::IntOf;
using internal::NestedTitleOf;
using internal::TextOf;
using internal::TextsOf;

// The actions of a prepared answer that still waits for the person in DudoRazed.
constexpr std::array<std::string_view, 4> kAwaitingActions{"confirm_task_submit_in_dudorazed", "commit_create_task",
                                                           "commit_task_status", "commit_task_decision"};

// The match is exact and steers two things: a prepared output with a listed action gets the
// confirm wording and a fallback action, while one with another action is described as already
// confirmed. A new prepare action that waits for the person has to be added to the list.
bool AwaitsPerson(std::string_view action) {
  return std::find(kAwaitingActions.begin(), kAwaitingActions.end(), action) != kAwaitingActions.end();
}

struct StatusMessage {
  std::string_view status;
  std::string_view message;
};

// Looked up by status alone and before every other rule, so for a status listed here the action
// has no effect. The array size must equal the number of rows: a larger one would leave blank
// rows, and an empty status would match such a row and yield an empty message.
constexpr std::array<StatusMessage, 9> kFixedMessages{{
    {"ok", "已读取最新任务信息。"},
    {"acknowledged", "已读取最新任务信息。"},
    {"comment_added", "已读取最新任务信息。"},
    {"created", "这次操作已经完成。"},
    {"decided", "这次操作已经完成。"},
    {"updated", "这次操作已经完成。"},
    {"submitted", "已提交到任务，正在等待验收。"},
    {"already_submitted", "这个产出物已经提交过，正在等待验收。"},
    {"lease_unavailable", "这个产出物正被其他人编辑，稍后再试。"},
}};

// The kind of operation is not passed in but inferred from the fields FillSummary set, so the
// tests run from the most specific to the least. A task title may be present for all four kinds,
// which is why the creation wording, which needs nothing else, is tested last.
std::string PreparedMessage(const DudoRazedTaskSummary& s) {
  const std::string& t = s.task_title;
  const std::string& a = s.artifact_title;
  // A decision carries an artifact title too, but no paths; requiring both keeps it out of the
  // submission wording.
  if (!s.paths.empty() && !a.empty()) {
    return "请确认把产出物《" + a + "》提交到任务《" + t + "》：" + std::to_string(s.file_count) + " 个文件，共 " +
           std::to_string(s.total_bytes) + " 字节。";
  }
  if (s.decision == "accepted") return "请确认验收任务《" + t + "》的产出物《" + a + "》。";
  // Any non-empty decision other than `accepted` is worded as sending the output back.
  if (!s.decision.empty()) return "请确认退回任务《" + t + "》的产出物《" + a + "》。";
  if (!s.next_status.empty()) {
    return "请确认把任务《" + t + "》的状态从 " + s.expected_status + " 改为 " + s.next_status + "。";
  }
  if (!t.empty()) return "请确认创建任务《" + t + "》。";
  return "请让用户确认这次操作，或者取消。";
}

// Shared by the prepare and the commit of a submission. Assigning the two retry members makes them
// present, so ToJson writes them even as 0 or false; the other kinds leave them unassigned.
void FillSubmitCommon(DudoRazedTaskSummary& s, const mcp::Json& json) {
  s.task_title = TextOf(json, "task_title");
  s.artifact_title = TextOf(json, "artifact_title");
  s.retry_after_seconds = IntOf(json, "retry_after_seconds");
  s.automatic_retry_count = IntOf(json, "automatic_retry_count");
  s.retry_limit_reached = internal::OptionalBoolOf(json, "retry_limit_reached").value_or(false);
  s.comment_mode = TextOf(json, "comment_mode");
}

void FillPrepareSubmit(DudoRazedTaskSummary& s, const mcp::Json& json) {
  FillSubmitCommon(s, json);
  s.file_count = IntOf(json, "file_count");
  s.total_bytes = IntOf(json, "total_bytes");
  s.paths = TextsOf(json, "paths");
  s.work_summary = TextOf(json, "work_summary");
  s.conclusion = TextOf(json, "conclusion");
  s.allowed_comment_modes = TextsOf(json, "allowed_comment_modes");
  s.confirmation_hash = TextOf(json, "confirmation_hash");
  s.idempotency_key = TextOf(json, "idempotency_key");
  // A key given by the output wins; otherwise it is derived from the hash, so a hash of `abc`
  // gives `ck_abc`. Without a hash the key stays empty and is left out of the JSON.
  if (s.idempotency_key.empty() && !s.confirmation_hash.empty()) s.idempotency_key = "ck_" + s.confirmation_hash;
}

// Fills the members of each record; answers false for an output that is none of the eight.
bool FillSummary(DudoRazedTaskSummary& s, const TaskOutput& output) {
  const mcp::Json& json = output.json;
  switch (output.kind) {
    case TaskOutputKind::kPrepareCreateTask:
      // The title of a prepared creation is a top-level member; the other non-submission kinds
      // take theirs from the nested `task` object.
      s.task_title = TextOf(json, "title");
      s.confirmation_hash = TextOf(json, "confirmation_hash");
      return true;
    case TaskOutputKind::kCommitCreateTask:
    case TaskOutputKind::kCommitTaskStatus: s.task_title = NestedTitleOf(json, "task"); return true;
    case TaskOutputKind::kPrepareTaskStatus:
      s.task_title = NestedTitleOf(json, "task");
      s.expected_status = TextOf(json, "expected_status");
      s.next_status = TextOf(json, "next_status");
      s.confirmation_hash = TextOf(json, "confirmation_hash");
      return true;
    case TaskOutputKind::kPrepareDecideTaskOutput:
      // Only the prepare has a decision and a hash to show; it then falls through to share the two
      // nested titles with the commit.
      s.decision = TextOf(json, "decision");
      s.confirmation_hash = TextOf(json, "confirmation_hash");
      [[fallthrough]];
    case TaskOutputKind::kCommitDecideTaskOutput:
      s.task_title = NestedTitleOf(json, "task");
      s.artifact_title = NestedTitleOf(json, "output");
      return true;
    case TaskOutputKind::kPrepareSubmitTask: FillPrepareSubmit(s, json); return true;
    case TaskOutputKind::kCommitSubmitTask:
      FillSubmitCommon(s, json);
      s.revision = IntOf(json, "revision");
      s.summary_comment_status = TextOf(json, "summary_comment_status");
      return true;
    // False sends the caller to the generic form, which keeps the output's own members.
    case TaskOutputKind::kOther: return false;
  }
  return false;
}

// An empty value is left out, so in the JSON an empty text and an absent one look the same.
void PutText(mcp::Json& out, const char* key, const std::string& value) {
  if (!value.empty()) out.Set(key, mcp::Str(value));
}
// Zero counts as absent here. A number whose zero has to be shown must bypass this helper, as
// `automatic_retry_count` does in ToJson.
void PutInt(mcp::Json& out, const char* key, std::int64_t value) {
  if (value != 0) out.Set(key, mcp::Json::Int(value));
}
void PutTexts(mcp::Json& out, const char* key, const std::vector<std::string>& values) {
  if (values.empty()) return;
  mcp::Json list = mcp::Json::EmptyArray();
  for (const std::string& v : values) list.Append(mcp::Str(v));
  out.Set(key, std::move(list));
}

// Any output outside the eight records: its own members, `next_action` renamed to `action`
// whatever its type, and the message of its status.
base::Result<std::string> GenericPayload(const mcp::Json& json) {
  if (!json.is_object()) return jsonio::kWrongType;
  ASSIGN_OR_RETURN(mcp::Json map, NumbersAsDoubles(json));
  const mcp::Json* next = map.Find("next_action");
  // `action` is set even when the output has no `next_action`; it then holds a default-constructed
  // value.
  mcp::Json action = next != nullptr ? *next : mcp::Json();
  mcp::Json shaped = mcp::Json::EmptyObject();
  for (const jsonio::Member& m : map.members()) {
    if (m.key != "next_action") shaped.Set(m.key, m.value);
  }
  // Only the action is filled in, because the message rules choose between several wordings by it.
  DudoRazedTaskSummary summary;
  summary.action = TextOf(json, "next_action");
  shaped.Set("action", std::move(action));
  shaped.Set("message", mcp::Str(DudoRazedMessageOf(json, DudoRazedTaskMessage(TextOf(json, "status"), summary))));
  return mcp::WriteJson(shaped);
}

}  // namespace

// Status, action and message are written even when empty; the other members appear only when they
// hold something. The two retry members are tested for presence, not for value, so a count of 0 is
// still written.
mcp::Json DudoRazedTaskSummary::ToJson() const {
  mcp::Json out = mcp::MakeObject({{"status", mcp::Str(status)}, {"action", mcp::Str(action)}, {"message", mcp::Str(message)}});
  PutText(out, "failure_code", failure_code);
  PutText(out, "fallback_action", fallback_action);
  PutText(out, "task_title", task_title);
  PutText(out, "artifact_title", artifact_title);
  PutText(out, "expected_status", expected_status);
  PutText(out, "next_status", next_status);
  PutText(out, "decision", decision);
  PutInt(out, "revision", revision);
  PutInt(out, "file_count", file_count);
  PutInt(out, "total_bytes", total_bytes);
  PutTexts(out, "paths", paths);
  PutInt(out, "retry_after_seconds", retry_after_seconds);
  if (automatic_retry_count) out.Set("automatic_retry_count", mcp::Json::Int(*automatic_retry_count));
  if (retry_limit_reached) out.Set("retry_limit_reached", mcp::Json::Bool(*retry_limit_reached));
  PutText(out, "work_summary", work_summary);
  PutText(out, "conclusion", conclusion);
  PutTexts(out, "allowed_comment_modes", allowed_comment_modes);
  PutText(out, "comment_mode", comment_mode);
  PutText(out, "summary_comment_status", summary_comment_status);
  PutText(out, "confirmation_hash", confirmation_hash);
  PutText(out, "idempotency_key", idempotency_key);
  return out;
}

std::optional<DudoRazedTaskSummary> DudoRazedTaskConfirmationSummary(const TaskOutput& output) {
  DudoRazedTaskSummary s;
  s.status = TextOf(output.json, "status");
  s.action = TextOf(output.json, "next_action");
  // Has to run before the message is built, since the prepared wording is chosen from the titles,
  // paths, decision and statuses it fills in. None is returned for an output that has no record of
  // its own.
  if (!FillSummary(s, output)) return std::nullopt;
  if (s.status == "prepared" && AwaitsPerson(s.action)) s.fallback_action = "await_dudorazed_manual_input";
  s.failure_code = TextOf(output.json, "failure_code");
  s.message = std::string(DudoRazedMessageOf(output.json, DudoRazedTaskMessage(s.status, s)));
  return s;
}

// The first rule that matches wins, so their order matters: fixed statuses, then prepared, then an
// unknown outcome, and only after those the rules that look at the action. An unknown outcome
// therefore keeps its own wording even if its action starts with `retry_commit_`.
std::string DudoRazedTaskMessage(std::string_view status, const DudoRazedTaskSummary& summary) {
  for (const StatusMessage& row : kFixedMessages) {
    if (row.status == status) return std::string(row.message);
  }
  if (status == "prepared") {
    return AwaitsPerson(summary.action) ? PreparedMessage(summary)
                                        : "这次操作已经确认过，正在按同一次确认继续，不需要再次确认。";
  }
  if (status == "existing_output_decision_required") {
    return "这个任务已经有产出物《" + summary.artifact_title + "》，只能更新它并提交，或者取消。";
  }
  // A change that went out unanswered is never called undone: it may be on the service, or is.
  if (status == kOutcomeUnknown) {
    // The inbox action marks a creation, which has no task to read yet; for the other changes the
    // person is told to read the task itself.
    return summary.action == "list_task_inbox"
               ? "任务可能已经创建，但结果无法确认；请先查看任务收件箱，没有这个任务再重新准备。"
               : "这次操作可能已经完成，但结果无法确认；请先读取任务查看，确认这次更改不在其中再重新准备。";
  }
  // Matches whatever the status is, provided no earlier rule took it. The person is told to repeat
  // the same operation, because preparing anew could make the change twice.
  if (summary.action.starts_with("retry_commit_") || summary.action == "retry_add_task_comment") {
    return "暂时无法确认这次操作是否完成；请稍后用同一操作重试，不要重新准备。";
  }
  // A prepare that finds the asked-for status or decision already on the task.
  if ((status == "status_conflict" || status == "stale_submission") && summary.action == "continue_task") {
    return "这次更改在任务上已经生效，请继续任务。";
  }
  // The confirmation is not one this program can commit (no longer, or not in this process): what
  // became of a change sent under it, the prepare the action names finds out.
  if (status == "prepare_required") return "这次确认已不能提交，请按 action 字段重新准备。";
  // Also the answer for an empty status or one not known here, so a new status still gets a
  // message.
  return "这次操作没有完成，请按 action 字段处理当前状态。";
}

base::Result<std::string> DudoRazedTaskPayload(const TaskOutput& output) {
  if (std::optional<DudoRazedTaskSummary> summary = DudoRazedTaskConfirmationSummary(output)) {
    return mcp::WriteJson(summary->ToJson());
  }
  return GenericPayload(output.json);
}

// The result has a single text item. Only a failure to write or canonicalize the payload sets
// `is_error`; a task status that reports a refusal is still an ordinary result.
mcp::ToolResult DudoRazedTaskToolResult(const TaskOutput& output) {
  mcp::ToolResult result;
  base::Result<std::string> payload = DudoRazedTaskPayload(output);
  // A failed payload is passed on as it is, so the one check below covers both steps.
  base::Result<std::string> canonical = payload.ok() ? CanonicalizeJSONBytes(*payload) : payload;
  if (!canonical.ok()) {
    result.content.push_back(mcp::Content::Text(std::string(kDudoRazedTaskFailureText)));
    result.is_error = true;
    return result;
  }
  result.content.push_back(mcp::Content::Text(std::move(canonical).value()));
  return result;
}

}  // namespace mcpserver
