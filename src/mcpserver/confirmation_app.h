// The confirmation app resource `ui://morvane/confirmation-v3`: one self-contained HTML page
// (confirmation_app.html, compiled into the program) that shows a prepare result's card and
// calls the commit tool when a person approves.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "mcp/server.h"

namespace mcpserver {

// The page, as shipped.
std::string_view ConfirmationAppHtml();

// The resource as listed.
mcp::Resource ConfirmationAppResource();

// The read handler: the page for exactly `ui://morvane/confirmation-v3`; any other URI fails
// with mcp::kResourceNotFound.
base::Result<mcp::ResourceContents> ReadConfirmationApp(const base::Context& ctx, const std::string& uri);

base::Status AddConfirmationAppResource(mcp::Server& server);

}  // namespace mcpserver
