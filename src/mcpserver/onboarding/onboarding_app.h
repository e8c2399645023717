// The onboarding app resource `ui://morvane/onboarding`: one self-contained HTML page
// (onboarding_app.html, compiled into the program) that shows the device login, workspace
// authorization and workbench cards, opens their page through the host and lets a person check
// the result of a challenge the card owns.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "mcp/server.h"

namespace mcpserver {

// The page, as shipped.
std::string_view OnboardingAppHtml();

// The resource as listed.
mcp::Resource OnboardingAppResource();

// The read handler: the page for exactly `ui://morvane/onboarding`; any other URI fails with
// mcp::kResourceNotFound.
base::Result<mcp::ResourceContents> ReadOnboardingApp(const base::Context& ctx, const std::string& uri);

base::Status AddOnboardingAppResource(mcp::Server& server);

}  // namespace mcpserver
