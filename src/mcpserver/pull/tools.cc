// The pull tools: each handler is one call of the coordinator; no outcome is a protocol error.
#include "mcpserver/pull/tools.h"

#include "mcpserver/confirmation_card.h"
#include "mcpserver/pull/host_adapter.h"
#include "mcpserver/tool_catalog.h"

namespace mcpserver::pull {
namespace {

// Registers the two pull tools and shapes their answers into tool replies. Add asks the catalog
// for the tool's definition on this host, so the name must have a catalog row, and hands it with
// the handler to the registration shared with restore. Both handlers capture the same coordinator,
// so a hash handed out by a prepare comes back to the object that made it.
template <class In, class Out>
base::Status Add(mcp::Server& server, std::string_view name, OptionalHost host, HostToolHandler<In, Out> handler) {
  std::optional<ToolDefinition> definition = ToolDefinitionFor(*FindToolRow(name), host);
  // A host without a definition for the tool gets no registration, which counts as success, so
  // AddPullTools goes on to the next tool.
  if (!definition.has_value()) return base::Ok();
  return AddPullRestoreTool<In, Out>(server, *definition, host, PullRestoreKind::kPull, std::move(handler));
}

}  // namespace

std::optional<mcp::ToolResult> PullPrepareConfirmationForHost(OptionalHost host, const PreparePullOutput& output) {
  if (IsDudoRazed(host) || output.confirmation_hash.empty() || output.next_action != "confirm_pull") {
    return std::nullopt;
  }
  ConfirmationCard card;
  card.kind = "pull";
  card.title = "覆盖本地文件";
  card.description = output.artifact_slug;
  card.confirm_label = "确认拉取";
  card.commit_tool = "artifact_commit_pull";
  // Built from CommitPullInput, the record the commit handler receives, rather than from a key
  // spelled again here.
  card.commit_args = EncodeConfirmationArgs(CommitPullInput{output.confirmation_hash}.ToJson());
  return ConfirmationCallToolResult(card);
}

base::Status AddPullTools(mcp::Server& server, std::shared_ptr<PullCoordinator> coordinator, OptionalHost host) {
  RETURN_IF_ERROR((Add<PreparePullInput, PreparePullOutput>(
      server, "artifact_prepare_pull", host,
      [coordinator, host](const base::Context& ctx, mcp::ToolCall&, const PreparePullInput& input)
          -> base::Result<HostToolReply<PreparePullOutput>> {
        PreparePullOutput out = coordinator->Prepare(ctx, input);
        // Braced initializers run left to right, so the card is made from out before it is moved
        // away.
        return HostToolReply<PreparePullOutput>{PullPrepareConfirmationForHost(host, out), std::move(out)};
      })));
  return Add<CommitPullInput, CommitPullOutput>(
      server, "artifact_commit_pull", host,
      [coordinator](const base::Context& ctx, mcp::ToolCall&, const CommitPullInput& input)
          -> base::Result<HostToolReply<CommitPullOutput>> {
        return HostToolReply<CommitPullOutput>{std::nullopt, coordinator->Commit(ctx, input)};
      });
}

}  // namespace mcpserver::pull
