/*
 * Turns a task tool's output, or its refused arguments, into the result shape of the calling host.
 */
#include "mcpserver/task/output_fields.h"
#include "mcpserver/task/arguments.h"
#include "mcpserver/task/results.h"

namespace mcpserver {

mcp::ToolResult TaskToolResult(TaskOutput output, OptionalHost host) {
  mcp::Json& json = output.json;
  // A submission prepared without a key must be confirmed before it is committed. This runs first
  // so that both result shapes below carry the changed step.
  if (output.kind == TaskOutputKind::kPrepareSubmitTask && internal::TextOf(json, "next_action") == "commit_task_submit" &&
      internal::TextOf(json, "idempotency_key").empty()) {
    json.Set("next_action", mcp::Str(IsDudoRazed(host) ? "confirm_task_submit_in_dudorazed" : "confirm_task_submit"));
  }
  if (IsDudoRazed(host)) return DudoRazedTaskToolResult(output);
  mcp::ToolResult result;
  result.content.push_back(mcp::Content::Text(mcp::WriteJson(json)));
  result.structured_content = json;
  // Only the card's meta is taken; text and structured content stay the plain JSON.
  if (std::optional<mcp::ToolResult> card = TaskConfirmationResult(output)) result.meta = std::move(card->meta);
  return result;
}

mcp::ToolResult InvalidTaskToolArgumentsResult(OptionalHost host) {
  return mcp::ToolResult::Error(std::string(IsDudoRazed(host) ? kDudoRazedInvalidTaskArgumentsText
                                                              : kErrInvalidTaskToolArguments.text));
}

}  // namespace mcpserver
