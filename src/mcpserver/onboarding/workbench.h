// The tool `artifact_open_workbench`: hands the person a link to the task pages of the web app,
// built only from the build-time app origin and, for one task's page, from a (team, task) pair
// the agent has just read. This is the tool's decision; showing the card and asking the client
// to open the link by URL elicitation belong to the presentation layer, reached through the
// presenter callback, which the tool's registration (AddOpenWorkbenchTool) fills.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "credentialstore/profile.h"
#include "mcp/json.h"
#include "mcp/schema.h"
#include "mcp/server.h"
#include "mcpserver/config.h"
#include "mcpserver/task/navigation.h"

namespace mcpserver {

// Registered only when the app origin is a canonical HTTPS origin, with the title as the
// annotations' title, read-only true, destructive false, open-world true, and the onboarding
// app's tool `_meta`; DudoRazed gets its own description.
inline constexpr std::string_view kOpenWorkbenchToolName = "artifact_open_workbench";
inline constexpr std::string_view kOpenWorkbenchToolTitle = "打开 Morvane 工作台";
inline constexpr std::string_view kOpenWorkbenchDescription =
    "Present the fixed Morvane task entry point through the host browser. The URL is derived only from the trusted "
    "build-time App origin.";
inline constexpr std::string_view kOpenWorkbenchDudoRazedDescription =
    "Return the trusted Morvane task URL for DudoRazed present_files. This tool does not open the browser itself; "
    "never claim it opened until present_files succeeds.";
inline constexpr std::string_view kOpenWorkbenchSchemaVersion = "morvane.open-workbench/v2";
inline constexpr std::string_view kWorkbenchElicitationKind = "morvane-workbench";
inline constexpr std::string_view kWorkbenchElicitationMessage = "请在 Morvane 工作台中继续";

// JSON keys: team_id, task_public_id, both optional.
struct OpenWorkbenchInput {
  std::string team_id;
  std::string task_public_id;

  static mcp::Schema Schema();
  static base::Result<OpenWorkbenchInput> FromJson(const mcp::Json& json);
};

// JSON keys in this order, all always present: schema_version, status, url, next_action.
struct OpenWorkbenchOutput {
  std::string schema_version{kOpenWorkbenchSchemaVersion};
  std::string status;
  std::string failure_code;  // a credential store that cannot be used: which cause; left out otherwise
  std::string url;  // set only for "browser_action_required", "presented" and "link_available"
  std::string next_action;

  static mcp::Schema Schema();
  mcp::Json ToJson() const;
};

// The onboarding card of an answer (hosts other than DudoRazed); tool name
// "artifact_open_workbench", no challenge id.
struct WorkbenchCard {
  std::string title;
  std::string summary;
  std::string owner;  // presentation owner: "terminal", "elicitation_owned" or "card_fallback"
  std::string url;    // empty unless the card carries the link
};

struct OpenWorkbenchAnswer {
  OpenWorkbenchOutput output;
  std::optional<WorkbenchCard> card;  // none for DudoRazed's link answer
};

// Asks the client to open `url` by URL elicitation with kWorkbenchElicitationKind and
// kWorkbenchElicitationMessage; answers true only when the client supports it and accepted.
using WorkbenchPresenter = std::function<bool(const std::string& url)>;

// The tool's answer for the resolved runtime state. Never fails.
OpenWorkbenchAnswer OpenWorkbench(const RuntimeState& state, std::optional<credentialstore::Host> host,
                                  std::string_view app_origin, const OpenWorkbenchInput& input,
                                  const TaskNavigationAuthority* authority, const WorkbenchPresenter& present);

// Registers `artifact_open_workbench`: the answer presented to the host by URL elicitation and the
// onboarding card on hosts other than DudoRazed. Registers nothing when `config.app_origin` is not
// a canonical HTTPS origin. `config` is the server's normalized configuration, whose resolver
// answers each call's readiness.
base::Status AddOpenWorkbenchTool(mcp::Server& server, const Config& config,
                                  std::shared_ptr<const TaskNavigationAuthority> authority);

}  // namespace mcpserver
