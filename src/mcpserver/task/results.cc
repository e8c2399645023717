// How task outputs reach hosts other than DudoRazed (the confirmation card of a prepare waiting for a
// person), and the one answer of every task tool whose arguments do not decode. The DudoRazed forms are
// in dudorazed_results.cc.
#include "mcpserver/task/results.h"

#include <array>

#include "mcpserver/confirmation_card.h"
#include "mcpserver/task/arguments.h"
#include "mcpserver/task/output_fields.h"

namespace mcpserver {
namespace {

using internal::NestedTitleOf;
using internal::TextOf;

// One row per output that can have a card. `output` and `next_action` decide whether the row
// applies; the other members are copied into the card. The views don't own their text, so rows
// must point at storage that outlives them, such as the literals below.
struct TaskCardRow {
  TaskOutputKind output;
  std::string_view next_action;
  std::string_view kind;
  std::string_view title;
  std::string_view commit_tool;
  std::string_view dispatch_tool;
};

// Only the submission has a dispatch tool; the empty string in the other rows is copied to their
// cards as it is. A new kind of card also needs a case in FillDescription, or it gets the
// submission's text.
constexpr std::array<TaskCardRow, 4> kTaskCards{{
    {TaskOutputKind::kPrepareCreateTask, "commit_create_task", "create_task", "创建任务",
     "artifact_commit_create_task", ""},
    {TaskOutputKind::kPrepareTaskStatus, "commit_task_status", "task_status", "更新任务状态",
     "artifact_commit_update_task_status", ""},
    {TaskOutputKind::kPrepareDecideTaskOutput, "commit_task_decision", "decide_task_output", "验收任务产出物",
     "artifact_commit_decide_task_output", ""},
    {TaskOutputKind::kPrepareSubmitTask, "confirm_task_submit", "submit_task_output", "提交产出物到任务",
     "artifact_commit_submit_task_output", "artifact_mark_task_submit_dispatched"},
}};

// The pointer refers to the static table, so it stays valid and must not be freed. Null means that
// this kind has no card.
const TaskCardRow* CardRowFor(TaskOutputKind kind) {
  for (const TaskCardRow& row : kTaskCards) {
    if (row.output == kind) return &row;
  }
  return nullptr;
}

// Only the two lists the card app knows how to offer make a submit card.
std::optional<std::vector<CommentModeChoice>> CommentModesFor(const std::vector<std::string>& allowed) {
  // The comparison covers order and length: the two modes in reverse order, a repeated mode or an
  // empty list all give nothing.
  const CommentModeChoice only{"确认发布", "submit_only"};
  const CommentModeChoice with_summary{"确认发布且发布 AI 摘要评论", "submit_with_ai_summary"};
  if (allowed == std::vector<std::string>{"submit_only"}) return std::vector{only};
  if (allowed == std::vector<std::string>{"submit_only", "submit_with_ai_summary"}) return std::vector{only, with_summary};
  return std::nullopt;
}

void FillDescription(ConfirmationCard& card, TaskOutputKind kind, const mcp::Json& json) {
  switch (kind) {
    case TaskOutputKind::kPrepareCreateTask:
      card.description = TextOf(json, "title");
      card.confirm_label = "确认创建";
      break;
    case TaskOutputKind::kPrepareTaskStatus:
      card.description = TextOf(json, "expected_status") + " -> " + TextOf(json, "next_status");
      card.confirm_label = "确认更新";
      break;
    case TaskOutputKind::kPrepareDecideTaskOutput:
      card.description = TextOf(json, "decision");
      // Any decision other than "accepted", including a missing one, gets the return label.
      card.confirm_label = card.description == "accepted" ? "确认验收" : "确认退回";
      break;
    // Reached only by submissions, since the caller has already turned away kinds without a row.
    default:
      card.description = TaskSubmitCardDescription(json);
      card.confirm_label = "确认";
      break;
  }
}

}  // namespace

std::optional<mcp::ToolResult> TaskConfirmationResult(const TaskOutput& output) {
  const TaskCardRow* row = CardRowFor(output.kind);
  const mcp::Json& json = output.json;
  // The row test comes first because the last test dereferences it. A "prepared" output whose
  // next_action differs from its row gets no card.
  if (row == nullptr || TextOf(json, "status") != "prepared" || TextOf(json, "next_action") != row->next_action) {
    return std::nullopt;
  }
  ConfirmationCard card;
  card.kind = std::string(row->kind);
  card.title = std::string(row->title);
  card.commit_tool = std::string(row->commit_tool);
  card.dispatch_tool = std::string(row->dispatch_tool);
  FillDescription(card, output.kind, json);
  const std::string hash = TextOf(json, "confirmation_hash");
  // Derived from the hash, so preparing the same hash again gives the same key: "ab12" becomes
  // "ck_ab12". A submission that carries its own non-empty key uses that instead.
  std::string key = "ck_" + hash;
  if (output.kind == TaskOutputKind::kPrepareSubmitTask) {
    card.comment_modes = CommentModesFor(internal::TextsOf(json, "allowed_comment_modes"));
    // Without a known list of modes there is no card at all, rather than a card that lacks the
    // choice.
    if (!card.comment_modes) return std::nullopt;
    card.work_summary = TextOf(json, "work_summary");
    card.conclusion = TextOf(json, "conclusion");
    if (std::string own = TextOf(json, "idempotency_key"); !own.empty()) key = own;
  }
  card.commit_args = mcp::MakeObject({{"confirmation_hash", mcp::Str(hash)}, {"idempotency_key", mcp::Str(key)}});
  return ConfirmationCallToolResult(card);
}

// Titles and paths are skipped when empty, but both counts are always shown, as 0 when missing.
// Task "A" with 2 files, 300 bytes and no artifact title or paths gives "任务《A》 · 2 个文件 · 300 字节".
std::string TaskSubmitCardDescription(const mcp::Json& prepare_submit) {
  std::vector<std::string> parts;
  if (std::string task = TextOf(prepare_submit, "task_title"); !task.empty()) parts.push_back("任务《" + task + "》");
  if (std::string artifact = TextOf(prepare_submit, "artifact_title"); !artifact.empty()) {
    parts.push_back("产出物《" + artifact + "》");
  }
  parts.push_back(std::to_string(internal::IntOf(prepare_submit, "file_count")) + " 个文件");
  parts.push_back(std::to_string(internal::IntOf(prepare_submit, "total_bytes")) + " 字节");
  if (std::string paths = TaskSubmitPathSummary(internal::TextsOf(prepare_submit, "paths")); !paths.empty()) {
    parts.push_back(paths);
  }
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : " · ") + part;
  return out;
}

// Paths a, b, c and d give "a、b、c 等"; exactly three give "a、b、c" with no suffix.
std::string TaskSubmitPathSummary(const std::vector<std::string>& paths) {
  std::string out;
  for (std::size_t i = 0; i < paths.size() && i < 3; ++i) out += (i == 0 ? "" : "、") + paths[i];
  if (paths.size() > 3) out += " 等";
  return out;
}

mcp::ToolResult TaskToolResult(TaskOutput output, OptionalHost host) {
  mcp::Json& json = output.json;
  // Must run before the card is looked up and the JSON is written: the submission's row matches
  // only "confirm_task_submit", so with the old value no card would be made. With an
  // idempotency_key present, "commit_task_submit" is kept and the output gets no card.
  if (output.kind == TaskOutputKind::kPrepareSubmitTask && internal::TextOf(json, "next_action") == "commit_task_submit" &&
      internal::TextOf(json, "idempotency_key").empty()) {
    json.Set("next_action", mcp::Str(IsDudoRazed(host) ? "confirm_task_submit_in_dudorazed" : "confirm_task_submit"));
  }
  if (IsDudoRazed(host)) return DudoRazedTaskToolResult(output);
  mcp::ToolResult result;
  result.content.push_back(mcp::Content::Text(mcp::WriteJson(json)));
  result.structured_content = json;
  // Only the card's meta is taken; the content stays the output's own JSON, in step with
  // structured_content.
  if (std::optional<mcp::ToolResult> card = TaskConfirmationResult(output)) result.meta = std::move(card->meta);
  return result;
}

mcp::ToolResult InvalidTaskToolArgumentsResult(OptionalHost host) {
  return mcp::ToolResult::Error(std::string(IsDudoRazed(host) ? kDudoRazedInvalidTaskArgumentsText
                                                              : kErrInvalidTaskToolArguments.text));
}

}  // namespace mcpserver
