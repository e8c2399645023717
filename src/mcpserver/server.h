// Assembly of the MCP server: the configuration's defaults, the objects several tool families
// share, the `ui://morvane/` app resources, then every tool family in the order of the tool
// table, each only when its host and configuration allow it to be built.
#pragma once

#include <memory>

#include "mcp/server.h"
#include "mcpserver/config.h"

namespace mcpserver {

// Name and version under which the server introduces itself; the version is the CLI version.
inline constexpr char kServerImplementationName[] = "morvane";

// The registered server. Never fails: a family that cannot be built is left out. The
// coordinators behind the tools live as long as the returned server.
std::unique_ptr<mcp::Server> New(Config config, mcp::ServerOptions options = {});

}  // namespace mcpserver
