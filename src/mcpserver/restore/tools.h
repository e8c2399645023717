// Registration of artifact_prepare_restore_revision and artifact_commit_restore_revision, and the
// card a prepare answer carries wherever a person must decide.
#pragma once

#include <memory>
#include <optional>

#include "base/result.h"
#include "mcp/server.h"
#include "mcpserver/host_tool.h"
#include "mcpserver/restore/coordinator.h"

namespace mcpserver::restore {

// Registers the prepare tool, then the commit tool.
base::Status AddRestoreTools(mcp::Server& server, std::shared_ptr<RestoreCoordinator> coordinator, OptionalHost host);

// The confirmation card of a prepare answer: only off DudoRazed, and only for an answer that asks
// a person (a new restore, a local overwrite, an interrupted restore to go on with).
std::optional<mcp::ToolResult> RestorePrepareConfirmationForHost(OptionalHost host, const PrepareRestoreOutput& output);

}  // namespace mcpserver::restore
