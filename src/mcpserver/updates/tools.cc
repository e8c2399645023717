/*
 * Publishes the task update tools on an MCP server and carries each call from raw argument text to
 * a canonical JSON answer. A schema built here does double duty: it is shown to the agent, and its
 * keys steer the strict decoding. A call is then validated by value and passed to the update
 * coordinator, whose record is turned into text. Registration happens once, in a fixed order, and
 * does nothing on hosts other than DudoRazed.
 */
#include "mcpserver/updates/tools.h"

#include <string>
#include <utility>

#include "mcpserver/dudorazed_result.h"
#include "mcpserver/task/results.h"
#include "mcpserver/tool_catalog.h"
#include "mcpserver/updates/validation.h"

namespace mcpserver::updates {
namespace {

// The field schemas the three tool schemas share.
mcp::Schema UpdateUUIDSchema() {
  // Lower case only. The third group is free, so any UUID version passes, while the fourth must
  // start with 8, 9, a or b.
  return mcp::Schema::String().Pattern("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
}
mcp::Schema UpdateTaskIDSchema() { return mcp::Schema::String().Pattern("^t_[A-Za-z0-9_-]{16}$"); }
// The prefix plus 16 characters, 19 in all. A task id begins with "t_" instead, so neither kind of
// id can pass for the other.
mcp::Schema UpdateIDSchema() { return mcp::Schema::String().Pattern("^tu_[A-Za-z0-9_-]{16}$"); }

// The common object root: every property added is required, and no other property is allowed.
mcp::Schema TaskUpdateToolRoot() { return mcp::Schema::Object(); }

// A tool that carries only its name, its description and its input schema.
mcp::Tool UpdateTool(std::string_view name, OptionalHost host, mcp::Schema schema) {
  // The row is dereferenced unchecked, so the name must be in the tool catalog. A row without a
  // definition for this host yields an empty description.
  std::optional<ToolDefinition> definition = ToolDefinitionFor(*FindToolRow(name), host);
  mcp::Tool tool;
  tool.name = std::string(name);
  tool.description = definition ? definition->description : std::string();
  tool.input_schema = std::move(schema);
  return tool;
}

// One call: fresh input record, strict decoding, the validator, the handler, the canonical
// DudoRazed text. The wrapper holds no lock and shares nothing between calls.
template <StrictInputRecord In, class Handle>
base::Status AddRawDudoRazedTaskUpdateTool(mcp::Server& server, std::string_view name, OptionalHost host,
                                           mcp::Schema schema, base::Status (*validate)(const In&), Handle handle) {
  // Taken before the schema is moved into the tool below; afterwards it could no longer be read.
  const TaskToolKeys keys = KeysOfSchema(schema);
  // Captures by value, because the server keeps the handler after this function has returned.
  auto handler = [validate, handle, keys](const base::Context& ctx, mcp::ToolCall& call) -> base::Result<mcp::ToolResult> {
    base::Result<In> in = DecodeTaskUpdateToolArguments<In>(call.raw_arguments(), keys);
    // The order matters: the record may be read only after decoding succeeded. Both failures give
    // the same text, as a tool result marked as an error rather than a failed call.
    if (!in.ok() || !validate(*in).ok()) return mcp::ToolResult::Error(std::string(kDudoRazedInvalidTaskArgumentsText));
    return DudoRazedCanonicalJSONResult(handle(ctx, *in).ToJson());
  };
  return server.AddRawTool(UpdateTool(name, host, std::move(schema)), std::move(handler));
}

}  // namespace

mcp::Schema TaskUpdateSourceToolSchema() {
  return TaskUpdateToolRoot()
      .Property("team_id", UpdateUUIDSchema())
      .Property("task_public_id", UpdateTaskIDSchema())
      .Property("update_public_id", UpdateIDSchema());
}

// States only what holds for each field by itself. The ties between fields, such as a branch name
// going with kind "branch" alone, are left to the validator. The lengths 80, 512 and 8192 repeat
// the limits in validation.h and must change with them.
mcp::Schema TaskUpdateSubmitPrepareToolSchema() {
  return TaskUpdateToolRoot()
      .Property("team_id", UpdateUUIDSchema())
      .Property("task_public_id", UpdateTaskIDSchema())
      .Property("parent_update_public_id", UpdateIDSchema())
      .Property("kind", mcp::Schema::String().Enum({"progress", "goal", "branch"}))
      .Property("branch_name", mcp::Schema::String().Nullable().MinLength(1).MaxLength(80))
      .Property("title", mcp::Schema::String().MinLength(1).MaxLength(512))
      .Property("body", mcp::Schema::String().MinLength(1).MaxLength(8192))
      .Property("source_set_id", mcp::Schema::String().Nullable().Pattern("^pf_[A-Za-z0-9_-]{24}$"));
}

mcp::Schema TaskUpdateSubmitCommitToolSchema() {
  return TaskUpdateToolRoot()
      .Property("operation_token", mcp::Schema::String().Pattern("^[A-Za-z0-9_-]{43}$"))
      .Property("confirmation_hash", mcp::Schema::String().Pattern("^[0-9a-f]{64}$"))
      .Property("idempotency_key", mcp::Schema::String().MinLength(1).MaxLength(128));
}

base::Status AddTaskUpdateTools(mcp::Server& server, std::shared_ptr<TaskCoordinator> coordinator, OptionalHost host) {
  if (!IsDudoRazed(host)) return base::Ok();
  // Each handler copies this pointer, so the coordinator lives as long as the server holds any of
  // them.
  std::shared_ptr<TaskCoordinator> c = std::move(coordinator);
  // The first registration that fails ends the function with its error, and the later tools are
  // not tried.
  RETURN_IF_ERROR(AddRawDudoRazedTaskUpdateTool(
      server, kSourceToolName, host, TaskUpdateSourceToolSchema(), &ValidatePrepareTaskUpdateSourceInput,
      [c](const base::Context& ctx, const PrepareTaskUpdateSourceInput& in) { return c->Updates().PrepareSource(ctx, in); }));
  RETURN_IF_ERROR(AddRawDudoRazedTaskUpdateTool(
      server, kPrepareToolName, host, TaskUpdateSubmitPrepareToolSchema(), &ValidatePrepareSubmitTaskUpdateInput,
      [c](const base::Context& ctx, const PrepareSubmitTaskUpdateInput& in) { return c->Updates().PrepareSubmit(ctx, in); }));
  return AddRawDudoRazedTaskUpdateTool(
      server, kCommitToolName, host, TaskUpdateSubmitCommitToolSchema(), &ValidateCommitSubmitTaskUpdateInput,
      [c](const base::Context& ctx, const CommitSubmitTaskUpdateInput& in) { return c->Updates().CommitSubmit(ctx, in); });
}

}  // namespace mcpserver::updates
