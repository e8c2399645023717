// The edit tools: each handler is one call of the coordinator; no outcome is a protocol error.
#include "mcpserver/edit/tools.h"

#include "mcpserver/tool_catalog.h"

namespace mcpserver::edit {
namespace {

template <class In, class Out>
base::Status Add(mcp::Server& server, std::string_view name, OptionalHost host, HostToolHandler<In, Out> handler) {
  // The row is dereferenced untested, so the name must be one the tool catalog holds.
  std::optional<ToolDefinition> definition = ToolDefinitionFor(*FindToolRow(name), host);
  // A tool with no definition for this host is left out and counts as success, so the tools after
  // it are still registered.
  if (!definition.has_value()) return base::Ok();
  return AddHostTool<In, Out>(server, *definition, host, std::move(handler));
}

}  // namespace

// Both handlers capture the shared pointer by value, which keeps the coordinator alive as long as
// either is registered. If adding the request tool fails, the release tool is not added.
base::Status AddEditTools(mcp::Server& server, std::shared_ptr<EditCoordinator> coordinator, OptionalHost host) {
  RETURN_IF_ERROR((Add<RequestEditInput, RequestEditOutput>(
      server, "artifact_request_edit", host,
      [coordinator](const base::Context& ctx, mcp::ToolCall&, const RequestEditInput& input)
          -> base::Result<HostToolReply<RequestEditOutput>> {
        // The reply brings no tool result of its own, only the output, whatever the outcome was.
        return HostToolReply<RequestEditOutput>{std::nullopt, coordinator->RequestEdit(ctx, input)};
      })));
  return Add<ReleaseEditInput, ReleaseEditOutput>(
      server, "artifact_release_edit", host,
      [coordinator](const base::Context& ctx, mcp::ToolCall&, const ReleaseEditInput& input)
          -> base::Result<HostToolReply<ReleaseEditOutput>> {
        return HostToolReply<ReleaseEditOutput>{std::nullopt, coordinator->ReleaseEdit(ctx, input)};
      });
}

}  // namespace mcpserver::edit
