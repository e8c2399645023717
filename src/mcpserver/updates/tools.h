// Registration of the three task update tools, DudoRazed only. Every call is decoded strictly
// from its raw arguments (every key required, JSON null counting as given), checked by the
// tool's validator, and answered by the update coordinator's handler as one DudoRazed canonical
// JSON text. Bad arguments answer the fixed invalid-arguments text, marked as an error, and
// reach no handler.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "mcp/schema.h"
#include "mcp/server.h"
#include "mcpserver/host_tool.h"
#include "mcpserver/task/arguments.h"
#include "mcpserver/task/coordinator.h"

namespace mcpserver::updates {

inline constexpr base::Sentinel kErrInvalidTaskUpdateToolArguments{"invalid_task_update_tool_arguments",
                                                                   "invalid Task update tool arguments"};

// The three tools, in registration order.
inline constexpr std::string_view kSourceToolName = "artifact_prepare_task_update_source";
inline constexpr std::string_view kPrepareToolName = "artifact_prepare_submit_task_update";
inline constexpr std::string_view kCommitToolName = "artifact_commit_submit_task_update";

// The input schemas: an object of the listed properties, every one required, nothing else.
mcp::Schema TaskUpdateSourceToolSchema();
mcp::Schema TaskUpdateSubmitPrepareToolSchema();
mcp::Schema TaskUpdateSubmitCommitToolSchema();

// The update tools' strict decoding: the task tools' walk over non-empty arguments (an empty
// text is refused), bytes that are not UTF-8 inside strings read as U+FFFD, and a member set to
// null counting as given. Every failure is kErrInvalidTaskUpdateToolArguments.
template <StrictInputRecord T>
base::Result<T> DecodeTaskUpdateToolArguments(std::string_view raw, const TaskToolKeys& keys) {
  TaskToolArgumentRules rules;
  rules.empty_reads_as_object = false;
  rules.null_counts_as_given = true;
  rules.invalid_utf8 = jsonio::InvalidUtf8::kReplace;
  base::Result<T> in = DecodeTaskToolArguments<T>(raw, keys, rules);
  if (!in.ok()) return kErrInvalidTaskUpdateToolArguments;
  return in;
}

// Registers the three tools when `host` is DudoRazed; nothing on any other host.
base::Status AddTaskUpdateTools(mcp::Server& server, std::shared_ptr<TaskCoordinator> coordinator, OptionalHost host);

}  // namespace mcpserver::updates
