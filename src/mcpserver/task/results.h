// How task outputs reach each host. On hosts other than DudoRazed the four prepare outputs that
// wait for a person carry a confirmation card. On DudoRazed every task output becomes one
// canonical JSON text naming the next step in `action`, with a Chinese `message` and, for the
// eight confirmation-related outputs, a short summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mcp/protocol.h"
#include "mcpserver/host_tool.h"

namespace mcpserver {

// Which task output record a value is. The task tools hand their output here as this kind and
// the record's JSON.
enum class TaskOutputKind {
  kOther,
  kPrepareCreateTask,
  kCommitCreateTask,
  kPrepareTaskStatus,
  kCommitTaskStatus,
  kPrepareDecideTaskOutput,
  kCommitDecideTaskOutput,
  kPrepareSubmitTask,
  kCommitSubmitTask,
};

struct TaskOutput {
  TaskOutputKind kind = TaskOutputKind::kOther;
  mcp::Json json;  // the output record's JSON
};

inline constexpr std::string_view kDudoRazedInvalidTaskArgumentsText =
    R"({"action":"stop_terminal","message":"任务工具参数无效，请重新核对当前操作。","status":"invalid_input"})";
inline constexpr std::string_view kDudoRazedTaskFailureText =
    R"({"action":"stop_terminal","message":"Morvane 暂时无法返回这次结果。","status":"service_unavailable"})";

// The confirmation card result of a prepared create, status change, decision or submission,
// or nothing for any other output.
std::optional<mcp::ToolResult> TaskConfirmationResult(const TaskOutput& output);

// The submit card's description, from a prepared submission's JSON.
std::string TaskSubmitCardDescription(const mcp::Json& prepare_submit);
// Up to three paths joined with "、", followed by " 等" when there are more; empty for none.
std::string TaskSubmitPathSummary(const std::vector<std::string>& paths);

// The DudoRazed JSON of the eight confirmation-related records. Keys: status, action, message,
// failure_code, fallback_action, task_title, artifact_title, expected_status, next_status, decision,
// revision, file_count, total_bytes, paths, retry_after_seconds, automatic_retry_count,
// retry_limit_reached, work_summary, conclusion, allowed_comment_modes, comment_mode,
// summary_comment_status, confirmation_hash, idempotency_key. All but the first three are left
// out when empty, except the two retry members of submissions, written whenever set.
struct DudoRazedTaskSummary {
  std::string status;
  std::string action;
  std::string message;
  std::string failure_code;
  std::string fallback_action;
  std::string task_title;
  std::string artifact_title;
  std::string expected_status;
  std::string next_status;
  std::string decision;
  std::int64_t revision = 0;
  std::int64_t file_count = 0;
  std::int64_t total_bytes = 0;
  std::vector<std::string> paths;
  std::int64_t retry_after_seconds = 0;
  std::optional<std::int64_t> automatic_retry_count;
  std::optional<bool> retry_limit_reached;
  std::string work_summary;
  std::string conclusion;
  std::vector<std::string> allowed_comment_modes;
  std::string comment_mode;
  std::string summary_comment_status;
  std::string confirmation_hash;
  std::string idempotency_key;

  mcp::Json ToJson() const;
};

// The summary of one of the eight records, or nothing for any other output.
std::optional<DudoRazedTaskSummary> DudoRazedTaskConfirmationSummary(const TaskOutput& output);
// The Chinese message for a status; the summary supplies titles, counts and the action.
std::string DudoRazedTaskMessage(std::string_view status, const DudoRazedTaskSummary& summary);
// The DudoRazed JSON before canonical re-encoding.
base::Result<std::string> DudoRazedTaskPayload(const TaskOutput& output);
// One text content of canonical JSON; the fixed failure text with `isError` when the output
// cannot be encoded.
mcp::ToolResult DudoRazedTaskToolResult(const TaskOutput& output);

// A task tool's answer for its host. A prepared submission still waiting for its first commit
// (`next_action` "commit_task_submit" without an `idempotency_key`) is first told to wait for
// the person: "confirm_task_submit_in_dudorazed" on DudoRazed, "confirm_task_submit" elsewhere.
// DudoRazed then gets DudoRazedTaskToolResult; other hosts the output as structured content and
// JSON text, with the card's `_meta` when the output has a card.
mcp::ToolResult TaskToolResult(TaskOutput output, OptionalHost host);

// The answer to task-tool arguments that fail to decode or fail the tool's own check.
mcp::ToolResult InvalidTaskToolArgumentsResult(OptionalHost host);

}  // namespace mcpserver
