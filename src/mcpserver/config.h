// The wiring of the MCP server handed over by the program entry, and the readiness record the
// server's tools start from.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/result.h"
#include "credentialstore/profile.h"
#include "credentialstore/store.h"
#include "localpublish/scanner.h"
#include "localsync/legacy_bindings.h"
#include "localsync/lock.h"
#include "mcpserver/native_notification_controller.h"
#include "uuid/uuid.h"
#include "watchdaemon/request.h"

namespace mcpserver {

class TaskAppPublishAuthority;
namespace pull {
class PullRunner;
}
namespace restore {
class RestoreRunner;
}

// The signed-in account as the bootstrap status may show it: nothing but masked, non-secret text.
struct AccountSummary {
  std::string display_name;
  std::string email_masked;
};

// Whether the agent is set up: versions, login and the current workspace's authorization.
struct RuntimeState {
  bool plugin_installed = false;
  bool plugin_ui_required = false;
  bool plugin_reload_required = false;
  bool cli_available = false;
  std::string cli_source;
  bool compatible = false;
  std::string server_compatibility;
  bool authenticated = false;
  std::optional<base::Error> authentication_error;
  // The stored installation the service refused (it answered 401): a login started afterwards
  // replaces it.
  std::optional<uuid::UUID> refused_installation;
  bool workspace_bound = false;
  std::optional<base::Error> workspace_root_error;
  std::optional<base::Error> workspace_authorization_error;
  bool browser_fallback_required = false;
  // Shown only while authenticated.
  std::optional<AccountSummary> account;
};

using StateResolver = std::function<RuntimeState(const base::Context&)>;
using WorkspaceStateResolver = std::function<RuntimeState(const base::Context&, const std::string& workspace_root)>;

// Runs the watch daemon; the daemon runtime's runner serves it.
class DaemonRunner {
 public:
  virtual ~DaemonRunner() = default;
  virtual base::Status Run(const base::Context& ctx, const watchdaemon::Request& request,
                           const watchdaemon::StatusEmitter& emit) = 0;
};

class DaemonLifecycle;

// A second face a daemon runner may offer: checks that its app directory can be created and
// written before a start.
class DaemonPreflighter {
 public:
  virtual ~DaemonPreflighter() = default;
  virtual base::Status Preflight() = 0;
};

struct Config {
  // Absent: every host test treats the server as serving neither host.
  std::optional<credentialstore::Host> host;
  std::string cli_version;
  std::string plugin_version;
  std::string server_url;
  std::string app_origin;
  std::string protocol_version;
  StateResolver resolve_state;
  WorkspaceStateResolver resolve_workspace_state;
  // The root the agent selected; on Codex the server installs the workspace context's.
  std::function<std::string()> current_workspace_root;
  std::optional<apiclient::HTTPClient> http_client;
  std::shared_ptr<credentialstore::Store> credential_store;
  std::string workspace_root;
  std::string managed_publish_root;
  std::string device_name;
  std::shared_ptr<DaemonRunner> daemon_runner;
  std::shared_ptr<NativeNotificationController> native_notification_controller;
  // The workspace families' shared objects; each family makes its default when absent.
  std::shared_ptr<localsync::BindingStore> binding_store;
  std::shared_ptr<const localpublish::WorkspaceScanner> scanner;
  std::optional<localsync::LockManager> lock_manager;
  // The server's one task-app publish authority, shared by every publish coordinator.
  // Made when the server is assembled unless given.
  std::shared_ptr<TaskAppPublishAuthority> task_app_publish;
  // Runs the pull tools' confirmed pulls; absent, each commit builds a sync engine of its own.
  std::shared_ptr<pull::PullRunner> pull_runner;
  // Runs the restore tools' confirmed restores; absent, each commit builds a sync engine of its own.
  std::shared_ptr<restore::RestoreRunner> restore_runner;
  // The in-process daemon's lifecycle. Set by Run only; a caller's value is replaced.
  std::shared_ptr<DaemonLifecycle> daemon;
};

// The defaults every reader of a configuration applies: CLI version "dev", the plug-in version
// equal to the CLI version, protocol version "m2".
Config NormalizeConfig(Config config);

// The readiness facts a configuration alone can tell: versions and their agreement; not
// logged in, no workspace.
RuntimeState DefaultRuntimeState(const Config& config);

}  // namespace mcpserver
