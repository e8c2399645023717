// Registration of artifact_prepare_pull and artifact_commit_pull, and the card a prepare answer
// carries where a person must approve replacing local files.
#pragma once

#include <memory>
#include <optional>

#include "base/result.h"
#include "mcp/server.h"
#include "mcpserver/host_tool.h"
#include "mcpserver/pull/coordinator.h"

namespace mcpserver::pull {

// Registers the prepare tool, then the commit tool.
base::Status AddPullTools(mcp::Server& server, std::shared_ptr<PullCoordinator> coordinator, OptionalHost host);

// The confirmation card of a prepare answer: only off DudoRazed, and only for a prepared pull
// that replaces local changes ("confirm_pull"); its button commits with the answer's hash.
std::optional<mcp::ToolResult> PullPrepareConfirmationForHost(OptionalHost host, const PreparePullOutput& output);

}  // namespace mcpserver::pull
