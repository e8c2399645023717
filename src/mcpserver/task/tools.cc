/*
 * Registers the task tools on an MCP server by joining, under each tool's name, its schema, its
 * handler and its catalog definition. A call's raw arguments are decoded against the keys of the
 * schema, validated, passed to the coordinator, and the output is shaped for the host. Handlers
 * share ownership of the coordinator, so it lives as long as they do. Two further tools go through
 * their own path, which is open to one host only and returns the coordinator's record unshaped.
 */
#include "mcpserver/task/tools.h"

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "mcpserver/canonical_json.h"
#include "mcpserver/submit/validation.h"
#include "mcpserver/task/arguments.h"
#include "mcpserver/task/results.h"
#include "mcpserver/task/schemas.h"
#include "mcpserver/task/validation.h"
#include "mcpserver/tool_catalog.h"

namespace mcpserver {
namespace {

// Neither of these two names is in kTaskToolNames, so AddTaskTools does not register them; each
// has its own function at the end.
constexpr std::string_view kResolveTaskToolName = "artifact_resolve_task";
constexpr std::string_view kTaskAppToolName = "artifact_prepare_task_app";
constexpr std::string_view kTaskResultUnavailable = "Task tool result unavailable";

using HandlerFactory = std::function<mcp::ToolHandler(const TaskToolKeys& keys)>;

// The answer of an output that cannot be written.
mcp::ToolResult UnavailableTaskResult(OptionalHost host) {
  // The underlying error is dropped here, and the host gets a fixed text.
  return mcp::ToolResult::Error(
      std::string(IsDudoRazed(host) ? kDudoRazedTaskFailureText : kTaskResultUnavailable));
}

// One call of a task tool: strict decoding, the validator, the handler, the host's shape.
template <StrictInputRecord In, class Handle>
HandlerFactory TaskTool(base::Status (*validate)(const In&), OptionalHost host, Handle handle) {
  // Two stages, because the keys are known only once AddTaskTools has found the schema: the outer
  // lambda runs at registration, the inner one on each call. Everything is captured by value,
  // since the table of factories is gone when AddTaskTools returns.
  return [validate, host, handle](const TaskToolKeys& keys) -> mcp::ToolHandler {
    return [validate, host, handle, keys](const base::Context& ctx, mcp::ToolCall& call) -> base::Result<mcp::ToolResult> {
      base::Result<In> in = DecodeTaskToolArguments<In>(call.raw_arguments(), keys);
      // Failed decoding and failed validation get the same answer, and the handler does not run.
      // The refusal is a tool result marked as an error, not an error of the call itself.
      if (!in.ok() || !validate(*in).ok()) return InvalidTaskToolArgumentsResult(host);
      base::Result<TaskOutput> output = handle(ctx, *in);
      // Of the handlers below only artifact_get_task_context can get here, when its JSON cannot be
      // built; the others always return an output.
      if (!output.ok()) return UnavailableTaskResult(host);
      return TaskToolResult(std::move(output).value(), host);
    };
  };
}

template <class Out>
TaskOutput Shaped(TaskOutputKind kind, const Out& out) {
  // For records whose ToJson cannot fail; the kind travels along because TaskToolResult chooses by
  // it.
  return TaskOutput{kind, out.ToJson()};
}

// The parameter is a reference, but each lambda copies the shared_ptr, which keeps the coordinator
// alive. The string_view keys point at literals, so they outlast the map. A name without an entry
// here is passed over by AddTaskTools.
std::map<std::string_view, HandlerFactory> TaskHandlers(const std::shared_ptr<TaskCoordinator>& c, OptionalHost host) {
  using K = TaskOutputKind;
  using R = base::Result<TaskOutput>;
  std::map<std::string_view, HandlerFactory> handlers;
  handlers["artifact_list_task_inbox"] =
      TaskTool(&ValidateListTaskInboxInput, host, [c](const base::Context& ctx, const ListTaskInboxInput& in) -> R {
        return Shaped(K::kOther, c->ListInbox(ctx, in));
      });
  handlers["artifact_get_task_context"] =
      TaskTool(&ValidateGetTaskContextInput, host, [c](const base::Context& ctx, const GetTaskContextInput& in) -> R {
        // ToJson can fail for a context, so this handler does not use Shaped; the error is
        // returned and becomes the unavailable answer.
        ASSIGN_OR_RETURN(jsonio::Value json, c->GetContext(ctx, in).ToJson());
        return TaskOutput{K::kOther, std::move(json)};
      });
  handlers["artifact_ack_task_context"] =
      TaskTool(&ValidateAckTaskContextInput, host, [c](const base::Context& ctx, const AckTaskContextInput& in) -> R {
        return Shaped(K::kOther, c->AckContext(ctx, in));
      });
  // From here on a prepare or commit tool passes its own kind. It has to match the coordinator
  // method called, or the output would be shaped as that of another operation.
  handlers["artifact_prepare_create_task"] = TaskTool(
      &ValidatePrepareCreateTaskInput, host, [c](const base::Context& ctx, const PrepareCreateTaskInput& in) -> R {
        return Shaped(K::kPrepareCreateTask, c->PrepareCreateTask(ctx, in));
      });
  // The create, status and decide commits share one input type and one validator; they differ in
  // the coordinator method and the kind.
  handlers["artifact_commit_create_task"] = TaskTool(
      &ValidateCommitTaskOperationInput, host, [c](const base::Context& ctx, const CommitTaskOperationInput& in) -> R {
        return Shaped(K::kCommitCreateTask, c->CommitCreateTask(ctx, in));
      });
  handlers["artifact_prepare_update_task_status"] = TaskTool(
      &ValidatePrepareTaskStatusInput, host, [c](const base::Context& ctx, const PrepareTaskStatusInput& in) -> R {
        return Shaped(K::kPrepareTaskStatus, c->PrepareTaskStatus(ctx, in));
      });
  handlers["artifact_commit_update_task_status"] = TaskTool(
      &ValidateCommitTaskOperationInput, host, [c](const base::Context& ctx, const CommitTaskOperationInput& in) -> R {
        return Shaped(K::kCommitTaskStatus, c->CommitTaskStatus(ctx, in));
      });
  handlers["artifact_prepare_decide_task_output"] =
      TaskTool(&ValidatePrepareDecideTaskOutputInput, host,
               [c](const base::Context& ctx, const PrepareDecideTaskOutputInput& in) -> R {
                 return Shaped(K::kPrepareDecideTaskOutput, c->PrepareDecideTaskOutput(ctx, in));
               });
  handlers["artifact_commit_decide_task_output"] = TaskTool(
      &ValidateCommitTaskOperationInput, host, [c](const base::Context& ctx, const CommitTaskOperationInput& in) -> R {
        return Shaped(K::kCommitDecideTaskOutput, c->CommitDecideTaskOutput(ctx, in));
      });
  // The submission steps go through the coordinator's Submit() part. Its prepare output is the one
  // whose next_action TaskToolResult may rewrite.
  handlers["artifact_prepare_submit_task_output"] = TaskTool(
      &submit::ValidatePrepareSubmitInput, host, [c](const base::Context& ctx, const PrepareSubmitTaskInput& in) -> R {
        return TaskOutput{K::kPrepareSubmitTask, c->Submit().Prepare(ctx, in).ToJson()};
      });
  handlers["artifact_mark_task_submit_dispatched"] = TaskTool(
      &submit::ValidateDispatchInput, host, [c](const base::Context& ctx, const MarkTaskSubmitDispatchedInput& in) -> R {
        return Shaped(K::kOther, c->Submit().Dispatch(ctx, in));
      });
  // Uses the input type of the other commits but a validator of its own. The two extra optional
  // arguments get through decoding because the keys come from this tool's schema.
  handlers["artifact_commit_submit_task_output"] = TaskTool(
      &submit::ValidateCommitSubmitInput, host, [c](const base::Context& ctx, const CommitTaskOperationInput& in) -> R {
        return Shaped(K::kCommitSubmitTask, c->Submit().Commit(ctx, in));
      });
  handlers["artifact_add_task_comment"] =
      TaskTool(&ValidateAddTaskCommentInput, host, [c](const base::Context& ctx, const AddTaskCommentInput& in) -> R {
        return Shaped(K::kOther, c->AddComment(ctx, in));
      });
  return handlers;
}

mcp::Tool TaskToolFor(std::string_view name, OptionalHost host, mcp::Schema schema) {
  // The name must have a catalog row and a definition for this host, because both lookups are
  // dereferenced directly. A new tool therefore needs its catalog entry before it is registered.
  std::optional<ToolDefinition> definition = ToolDefinitionFor(*FindToolRow(name), host);
  mcp::Tool tool;
  tool.name = definition->name;
  tool.description = definition->description;
  tool.input_schema = std::move(schema);
  tool.meta = definition->meta;
  return tool;
}

// The caller looks only at whether this is ok, so the particular error does not reach the host,
// which gets the common text for invalid arguments.
base::Status ValidateResolveTaskInput(const ResolveTaskInput& in) {
  if (!ValidTaskToolPublicID("t_", in.task_public_id)) return kErrInvalidTaskResolveInput;
  return base::Ok();
}

// The DudoRazed-only raw task tools: strict decoding and the validator as for every task tool,
// then the handler's record itself as one canonical JSON text (keys sorted), never reshaped into
// action and message and never marked as an error.
template <StrictInputRecord In, class Handle>
base::Status AddRawDudoRazedTaskTool(mcp::Server& server, std::string_view name, OptionalHost host, mcp::Schema schema,
                                     base::Status (*validate)(const In&), Handle handle) {
  // For another host nothing is registered and the answer is still ok, so callers need not ask
  // about the host first.
  if (!IsDudoRazed(host)) return base::Ok();
  // Taken before the schema is moved into the tool at the end; read after that, the keys would
  // come from a moved-from value.
  const TaskToolKeys keys = KeysOfSchema(schema);
  auto handler = [validate, handle, keys](const base::Context& ctx, mcp::ToolCall& call) -> base::Result<mcp::ToolResult> {
    base::Result<In> in = DecodeTaskToolArguments<In>(call.raw_arguments(), keys);
    if (!in.ok() || !validate(*in).ok()) {
      // Needs no choice of text by host, as the handler exists for one host only.
      return mcp::ToolResult::Error(std::string(kDudoRazedInvalidTaskArgumentsText));
    }
    mcp::ToolResult result;
    result.content.push_back(mcp::Content::Text(WriteCanonicalJSON(handle(ctx, *in).ToJson())));
    return result;
  };
  return server.AddRawTool(TaskToolFor(name, host, std::move(schema)), std::move(handler));
}

}  // namespace

base::Status AddTaskTools(mcp::Server& server, std::shared_ptr<TaskCoordinator> coordinator, OptionalHost host) {
  std::map<std::string, mcp::Schema, std::less<>> schemas = TaskToolSchemas();
  std::map<std::string_view, HandlerFactory> handlers = TaskHandlers(coordinator, host);
  // The submission tools join the table when their handlers exist.
  for (std::string_view name : kTaskToolNames) {
    auto handler = handlers.find(name);
    if (handler == handlers.end()) continue;
    // Dereferenced without a test, so every name that has a handler must have an entry in
    // TaskToolSchemas.
    const mcp::Schema& schema = schemas.find(name)->second;
    // The tool takes a copy of the schema, and the handler gets the keys of that same schema, so
    // what is published and what is decoded agree. The first failure ends the loop, and tools
    // added before it are not taken back here.
    RETURN_IF_ERROR(server.AddRawTool(TaskToolFor(name, host, schema), handler->second(KeysOfSchema(schema))));
  }
  return base::Ok();
}

// The lambda returns the coordinator's record as it is; the shared path calls ToJson on it and
// writes the text.
base::Status AddTaskResolveTool(mcp::Server& server, std::shared_ptr<TaskCoordinator> coordinator, OptionalHost host) {
  return AddRawDudoRazedTaskTool(server, kResolveTaskToolName, host, ResolveTaskSchema(), &ValidateResolveTaskInput,
                                 [coordinator](const base::Context& ctx, const ResolveTaskInput& in) {
                                   return coordinator->ResolveTask(ctx, in);
                                 });
}

// Follows the same path as AddTaskResolveTool, but its input also requires the team.
base::Status AddTaskAppTool(mcp::Server& server, std::shared_ptr<TaskCoordinator> coordinator, OptionalHost host) {
  return AddRawDudoRazedTaskTool(server, kTaskAppToolName, host, TaskAppToolSchema(), &ValidatePrepareTaskAppInput,
                                 [coordinator](const base::Context& ctx, const PrepareTaskAppInput& in) {
                                   return coordinator->PrepareTaskApp(ctx, in);
                                 });
}

}  // namespace mcpserver
