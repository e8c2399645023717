/*
 * Registers tools whose handlers yield a plain output and shapes each reply for the host.
 * AddErasedHostTool chooses the shape once, at registration, and wraps the handler accordingly.
 * DudoRazed gets a tool without meta or output schema and a result formed from the output alone;
 * other hosts get both and a structured result. In either form, a reply that refuses the arguments
 * passes through unshaped.
 */
#include "mcpserver/host_tool.h"

#include "mcpserver/dudorazed_result.h"

namespace mcpserver {

// An unset host compares unequal, so it is treated as neither DudoRazed nor Codex.
bool IsDudoRazed(OptionalHost host) { return host == credentialstore::Host::kDudorazed; }
bool IsCodex(OptionalHost host) { return host == credentialstore::Host::kCodex; }

mcp::ToolResult TypedToolResult(std::optional<mcp::ToolResult> own, const mcp::Json& output) {
  mcp::ToolResult result = own ? std::move(*own) : mcp::ToolResult{};
  result.structured_content = output;
  // Content the handler supplied is kept; only an empty list is filled with the output as JSON
  // text, so the result is never without content.
  if (result.content.empty()) result.content.push_back(mcp::Content::Text(mcp::WriteJson(output)));
  return result;
}

namespace internal {

mcp::Tool ToolOf(const ToolDefinition& definition, mcp::Schema input_schema) {
  mcp::Tool tool;
  tool.name = definition.name;
  tool.title = definition.title;
  tool.description = definition.description;
  tool.input_schema = std::move(input_schema);
  tool.annotations = definition.annotations;
  tool.meta = definition.meta;
  return tool;
}

namespace {

base::Result<mcp::ToolResult> AnswerTyped(const ErasedHandler& handler, const base::Context& ctx, mcp::ToolCall& call) {
  ASSIGN_OR_RETURN(ErasedReply reply, handler(ctx, call));
  // A refusal must carry its result, which is dereferenced here; the output is ignored.
  if (reply.arguments_refused) return std::move(*reply.result);
  return TypedToolResult(std::move(reply.result), reply.output);
}

// Cards and handler errors have no DudoRazed form: the output alone is shaped, and an error
// becomes the fixed failure answer.
mcp::ToolResult AnswerDudoRazed(const ErasedHandler& handler, const DudoRazedForm& form, const base::Context& ctx,
                                mcp::ToolCall& call) {
  base::Result<ErasedReply> reply = handler(ctx, call);
  if (!reply.ok()) return DudoRazedFailureResult();
  if (reply->arguments_refused) return std::move(*reply->result);
  // A tool without a form of its own falls back to canonical JSON.
  return form ? form(reply->output) : DudoRazedCanonicalJSONResult(reply->output);
}

}  // namespace

base::Status AddErasedHostTool(mcp::Server& server, const ToolDefinition& definition, OptionalHost host,
                               mcp::Schema input_schema, mcp::Schema output_schema, ErasedHandler handler,
                               DudoRazedForm dudorazed_form) {
  mcp::Tool tool = ToolOf(definition, std::move(input_schema));
  if (IsDudoRazed(host)) {
    tool.meta.reset();
    return server.AddTool(std::move(tool), [handler = std::move(handler), form = std::move(dudorazed_form)](
                                               const base::Context& ctx, mcp::ToolCall& call)
                                               -> base::Result<mcp::ToolResult> {
      return AnswerDudoRazed(handler, form, ctx, call);
    });
  }
  tool.output_schema = std::move(output_schema);
  return server.AddTool(std::move(tool), [handler = std::move(handler)](const base::Context& ctx, mcp::ToolCall& call) {
    return AnswerTyped(handler, ctx, call);
  });
}

}  // namespace internal
}  // namespace mcpserver
