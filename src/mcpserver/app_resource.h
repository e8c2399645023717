// The `ui://morvane/` apps the server serves, and how an app page is served as a resource:
// listed under its URI with a policy that lets the page reach no other origin, and read only
// under that exact URI.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "mcp/server.h"

namespace mcpserver {

inline constexpr std::string_view kAppMimeType = "text/html;profile=mcp-app";
inline constexpr std::string_view kOnboardingAppUri = "ui://morvane/onboarding";
inline constexpr std::string_view kConfirmationAppUri = "ui://morvane/confirmation-v3";
inline constexpr std::string_view kNativeNotificationConfirmationAppUri = "ui://morvane/confirmation-v4";

struct AppPage {
  std::string_view uri;
  std::string_view name;
  std::string_view title;
  std::string_view description;
  std::string_view html;
  bool meta_on_read = false;  // whether the read contents repeat the listing's `_meta`
};

mcp::Resource AppPageResource(const AppPage& page);

// The `ui` member that points a tool or a result at an app, for the model and the app alike:
// {"resourceUri": uri, "visibility": ["model", "app"]}.
mcp::Json AppUiMember(std::string_view uri);

// The page for exactly its URI; any other URI fails with mcp::kResourceNotFound.
base::Result<mcp::ResourceContents> ReadAppPage(const AppPage& page, const std::string& uri);

}  // namespace mcpserver
