// The three native-notification tools: their hand-written closed input schemas, the strict
// decoding of their arguments, and their registration for DudoRazed and Codex.
#pragma once

#include <memory>

#include "base/result.h"
#include "mcp/server.h"
#include "mcpserver/config.h"
#include "mcpserver/host_tool.h"
#include "mcpserver/notifications/coordinator.h"

namespace mcpserver {

// Registers artifact_get_native_notification_status, artifact_prepare_native_notification_change
// and artifact_commit_native_notification_change, in that order, over `coordinator`.
base::Status AddNativeNotificationTools(mcp::Server& server, std::shared_ptr<NativeNotificationCoordinator> coordinator,
                                        OptionalHost host);

// The family as the server assembly adds it: for DudoRazed and Codex only, a coordinator over
// the configured controller, whose workspace test is the server's readiness resolver.
base::Status AddNativeNotificationFamily(mcp::Server& server, const Config& config);

}  // namespace mcpserver
