// The registrar the pull and restore tools share. On every host but DudoRazed a tool is the
// ordinary typed tool (its output as structured content, a card beside it when the handler made
// one). DudoRazed shows no cards, so there a tool is raw: its arguments are decoded strictly by
// the hand-written-schema decoder, and its answer is one JSON text with `action`, `status`, a
// Chinese `message` and, where a person decides in DudoRazed's own option box, `fallback_action`.
#pragma once

#include <string_view>
#include <utility>

#include "base/result.h"
#include "mcp/server.h"
#include "mcpserver/host_tool.h"
#include "mcpserver/task/arguments.h"

namespace mcpserver::pull {

// Which family's words a DudoRazed answer uses.
enum class PullRestoreKind { kPull, kRestore };

// The DudoRazed answer of an output's JSON: `next_action` becomes `action`, a confirmation
// waiting for a person gains `fallback_action`, the message follows the action, the kind and the
// status; keys sorted, numbers as written. An output without a non-empty `next_action` gives the
// encoding failure.
mcp::ToolResult DudoRazedPullRestoreToolResult(PullRestoreKind kind, const mcp::Json& output);
// "service_unavailable" / "stop_terminal", marked as an error.
mcp::ToolResult DudoRazedPullRestoreEncodingFailure(PullRestoreKind kind);
// "invalid_input" / "stop_terminal" for arguments that did not decode, marked as an error.
mcp::ToolResult DudoRazedPullRestoreInputError(PullRestoreKind kind);

template <InputRecord In, OutputRecord Out>
base::Status AddPullRestoreTool(mcp::Server& server, const ToolDefinition& definition, OptionalHost host,
                                PullRestoreKind kind, HostToolHandler<In, Out> handler) {
  if (!IsDudoRazed(host)) return AddHostTool<In, Out>(server, definition, host, std::move(handler));
  mcp::Schema schema = In::Schema();
  TaskToolKeys keys = KeysOfSchema(schema);
  mcp::Tool tool = internal::ToolOf(definition, std::move(schema));
  tool.meta.reset();
  return server.AddRawTool(
      std::move(tool), [kind, keys = std::move(keys), handler = std::move(handler)](
                           const base::Context& ctx, mcp::ToolCall& call) -> base::Result<mcp::ToolResult> {
        base::Result<In> input = DecodeTaskToolArguments<In>(call.raw_arguments(), keys);
        if (!input.ok()) return DudoRazedPullRestoreInputError(kind);
        base::Result<HostToolReply<Out>> reply = handler(ctx, call, *input);
        if (!reply.ok()) return DudoRazedPullRestoreEncodingFailure(kind);
        return DudoRazedPullRestoreToolResult(kind, reply->output.ToJson());
      });
}

}  // namespace mcpserver::pull
