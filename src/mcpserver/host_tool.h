// Host-aware registration of a typed tool. Codex (and any host but DudoRazed) gets an MCP typed
// tool: input and output schemas from the records, the output as structured content and as
// JSON text, and the tool's `_meta` that drives the cards. DudoRazed gets the same input schema,
// no output schema, no `_meta`, and one canonical JSON text per result (dudorazed_result.h);
// any card the handler made is dropped there.
//
//   mcpserver::AddHostTool<SyncStatusInput, SyncStatusOutput>(server, definition, host,
//       [&](const base::Context& ctx, mcp::ToolCall& call, const SyncStatusInput& in)
//           -> base::Result<mcpserver::HostToolReply<SyncStatusOutput>> { ... });
#pragma once

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "credentialstore/profile.h"
#include "mcp/server.h"

namespace mcpserver {

// The host a server serves; absent when the configuration named none, which every host test
// treats as neither host.
using OptionalHost = std::optional<credentialstore::Host>;

bool IsDudoRazed(OptionalHost host);
bool IsCodex(OptionalHost host);

// What a tool is registered with, apart from its schemas and handler.
struct ToolDefinition {
  std::string name;
  std::string title;  // empty: none
  std::string description;
  std::optional<mcp::ToolAnnotations> annotations;
  std::optional<mcp::Json> meta;
};

// A record a typed tool accepts: its schema, and a strict decoding of the arguments whose
// error message is shown to the agent.
template <class T>
concept InputRecord = requires(const mcp::Json& json) {
  { T::Schema() } -> std::same_as<mcp::Schema>;
  { T::FromJson(json) } -> std::same_as<base::Result<T>>;
};

// A record a typed tool answers: its schema and its JSON (keys in field order, empty optional
// fields left out).
template <class T>
concept OutputRecord = requires(const T& record) {
  { T::Schema() } -> std::same_as<mcp::Schema>;
  { record.ToJson() } -> std::same_as<mcp::Json>;
};

// A typed handler's answer: a ready-made result (a card) when it has one, and the output.
template <class Out>
struct HostToolReply {
  std::optional<mcp::ToolResult> result;
  Out output;
};

template <class In, class Out>
using HostToolHandler =
    std::function<base::Result<HostToolReply<Out>>(const base::Context& ctx, mcp::ToolCall& call, const In& input)>;

// The DudoRazed result of a tool's output JSON. A family with a DudoRazed form of its own passes
// it at registration; without one the canonical form of dudorazed_result.h is used.
using DudoRazedForm = std::function<mcp::ToolResult(const mcp::Json& output)>;

namespace internal {

// The typed tool with its records erased to JSON.
struct ErasedReply {
  std::optional<mcp::ToolResult> result;
  mcp::Json output;
  // The arguments did not decode; `result` holds the error answered on every host.
  bool arguments_refused = false;
};
using ErasedHandler = std::function<base::Result<ErasedReply>(const base::Context& ctx, mcp::ToolCall& call)>;

base::Status AddErasedHostTool(mcp::Server& server, const ToolDefinition& definition, OptionalHost host,
                               mcp::Schema input_schema, mcp::Schema output_schema, ErasedHandler handler,
                               DudoRazedForm dudorazed_form);

}  // namespace internal

// The answer of a typed tool on hosts other than DudoRazed: the handler's own result (or an
// empty one) with the output as structured content, and as one text content when the result
// has none.
mcp::ToolResult TypedToolResult(std::optional<mcp::ToolResult> own, const mcp::Json& output);

template <InputRecord In, OutputRecord Out>
base::Status AddHostTool(mcp::Server& server, const ToolDefinition& definition, OptionalHost host,
                         HostToolHandler<In, Out> handler, DudoRazedForm dudorazed_form = nullptr) {
  internal::ErasedHandler erased = [handler = std::move(handler)](const base::Context& ctx, mcp::ToolCall& call)
      -> base::Result<internal::ErasedReply> {
    base::Result<In> input = In::FromJson(call.arguments());
    if (!input.ok()) return internal::ErasedReply{mcp::ToolResult::Error(input.error().message()), mcp::Json(), true};
    ASSIGN_OR_RETURN(HostToolReply<Out> reply, handler(ctx, call, *input));
    return internal::ErasedReply{std::move(reply.result), reply.output.ToJson(), false};
  };
  return internal::AddErasedHostTool(server, definition, host, In::Schema(), Out::Schema(), std::move(erased),
                                     std::move(dudorazed_form));
}

}  // namespace mcpserver
