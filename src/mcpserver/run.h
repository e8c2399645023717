// The entry of the MCP server: serves MCP on standard input and output until the host closes the
// connection or the process context is cancelled.
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "mcpserver/config.h"

namespace mcpserver {

// Returns the connection's end error (none for a normal end), or the context's cancellation
// error when the process was interrupted.
base::Status Run(const base::Context& ctx, Config config);

}  // namespace mcpserver
