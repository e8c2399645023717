// The native-notification confirmation card: the resource `ui://morvane/confirmation-v4` (one
// self-contained HTML page, confirmation_app.html, compiled into the program) that Codex shows
// for a prepared change, and the result `_meta` that hands the card what it needs to call the
// commit tool itself once a person confirms. DudoRazed never gets the card.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "mcp/server.h"

namespace mcpserver {

inline constexpr std::string_view kNativeNotificationCommitTool = "artifact_commit_native_notification_change";

struct PrepareNativeNotificationChangeOutput;

std::string_view NativeNotificationConfirmationAppHtml();
mcp::Resource NativeNotificationConfirmationAppResource();
base::Result<mcp::ResourceContents> ReadNativeNotificationConfirmationApp(const base::Context& ctx,
                                                                          const std::string& uri);
base::Status AddNativeNotificationConfirmationAppResource(mcp::Server& server);

// The result `_meta` of a prepared change: "ui" and "morvaneNativeNotificationConfirmation" with
// the card data (kind, change, title, description, confirm_label, platform, identity,
// previous_version, next_version, commit_tool, commit_args).
mcp::Json NativeNotificationConfirmationMeta(const PrepareNativeNotificationChangeOutput& prepared);

}  // namespace mcpserver
