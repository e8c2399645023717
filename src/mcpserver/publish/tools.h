// Registration of the four publish tools and their host forms: on Codex typed tools whose
// prepare and commit answers may carry a confirmation card; on DudoRazed one JSON text per
// answer with `action`, `status` and a Chinese `message` of the family's own.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "mcp/server.h"
#include "mcpserver/host_tool.h"
#include "mcpserver/publish/coordinator.h"

namespace mcpserver::publish {

inline constexpr std::string_view kDudoRazedPublishFailureText =
    R"({"status":"service_unavailable","action":"stop_terminal","message":"Morvane 暂时无法返回这次发布结果。"})";

// Registers artifact_prepare_publish, artifact_prepare_publish_files, artifact_commit_publish
// and artifact_open, in this order.
base::Status AddPublishTools(mcp::Server& server, std::shared_ptr<PublishCoordinator> coordinator, OptionalHost host);

// The DudoRazed form of a publish answer's JSON: `next_action` becomes `action`, a prepared
// answer waiting for DudoRazed's own option box gains `fallback_action`, the message follows the
// status; keys sorted. An output that is not an object gives the fixed failure text, marked as
// an error.
mcp::ToolResult DudoRazedPublishToolResult(const mcp::Json& output);

}  // namespace mcpserver::publish
