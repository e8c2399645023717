// The `ui://morvane/` apps the server serves, and the MIME type hosts expect of them.
#pragma once

#include <string_view>

namespace mcpserver {

inline constexpr std::string_view kAppMimeType = "text/html;profile=mcp-app";
inline constexpr std::string_view kOnboardingAppUri = "ui://morvane/onboarding";
inline constexpr std::string_view kConfirmationAppUri = "ui://morvane/confirmation-v3";
inline constexpr std::string_view kNativeNotificationConfirmationAppUri = "ui://morvane/confirmation-v4";

}  // namespace mcpserver
