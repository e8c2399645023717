#include "mcpserver/server.h"

#include <optional>
#include <string>
#include <utility>

#include "mcpserver/confirmation_card.h"
#include "mcpserver/daemon/lifecycle.h"
#include "mcpserver/daemon/retry.h"
#include "mcpserver/edit/tools.h"
#include "mcpserver/host_tool.h"
#include "mcpserver/notifications/confirmation_app.h"
#include "mcpserver/notifications/tools.h"
#include "mcpserver/onboarding/bootstrap_status.h"
#include "mcpserver/onboarding/challenge.h"
#include "mcpserver/onboarding/login.h"
#include "mcpserver/onboarding/onboarding_daemon.h"
#include "mcpserver/onboarding/workbench.h"
#include "mcpserver/onboarding/workspace_authorization.h"
#include "mcpserver/publish/sync_status.h"
#include "mcpserver/publish/tools.h"
#include "mcpserver/task/app_authority.h"
#include "mcpserver/pull/tools.h"
#include "mcpserver/restore/tools.h"
#include "mcpserver/task/navigation.h"
#include "mcpserver/task/tools.h"
#include "mcpserver/updates/tools.h"
#include "mcpserver/tool_catalog.h"

namespace mcpserver {
namespace {

// Registration fails only for a programming fault (a duplicate name or a malformed schema), which
// the assembly tests catch; a served server simply lacks the tool.
void Register(const base::Status& status) { base::ConsumeError(status); }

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

// Needs a credential store, the daemon lifecycle (which arms the approved root) and a server URL.
void AddWorkspaceAuthorization(mcp::Server& server, const Config& config,
                               const std::shared_ptr<CodexWorkspaceContext>& workspace) {
  if (config.credential_store == nullptr || config.daemon == nullptr || config.server_url.empty()) return;
  auto coordinator = std::make_shared<WorkspaceAuthorizationCoordinator>(
      config.credential_store, config.server_url, config.http_client, LifecycleOnboardingDaemon(config.daemon),
      config.host);
  RootSelector select_root;
  if (workspace != nullptr) {
    select_root = [workspace](std::string_view root) { return workspace->SelectRoot(root); };
  }
  Register(AddWorkspaceAuthorizationTools(server, std::move(coordinator), config.host, std::move(select_root)));
}

// The configuration every family receives: defaults applied, a resolver always present and, on
// Codex, the agent-selected workspace as the one the resolver and the current root speak of.
// Every resolution that finds the stored installation refused is noted in `refusals`.
Config AssembledConfig(Config config, std::shared_ptr<CodexWorkspaceContext>& workspace,
                       const std::shared_ptr<InstallationRefusals>& refusals) {
  Config normalized = NormalizeConfig(std::move(config));
  // One task-app publish authority per server, shared by every publish coordinator and the task tools.
  if (normalized.task_app_publish == nullptr) normalized.task_app_publish = std::make_shared<TaskAppPublishAuthority>();
  auto note = [refusals](RuntimeState state) {
    if (state.refused_installation) refusals->Refused(*state.refused_installation);
    return state;
  };
  if (normalized.resolve_state) {
    normalized.resolve_state = [resolve = normalized.resolve_state, note](const base::Context& ctx) {
      return note(resolve(ctx));
    };
  } else {
    normalized.resolve_state = [defaults = normalized](const base::Context&) { return DefaultRuntimeState(defaults); };
  }
  if (normalized.resolve_workspace_state) {
    normalized.resolve_workspace_state = [resolve = normalized.resolve_workspace_state, note](
                                             const base::Context& ctx, const std::string& root) {
      return note(resolve(ctx, root));
    };
  }
  if (IsCodex(normalized.host)) {
    workspace = std::make_shared<CodexWorkspaceContext>(normalized);
    normalized.resolve_state = [workspace](const base::Context& ctx) { return workspace->ResolveState(ctx); };
    normalized.current_workspace_root = [workspace] { return workspace->CurrentRoot(); };
  }
  return normalized;
}

}  // namespace

std::unique_ptr<mcp::Server> New(Config raw_config, mcp::ServerOptions options) {
  std::shared_ptr<CodexWorkspaceContext> workspace;
  auto refusals = std::make_shared<InstallationRefusals>();
  const Config config = AssembledConfig(std::move(raw_config), workspace, refusals);
  auto server =
      std::make_unique<mcp::Server>(mcp::Implementation{kServerImplementationName, config.cli_version}, std::move(options));

  Register(AddOnboardingAppResource(*server));
  Register(AddConfirmationAppResource(*server));
  if (IsCodex(config.host)) Register(AddNativeNotificationConfirmationAppResource(*server));

  Register(AddBootstrapStatusTool(*server, config, workspace));
  if (auto login = LoginCoordinator::New(config, LifecycleOnboardingDaemon(config.daemon), {}, refusals)) {
    Register(AddLoginTools(*server, std::move(login), config.host));
  }
  AddDaemonRetryTool(*server, config);
  // Filled by the task reads, asked by the workbench link.
  auto navigation = std::make_shared<TaskNavigationAuthority>();
  Register(AddOpenWorkbenchTool(*server, config, navigation));
  Register(AddNativeNotificationFamily(*server, config));
  AddWorkspaceAuthorization(*server, config, workspace);
  if (auto publish = publish::NewPublishCoordinator(config)) {
    Register(publish::AddPublishTools(*server, std::move(publish), config.host));
  }
  if (auto sync = publish::NewSyncCoordinator(config)) {
    Register(publish::AddSyncTools(*server, std::move(sync), config.host));
  }
  if (auto edit = edit::NewEditCoordinator(config)) {
    Register(edit::AddEditTools(*server, std::move(edit), config.host));
  }
  if (auto pull = pull::NewPullCoordinator(config)) {
    Register(pull::AddPullTools(*server, std::move(pull), config.host));
  }
  if (auto restore = restore::NewRestoreCoordinator(config)) {
    Register(restore::AddRestoreTools(*server, std::move(restore), config.host));
  }
  // Then, in table order, as their families are built: the other task families.
  if (auto tasks = TaskCoordinator::New(config, navigation)) {
    Register(AddTaskTools(*server, tasks, config.host));
    Register(AddTaskResolveTool(*server, tasks, config.host));
    Register(AddTaskAppTool(*server, tasks, config.host));
    Register(updates::AddTaskUpdateTools(*server, tasks, config.host));
  }
  return server;
}

}  // namespace mcpserver
