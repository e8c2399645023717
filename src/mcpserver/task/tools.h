// Registration of the task tools. Every task tool goes through one strict adapter: the raw
// arguments are decoded strictly and checked by the tool's validator before its handler runs
// (a failure answers the host's invalid-arguments result and reaches no handler), and the
// handler's output is shaped for the host (task/results.h).
#pragma once

#include <memory>

#include "base/result.h"
#include "mcp/server.h"
#include "mcpserver/host_tool.h"
#include "mcpserver/task/coordinator.h"

namespace mcpserver {

// Registers the task tools whose handlers exist, in the table order, for every host.
base::Status AddTaskTools(mcp::Server& server, std::shared_ptr<TaskCoordinator> coordinator, OptionalHost host);

// Registers artifact_resolve_task on DudoRazed (nothing on other hosts). Its answer is the output
// record itself as one canonical JSON text, never marked as an error; bad arguments answer the
// DudoRazed invalid-arguments text, marked as an error.
base::Status AddTaskResolveTool(mcp::Server& server, std::shared_ptr<TaskCoordinator> coordinator, OptionalHost host);
// Registers artifact_prepare_task_app on DudoRazed (nothing on other hosts), answering as the
// resolve tool does.
base::Status AddTaskAppTool(mcp::Server& server, std::shared_ptr<TaskCoordinator> coordinator, OptionalHost host);

}  // namespace mcpserver
