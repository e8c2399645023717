// The restore tools: each handler is one call of the coordinator; no outcome is a protocol error.
#include "mcpserver/restore/tools.h"

#include "mcpserver/confirmation_card.h"
#include "mcpserver/pull/host_adapter.h"
#include "mcpserver/tool_catalog.h"

namespace mcpserver::restore {
namespace {

// Registers one tool for the host. A tool with no definition for this host counts as success:
// nothing is added and the handler is dropped. The name must have a row in the tool catalog, as
// the lookup is dereferenced directly.
template <class In, class Out>
base::Status Add(mcp::Server& server, std::string_view name, OptionalHost host, HostToolHandler<In, Out> handler) {
  std::optional<ToolDefinition> definition = ToolDefinitionFor(*FindToolRow(name), host);
  if (!definition.has_value()) return base::Ok();
  return pull::AddPullRestoreTool<In, Out>(server, *definition, host, pull::PullRestoreKind::kRestore,
                                           std::move(handler));
}

}  // namespace

std::optional<mcp::ToolResult> RestorePrepareConfirmationForHost(OptionalHost host, const PrepareRestoreOutput& output) {
  // An empty hash leaves the commit tool nothing to be called with, so such an answer gets no card
  // whatever its next_action.
  if (IsDudoRazed(host) || output.confirmation_hash.empty()) return std::nullopt;
  if (output.next_action != "commit_restore" && output.next_action != "confirm_restore" &&
      output.next_action != "confirm_local_overwrite") {
    return std::nullopt;
  }
  ConfirmationCard card;
  card.kind = "restore";
  card.title = "恢复并覆盖本地文件";
  card.description = output.artifact_slug;
  card.confirm_label = "确认恢复";
  card.commit_tool = "artifact_commit_restore_revision";
  // The card carries the same hash as the prepare answer, encoded as the commit tool's own input,
  // so accepting it commits exactly what was prepared.
  card.commit_args = EncodeConfirmationArgs(CommitRestoreInput{output.confirmation_hash}.ToJson());
  return ConfirmationCallToolResult(card);
}

base::Status AddRestoreTools(mcp::Server& server, std::shared_ptr<RestoreCoordinator> coordinator, OptionalHost host) {
  // The inner parentheses keep the template's comma from splitting the macro argument. If this
  // registration fails, the commit tool is not added.
  RETURN_IF_ERROR((Add<PrepareRestoreInput, PrepareRestoreOutput>(
      server, "artifact_prepare_restore_revision", host,
      [coordinator, host](const base::Context& ctx, mcp::ToolCall&, const PrepareRestoreInput& input)
          -> base::Result<HostToolReply<PrepareRestoreOutput>> {
        PrepareRestoreOutput out = coordinator->Prepare(ctx, input);
        // Braced initializers run left to right, so the card is built from out before out is moved
        // from.
        return HostToolReply<PrepareRestoreOutput>{RestorePrepareConfirmationForHost(host, out), std::move(out)};
      })));
  return Add<CommitRestoreInput, CommitRestoreOutput>(
      server, "artifact_commit_restore_revision", host,
      [coordinator](const base::Context& ctx, mcp::ToolCall&, const CommitRestoreInput& input)
          -> base::Result<HostToolReply<CommitRestoreOutput>> {
        // A commit never carries a card; its failures travel inside the output record.
        return HostToolReply<CommitRestoreOutput>{std::nullopt, coordinator->Commit(ctx, input)};
      });
}

}  // namespace mcpserver::restore
