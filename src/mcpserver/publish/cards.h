// The confirmation cards of the publish tools on hosts other than DudoRazed: which answer gets
// which card (a table, tried in order), and what the card's button calls.
#pragma once

#include <optional>

#include "mcp/protocol.h"
#include "mcpserver/publish/coordinator.h"
#include "mcpserver/publish/records.h"

namespace mcpserver::publish {

std::optional<mcp::ToolResult> PrepareCard(const PreparePublishInput& input, const PreparePublishOutput& output);
std::optional<mcp::ToolResult> PrepareFilesCard(const PreparePublishFilesOutput& output);
// `reference` is what the commit input named before the commit ran.
std::optional<mcp::ToolResult> CommitCard(const PreparedReference& reference, const CommitPublishInput& input,
                                          const CommitPublishOutput& output);

}  // namespace mcpserver::publish
