// The hand-written input schemas of the thirteen task tools, published unchanged to every
// host. The allowed and required argument keys of each tool are read from its schema
// (KeysOfSchema in task/arguments.h).
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "mcp/schema.h"

namespace mcpserver {

// The task tools, in registration order.
inline constexpr std::array<std::string_view, 13> kTaskToolNames{
    "artifact_list_task_inbox",           "artifact_get_task_context",
    "artifact_ack_task_context",          "artifact_prepare_create_task",
    "artifact_commit_create_task",        "artifact_prepare_update_task_status",
    "artifact_commit_update_task_status", "artifact_prepare_submit_task_output",
    "artifact_mark_task_submit_dispatched", "artifact_commit_submit_task_output",
    "artifact_prepare_decide_task_output", "artifact_commit_decide_task_output",
    "artifact_add_task_comment"};

// A new map from each task tool's name to its input schema.
std::map<std::string, mcp::Schema, std::less<>> TaskToolSchemas();
// The input schema of the DudoRazed-only artifact_resolve_task.
mcp::Schema ResolveTaskSchema();
// The input schema of artifact_prepare_task_app: team_id and task_public_id, both required.
mcp::Schema TaskAppToolSchema();

}  // namespace mcpserver
