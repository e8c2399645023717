// The tool `artifact_bootstrap_status`: what an agent calls first to learn which single
// onboarding step is missing (plug-in, program, service configuration, login, workspace) and how
// the in-process daemon is doing. It has no side effects, never fails, and its answer carries
// stable codes only: no credential, verification code, error text or local path.
//
// Also the workspace Codex works in: Codex does not start the server in the project folder, so
// the agent names the root through the bootstrap status (or the workspace authorization), and
// every readiness question afterwards is about that root.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "mcp/json.h"
#include "mcp/schema.h"
#include "mcp/server.h"
#include "mcpserver/config.h"
#include "mcpserver/daemon/status.h"

namespace mcpserver {

class CodexWorkspaceContext {
 public:
  // `config` is the server's normalized configuration; its ResolveWorkspaceState (which may be
  // absent) resolves the selected root.
  explicit CodexWorkspaceContext(Config config);

  // Normalizes `root` and makes it the current root; a root that cannot be normalized changes
  // nothing and its error is returned.
  base::Status SelectRoot(std::string_view root);
  // The selected root, empty before the first selection.
  std::string CurrentRoot() const;
  // The readiness of the selected root; without a root or a resolver, InvalidState of the
  // invalid-argument error.
  RuntimeState ResolveState(const base::Context& ctx) const;
  // The configuration's default state for a root that cannot be used: not bound, with `error`
  // as the root error and no authorization error.
  RuntimeState InvalidState(const base::Error& error) const;

 private:
  const Config config_;
  mutable std::shared_mutex mu_;
  std::string root_;
};

inline constexpr std::string_view kBootstrapStatusSchemaVersion = "morvane.bootstrap-status/v2";

// Every host but Codex: no arguments.
struct BootstrapStatusInput {
  static mcp::Schema Schema();
  static base::Result<BootstrapStatusInput> FromJson(const mcp::Json& json);
};

// Codex: the workspace the agent works in. JSON keys: workspace_root.
struct CodexBootstrapStatusInput {
  std::string workspace_root;

  static mcp::Schema Schema();
  static base::Result<CodexBootstrapStatusInput> FromJson(const mcp::Json& json);
};

// JSON keys in this order: schema_version, plugin {version, status}, cli {version, source,
// status}, server {url, protocol_version, status}, authentication {authenticated,
// failure_code}, daemon, workspace {bound, failure_code}, account {display_name, email_masked},
// task_url, ready, business_ready, bridge_ready, next_action. The failure codes and `account`
// are left out when empty.
struct BootstrapStatusOutput {
  struct Plugin {
    std::string version;
    std::string status;
  };
  struct CLI {
    std::string version;
    std::string source;
    std::string status;
  };
  struct Server {
    std::string url;
    std::string protocol_version;
    std::string status;
  };
  struct Authentication {
    bool authenticated = false;
    std::string failure_code;
  };
  struct Workspace {
    bool bound = false;
    std::string failure_code;
  };

  std::string schema_version{kBootstrapStatusSchemaVersion};
  Plugin plugin;
  CLI cli;
  Server server;
  Authentication authentication;
  DaemonRuntimeStatus daemon;
  Workspace workspace;
  std::optional<AccountSummary> account;
  std::string task_url;
  bool ready = false;
  bool business_ready = false;
  bool bridge_ready = false;
  std::string next_action;

  static mcp::Schema Schema();
  mcp::Json ToJson() const;
};

// Whether the build's configuration can serve at all: a canonical HTTPS app origin, a server
// URL that parses and protocol "m2".
bool ConfigurationValid(const Config& config);

// The single next onboarding step; the first rule of the ladder that holds wins. The daemon
// plays no part.
std::string_view ResolveNextAction(bool configuration_valid, const RuntimeState& state);

// The answer for `state` under `config` (whose defaults are applied here) and the daemon's
// current status.
BootstrapStatusOutput BootstrapStatus(const Config& config, const RuntimeState& state, const DaemonRuntimeStatus& daemon);

// The Codex answer for a `workspace_root` that cannot be used: nothing else is consulted.
BootstrapStatusOutput UnusableCodexRootStatus(const CodexWorkspaceContext& workspace, const Config& config,
                                              const base::Error& root_error, const DaemonRuntimeStatus& daemon);

// Registers the tool for `config.host`: the Codex form (which selects `workspace_root` in
// `workspace`) when `workspace` is given, else the argument-less form. `config` is the server's
// normalized configuration, whose resolver and daemon are used per call.
base::Status AddBootstrapStatusTool(mcp::Server& server, const Config& config,
                                    std::shared_ptr<CodexWorkspaceContext> workspace);

}  // namespace mcpserver
