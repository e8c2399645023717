// Registration of `artifact_open_workbench`: the workbench link's answer presented to the host,
// by URL elicitation and the onboarding card on hosts other than DudoRazed.
#pragma once

#include <memory>

#include "base/result.h"
#include "mcp/server.h"
#include "mcpserver/task/navigation.h"
#include "mcpserver/config.h"

namespace mcpserver {

// Registers nothing when `config.app_origin` is not a canonical HTTPS origin. `config` is the
// server's normalized configuration, whose resolver answers each call's readiness.
base::Status AddOpenWorkbenchTool(mcp::Server& server, const Config& config,
                                  std::shared_ptr<const TaskNavigationAuthority> authority);

}  // namespace mcpserver
