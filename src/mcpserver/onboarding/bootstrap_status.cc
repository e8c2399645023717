/*
 * Computes the onboarding status: a report on plugin, CLI, server, credential, daemon and
 * workspace, plus the one action to take next. AddBootstrapStatusTool registers a handler that
 * obtains a RuntimeState, either from the configured resolver or, when a CodexWorkspaceContext is
 * given, for the workspace root named in the call. BootstrapStatus combines that state with the
 * configuration and daemon status, and ResolveNextAction picks the action from an ordered table.
 * CodexWorkspaceContext keeps the last accepted root under a lock, so SelectRoot must succeed
 * before ResolveState can consult its resolver.
 */
#include "mcpserver/onboarding/bootstrap_status.h"

#include <array>
#include <mutex>
#include <utility>

#include "jsonio/object_reader.h"
#include "mcpserver/credential_answers.h"
#include "mcpserver/daemon/lifecycle.h"
#include "mcpserver/host_tool.h"
#include "mcpserver/tool_catalog.h"
#include "serverurl/serverurl.h"
#include "taskbinding/errors.h"
#include "taskbinding/roots.h"

namespace mcpserver {
namespace {

constexpr std::string_view kBootstrapStatusToolName = "artifact_bootstrap_status";
constexpr std::string_view kChooseValidWorkspace = "choose_valid_workspace";

// The facts a rung may test. It holds references, so the state and the credential failure must
// outlive it; ResolveNextAction uses it only within its own call.
struct Ladder {
  bool configuration_valid;
  const RuntimeState& state;
  const CredentialFailure& authentication;
};

// The predicate is a plain function pointer, so a rung's lambda cannot capture and has to take
// what it needs from Ladder.
struct LadderRung {
  bool (*holds)(const Ladder&);
  std::string_view next_action;
};

// Order is the rule here: the first rung that holds decides, so a signed-out user with an unbound
// workspace gets login_required, not workspace_authorization_required. The credential store rung
// precedes the login rung, which would otherwise hide it whenever authenticated is false. The two
// workspace error rungs precede the unbound one for the same reason, as InvalidState also sets
// workspace_bound to false. The count must equal the rows, since a surplus rung would hold a null
// function pointer.
constexpr std::array<LadderRung, 12> kLadder{{
    {[](const Ladder& l) { return !l.state.plugin_installed; }, "plugin_required"},
    {[](const Ladder& l) { return l.state.plugin_ui_required; }, "plugin_ui_required"},
    {[](const Ladder& l) { return l.state.plugin_reload_required; }, "plugin_reload_required"},
    {[](const Ladder& l) { return !l.state.cli_available; }, "cli_unavailable"},
    {[](const Ladder& l) { return !l.state.compatible || !l.configuration_valid; }, "plugin_required"},
    {[](const Ladder& l) { return l.state.server_compatibility == "incompatible"; }, "plugin_required"},
    {[](const Ladder& l) { return l.authentication.status == "credential_store_unavailable"; },
     "credential_store_unavailable"},
    {[](const Ladder& l) { return !l.state.authenticated; }, "login_required"},
    {[](const Ladder& l) { return l.state.workspace_root_error.has_value(); }, kChooseValidWorkspace},
    {[](const Ladder& l) { return l.state.workspace_authorization_error.has_value(); }, "retry_workspace_authorization"},
    {[](const Ladder& l) { return !l.state.workspace_bound; }, "workspace_authorization_required"},
    {[](const Ladder& l) { return l.state.browser_fallback_required; }, "browser_fallback_required"},
}};

// Local configuration overrides what the state reports: a state of "compatible" with a protocol
// version other than "m2" still gives "incompatible". Any unrecognized or empty compatibility
// becomes "unverified", which no rung of the ladder tests, so it does not block readiness by
// itself.
std::string ServerStatus(const Config& config, const RuntimeState& state) {
  if (!serverurl::Parse(config.server_url).ok() || config.protocol_version != "m2" ||
      state.server_compatibility == "incompatible") {
    return "incompatible";
  }
  return state.server_compatibility == "compatible" ? "compatible" : "unverified";
}

// A daemon that is already running counts without a further check, while kReady also needs ready()
// to agree.
bool BridgeReady(const DaemonRuntimeStatus& daemon) {
  if (daemon.status == DaemonStatus::kAlreadyRunning) return true;
  return daemon.status == DaemonStatus::kReady && daemon.ready();
}

// Tests the root error before the authorization error, in the same order as the ladder. A
// workspace that is merely unbound has no failure code.
std::string WorkspaceFailureCode(const RuntimeState& state) {
  if (state.workspace_root_error.has_value()) return "invalid_workspace";
  if (state.workspace_authorization_error.has_value()) return "workspace_authorization_unavailable";
  return "";
}

mcp::Schema Text(std::string_view description) { return mcp::Schema::String().Description(description); }
mcp::Schema Flag(std::string_view description) { return mcp::Schema::Boolean().Description(description); }

constexpr std::string_view kReadyDescription =
    "Whether authenticated Morvane business tools may continue for the current workspace.";

// Takes and returns the object by value so that it can be used inside a MakeObject list; an empty
// text leaves the key out.
mcp::Json OptionalText(mcp::Json object, std::string_view key, const std::string& text) {
  if (!text.empty()) object.Set(std::string(key), mcp::Str(text));
  return object;
}

}  // namespace

CodexWorkspaceContext::CodexWorkspaceContext(Config config) : config_(std::move(config)) {}

base::Status CodexWorkspaceContext::SelectRoot(std::string_view root) {
  // Normalizing comes before the lock and may return early, so a refused root leaves the
  // previously selected one in place.
  ASSIGN_OR_RETURN(std::string normalized, taskbinding::NormalizeRoot(root));
  std::unique_lock lock(mu_);
  root_ = std::move(normalized);
  return base::Ok();
}

// Returns a copy made under the shared lock, so the caller can go on using it while SelectRoot
// replaces the root.
std::string CodexWorkspaceContext::CurrentRoot() const {
  std::shared_lock lock(mu_);
  return root_;
}

RuntimeState CodexWorkspaceContext::ResolveState(const base::Context& ctx) const {
  std::string root = CurrentRoot();
  // Without a selected root or a resolver there is nothing to ask, and the answer is an invalid
  // workspace rather than the default state.
  if (root.empty() || !config_.resolve_workspace_state) {
    return InvalidState(base::Error(taskbinding::kErrInvalidArgument));
  }
  // Runs on the copied root with no lock held, so a slow resolver does not hold up SelectRoot.
  return config_.resolve_workspace_state(ctx, root);
}

// Starts from the default state and overrides only the workspace fields: unbound, with the given
// root error and no authorization error, so that the root is the one workspace problem reported.
RuntimeState CodexWorkspaceContext::InvalidState(const base::Error& error) const {
  RuntimeState state = DefaultRuntimeState(config_);
  state.workspace_bound = false;
  state.workspace_root_error = error;
  state.workspace_authorization_error.reset();
  return state;
}

mcp::Schema BootstrapStatusInput::Schema() { return mcp::Schema::Object(); }

base::Result<BootstrapStatusInput> BootstrapStatusInput::FromJson(const mcp::Json& json) {
  // No key is declared before Finish, so an argument object with any key in it is refused.
  jsonio::ObjectReader reader(json, jsonio::UndeclaredKeys::kRefuse);
  RETURN_IF_ERROR(reader.Finish());
  return BootstrapStatusInput{};
}

mcp::Schema CodexBootstrapStatusInput::Schema() {
  return mcp::Schema::Object().Property(
      "workspace_root", Text("Absolute path of the current Codex workspace. The path stays in the local plugin process "
                             "and is never returned by this tool."));
}

base::Result<CodexBootstrapStatusInput> CodexBootstrapStatusInput::FromJson(const mcp::Json& json) {
  CodexBootstrapStatusInput input;
  jsonio::ObjectReader reader(json, jsonio::UndeclaredKeys::kRefuse);
  // A missing workspace_root fails the decoding, whereas a present but unusable path is judged
  // later by SelectRoot and answered with a status.
  reader.String("workspace_root", input.workspace_root, jsonio::kRequired);
  RETURN_IF_ERROR(reader.Finish());
  return input;
}

// Must stay in step with ToJson: the two failure_code fields and account are optional because
// ToJson can leave them out, and the other properties are written even when their text is empty.
mcp::Schema BootstrapStatusOutput::Schema() {
  mcp::Schema component = Text("Stable component status identifier.");
  return mcp::Schema::Object()
      .Property("schema_version", Text("Bootstrap status schema version."))
      .Property("plugin", mcp::Schema::Object()
                              .Property("version", Text("Installed component version."))
                              .Property("status", component)
                              .Description("Morvane plugin status."))
      .Property("cli", mcp::Schema::Object()
                           .Property("version", Text("Installed Voraveva CLI version."))
                           .Property("source", Text("CLI installation source: plugin or per_user_installer."))
                           .Property("status", Text("Stable CLI status identifier."))
                           .Description("Voraveva CLI status."))
      .Property("server",
                mcp::Schema::Object()
                    .Property("url", Text("Official Voraveva Server URL with credentials, query, and fragment removed."))
                    .Property("protocol_version", Text("Voraveva Server protocol version expected by this build."))
                    .Property("status", Text("Server configuration compatibility status."))
                    .Description("Voraveva Server status."))
      .Property("authentication",
                mcp::Schema::Object()
                    .Property("authenticated",
                              Flag("Whether this local CLI has a complete installation credential for the current "
                                   "device. This does not describe browser Web session state."))
                    .OptionalProperty("failure_code",
                                      Text("Stable local credential failure code when authentication is unavailable."))
                    .Description("Local installation authentication status."))
      .Property("daemon", DaemonRuntimeStatus::Schema().Description(
                              "Local loopback daemon lifecycle status. Reading this field never starts the daemon."))
      .Property("workspace",
                mcp::Schema::Object()
                    .Property("bound", Flag("Whether the current workspace has valid server-side authorization."))
                    .OptionalProperty("failure_code", Text("Stable workspace readiness failure code when authority "
                                                           "cannot be determined."))
                    .Description("Current workspace binding status."))
      .OptionalProperty("account", mcp::Schema::Object()
                                       .Property("display_name", Text("Non-sensitive account display name."))
                                       .Property("email_masked", Text("Masked account email address."))
                                       .Description("Masked account summary when authenticated."))
      .Property("task_url", Text("Official personal task entry point derived from the trusted Web App origin. The Web "
                                 "application decides whether the browser session proceeds to tasks or login."))
      .Property("ready", Flag(kReadyDescription))
      .Property("business_ready", Flag(kReadyDescription))
      .Property("bridge_ready", Flag("Whether a local browser bridge is available in this or another MCP process."))
      .Property("next_action", Text("The single stable onboarding action to handle next."));
}

mcp::Json BootstrapStatusOutput::ToJson() const {
  mcp::Json out = mcp::MakeObject({
      {"schema_version", mcp::Str(schema_version)},
      {"plugin", mcp::MakeObject({{"version", mcp::Str(plugin.version)}, {"status", mcp::Str(plugin.status)}})},
      {"cli", mcp::MakeObject({{"version", mcp::Str(cli.version)},
                               {"source", mcp::Str(cli.source)},
                               {"status", mcp::Str(cli.status)}})},
      {"server", mcp::MakeObject({{"url", mcp::Str(server.url)},
                                  {"protocol_version", mcp::Str(server.protocol_version)},
                                  {"status", mcp::Str(server.status)}})},
      {"authentication", OptionalText(mcp::MakeObject({{"authenticated", mcp::Json::Bool(authentication.authenticated)}}),
                                      "failure_code", authentication.failure_code)},
      {"daemon", daemon.ToJson()},
      {"workspace", OptionalText(mcp::MakeObject({{"bound", mcp::Json::Bool(workspace.bound)}}), "failure_code",
                                 workspace.failure_code)},
  });
  if (account.has_value()) {
    out.Set("account", mcp::MakeObject({{"display_name", mcp::Str(account->display_name)},
                                        {"email_masked", mcp::Str(account->email_masked)}}));
  }
  out.Set("task_url", mcp::Str(task_url));
  out.Set("ready", mcp::Json::Bool(ready));
  out.Set("business_ready", mcp::Json::Bool(business_ready));
  out.Set("bridge_ready", mcp::Json::Bool(bridge_ready));
  out.Set("next_action", mcp::Str(next_action));
  return out;
}

// Stricter than ServerStatus, because it also checks the app origin. With a bad origin the server
// can still show as "unverified" while the ladder answers plugin_required.
bool ConfigurationValid(const Config& config) {
  return serverurl::ParseHTTPSOrigin(config.app_origin).ok() && serverurl::Parse(config.server_url).ok() &&
         config.protocol_version == "m2";
}

// Returns "ready" only when no rung holds. The returned view points into string literals, so it
// stays valid after the call.
std::string_view ResolveNextAction(bool configuration_valid, const RuntimeState& state) {
  CredentialFailure authentication = RuntimeAuthenticationFailure(state);
  Ladder ladder{configuration_valid, state, authentication};
  for (const LadderRung& rung : kLadder) {
    if (rung.holds(ladder)) return rung.next_action;
  }
  return "ready";
}

BootstrapStatusOutput BootstrapStatus(const Config& raw_config, const RuntimeState& state,
                                      const DaemonRuntimeStatus& daemon) {
  // The report and the checks below use the normalized copy, not the caller's configuration.
  const Config config = NormalizeConfig(raw_config);
  BootstrapStatusOutput out;
  out.plugin = {config.plugin_version, state.plugin_installed ? "ready" : "missing"};
  // An empty source is reported as "plugin".
  out.cli = {config.cli_version, state.cli_source.empty() ? "plugin" : state.cli_source,
             state.cli_available ? "ready" : "unavailable"};
  // Only a component that is present can be incompatible; an absent one keeps "missing" or
  // "unavailable". For example, an installed plugin without a CLI shows "incompatible" and
  // "unavailable", and if no plugin UI or reload step is pending the action is cli_unavailable,
  // since that rung precedes the compatibility rung.
  if (!state.compatible) {
    if (state.plugin_installed) out.plugin.status = "incompatible";
    if (state.cli_available) out.cli.status = "incompatible";
  }
  out.server = {serverurl::ForDisplay(config.server_url), config.protocol_version, ServerStatus(config, state)};
  // With an origin that does not parse, task_url stays empty, and ToJson still writes the key.
  if (serverurl::ParseHTTPSOrigin(config.app_origin).ok()) out.task_url = config.app_origin + "/tasks";
  out.daemon = daemon;
  out.next_action = std::string(ResolveNextAction(ConfigurationValid(config), state));
  // Has to follow next_action, the only input of both flags. The comparison binds tighter than the
  // assignments, so both receive its result; bridge_ready is separate and does not affect them.
  out.ready = out.business_ready = out.next_action == "ready";
  out.bridge_ready = BridgeReady(daemon);
  out.authentication = {state.authenticated, RuntimeAuthenticationFailure(state).failure_code};
  out.workspace = {state.workspace_bound, WorkspaceFailureCode(state)};
  // Account details in the state are dropped unless it is authenticated, so a signed-out report
  // has no account.
  if (state.authenticated) out.account = state.account;
  return out;
}

// The answer for a root that SelectRoot refused. It is built from InvalidState, so nothing is
// resolved for the root selected earlier.
BootstrapStatusOutput UnusableCodexRootStatus(const CodexWorkspaceContext& workspace, const Config& config,
                                              const base::Error& root_error, const DaemonRuntimeStatus& daemon) {
  BootstrapStatusOutput out = BootstrapStatus(config, workspace.InvalidState(root_error), daemon);
  out.ready = out.business_ready = false;
  // The default state may stop at a higher rung such as login_required; overwriting the action
  // makes the refused root the thing to handle first.
  out.next_action = std::string(kChooseValidWorkspace);
  return out;
}

base::Status AddBootstrapStatusTool(mcp::Server& server, const Config& config,
                                    std::shared_ptr<CodexWorkspaceContext> workspace) {
  // A host without a definition for this tool is not an error: registration is skipped and success
  // returned.
  std::optional<ToolDefinition> definition = ToolDefinitionFor(*FindToolRow(kBootstrapStatusToolName), config.host);
  if (!definition.has_value()) return base::Ok();
  // The presence of a workspace context decides the input type: with one, a call must name its
  // root; without one, a call takes no arguments.
  if (workspace != nullptr) {
    return AddHostTool<CodexBootstrapStatusInput, BootstrapStatusOutput>(
        server, *definition, config.host,
        [config, workspace](const base::Context& ctx, mcp::ToolCall&, const CodexBootstrapStatusInput& input)
            -> base::Result<HostToolReply<BootstrapStatusOutput>> {
          // Read before the root is examined, because both replies below report it.
          DaemonRuntimeStatus daemon = DaemonStatusOf(config.daemon.get());
          base::Status selected = workspace->SelectRoot(input.workspace_root);
          if (!selected.ok()) {
            // An unusable root is a normal reply with a next action, not a failed call.
            return HostToolReply<BootstrapStatusOutput>{
                std::nullopt, UnusableCodexRootStatus(*workspace, config, selected.error(), daemon)};
          }
          RuntimeState state = workspace->ResolveState(ctx);
          return HostToolReply<BootstrapStatusOutput>{std::nullopt, BootstrapStatus(config, state, daemon)};
        });
  }
  return AddHostTool<BootstrapStatusInput, BootstrapStatusOutput>(
      server, *definition, config.host,
      [config](const base::Context& ctx, mcp::ToolCall&, const BootstrapStatusInput&)
          -> base::Result<HostToolReply<BootstrapStatusOutput>> {
        // Without a resolver the tool still answers, from the default state of the configuration.
        RuntimeState state = config.resolve_state ? config.resolve_state(ctx) : DefaultRuntimeState(config);
        return HostToolReply<BootstrapStatusOutput>{std::nullopt,
                                                    BootstrapStatus(config, state, DaemonStatusOf(config.daemon.get()))};
      });
}

}  // namespace mcpserver
