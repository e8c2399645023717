// Registration of artifact_request_edit and artifact_release_edit through the host-aware
// registration: typed tools, and on DudoRazed the canonical one-text form.
#pragma once

#include <memory>

#include "base/result.h"
#include "mcp/server.h"
#include "mcpserver/edit/coordinator.h"
#include "mcpserver/host_tool.h"

namespace mcpserver::edit {

// Registers the request tool, then the release tool.
base::Status AddEditTools(mcp::Server& server, std::shared_ptr<EditCoordinator> coordinator, OptionalHost host);

}  // namespace mcpserver::edit
