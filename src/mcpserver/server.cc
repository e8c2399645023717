#include "mcpserver/server.h"

#include <optional>
#include <string>
#include <utility>

#include "mcpdaemon/daemon_lifecycle.h"
#include "mcpdaemon/daemon_retry.h"
#include "mcpserver/bootstrap_status.h"
#include "mcpserver/codex_workspace.h"
#include "mcpserver/confirmation_app.h"
#include "mcpserver/host_tool.h"
#include "mcpserver/tool_catalog.h"

namespace mcpserver {
namespace {

// Registration fails only for a programming fault (a duplicate name or a malformed schema), which
// the assembly tests catch; a served server simply lacks the tool.
void Register(base::Status status) { (void)status; }

void AddDaemonRetryTool(mcp::Server& server, const Config& config) {
  std::optional<ToolDefinition> definition = ToolDefinitionFor(*FindToolRow(kRetryDaemonToolName), config.host);
  if (!definition.has_value()) return;
  auto coordinator = std::make_shared<DaemonRetryCoordinator>(config.daemon);
  Register(AddHostTool<DaemonRetryInput, DaemonRetryOutput>(
      server, *definition, config.host,
      [coordinator](const base::Context& ctx, mcp::ToolCall&, const DaemonRetryInput& input)
          -> base::Result<HostToolReply<DaemonRetryOutput>> {
        return HostToolReply<DaemonRetryOutput>{std::nullopt, HandleRetryDaemon(coordinator.get(), ctx, input)};
      }));
}

// The configuration every family receives: defaults applied, a resolver always present and, on
// Codex, the agent-selected workspace as the one the resolver and the current root speak of.
Config AssembledConfig(Config config, std::shared_ptr<CodexWorkspaceContext>& workspace) {
  Config normalized = NormalizeConfig(std::move(config));
  if (!normalized.resolve_state) {
    normalized.resolve_state = [defaults = normalized](const base::Context&) { return DefaultRuntimeState(defaults); };
  }
  if (IsCodex(normalized.host)) {
    workspace = std::make_shared<CodexWorkspaceContext>(normalized);
    normalized.resolve_state = [workspace](const base::Context& ctx) { return workspace->ResolveState(ctx); };
    normalized.current_workspace_root = [workspace] { return workspace->CurrentRoot(); };
  }
  return normalized;
}

}  // namespace

std::unique_ptr<mcp::Server> New(Config raw_config) {
  std::shared_ptr<CodexWorkspaceContext> workspace;
  const Config config = AssembledConfig(std::move(raw_config), workspace);
  auto server = std::make_unique<mcp::Server>(mcp::Implementation{kServerImplementationName, config.cli_version});

  // The onboarding app resource joins here, before the confirmation app, once the onboarding
  // card is built; on Codex the notification confirmation app (confirmation-v4) follows it.
  Register(AddConfirmationAppResource(*server));

  Register(AddBootstrapStatusTool(*server, config, workspace));
  // Device login (artifact_begin_login) registers here when its coordinator can be built.
  AddDaemonRetryTool(*server, config);
  // Then, in table order, as their families are built: the workbench link, the three native
  // notification tools, workspace authorization, publish, sync status, edit, pull, restore, and
  // the task families.
  return server;
}

}  // namespace mcpserver
