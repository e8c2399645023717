// The table of every tool the server can register, as data: for each tool the hosts and
// configuration it needs, its card `_meta`, its title, annotations and descriptions. The server
// assembly walks the table; `ToolDefinitionFor` applies the host rules to one row.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "mcp/json.h"
#include "mcpserver/host_tool.h"

namespace mcpserver {

// Which hosts a tool is registered for.
enum class ToolHosts {
  kAll,            // any host, an absent one included
  kKnownHosts,     // DudoRazed and Codex
  kDudoRazedOnly,  // DudoRazed
};

// What the configuration must offer for the tool's family to be built.
enum class ToolCondition {
  kNone,
  kService,           // a credential store, and a server URL that parses
  kAppOrigin,         // a canonical HTTPS web-app origin
  kAuthorization,     // a credential store, the daemon lifecycle and a server URL
  kServiceWithLocks,  // as kService, and a lock manager (given or creatable)
};

// The app a tool's `_meta` points the host at.
enum class ToolApp {
  kNone,
  kOnboarding,                      // every host but DudoRazed
  kConfirmation,                    // every host but DudoRazed
  kNativeNotificationConfirmation,  // Codex only
};

struct ToolRow {
  std::string_view name;
  ToolHosts hosts;
  ToolCondition condition;
  ToolApp app;
  std::string_view title;  // empty: none, and no annotations title
  bool has_annotations;
  bool read_only;  // sent only when true
  std::optional<bool> destructive;
  std::optional<bool> open_world;
  std::string_view description;
  std::string_view dudorazed_description;  // empty: the same as `description`
};

// Every tool, in registration order.
std::span<const ToolRow> ToolTable();
const ToolRow* FindToolRow(std::string_view name);

bool ServesHost(ToolHosts hosts, OptionalHost host);

// The definition of a row for a host: its description for that host, title, annotations and
// the `_meta` its app calls for there. Absent when the tool is not registered for the host.
std::optional<ToolDefinition> ToolDefinitionFor(const ToolRow& row, OptionalHost host);

// The tool `_meta` of each app; `_meta` for ToolApp::kNone is absent.
std::optional<mcp::Json> ToolAppMeta(ToolApp app, OptionalHost host);
mcp::Json OnboardingAppToolMeta();
mcp::Json ConfirmationAppToolMeta();
mcp::Json NativeNotificationConfirmationAppToolMeta();

}  // namespace mcpserver
