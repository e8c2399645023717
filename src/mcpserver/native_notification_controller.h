// The MCP server's window onto native notifications: the records its notification tools show
// and the controller the program entry hands in.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"

namespace mcpserver {

// What the person accepted when notifications were turned on.
struct NativeNotificationAcceptedState {
  std::string identity;
  std::string helper_release;
  std::string helper_sha256;
};

struct NativeNotificationRuntimeState {
  std::string host;
  std::string platform;  // "windows-amd64", "linux-amd64" (the program's own), "macos-universal" or empty
  std::string identity;
  bool task_bound = false;
  bool package_available = false;
  bool identity_available = false;
  std::string helper_release;
  std::string helper_sha256;
  std::optional<NativeNotificationAcceptedState> enabled;
};

// "enable", "update" or "disable".
using NativeNotificationChange = std::string;

struct NativeNotificationConfigureRequest {
  std::string host;
  NativeNotificationChange change;
  std::string platform;
  std::string identity;
  std::string helper_release;
  std::string helper_sha256;
  std::optional<NativeNotificationAcceptedState> previous;
  bool foreground_consent = false;
};

struct NativeNotificationConfigureResult {
  // "native_notifications_enabled", "native_notifications_updated",
  // "native_notifications_disabled", "identity_unavailable", "package_unavailable",
  // "permission_unavailable" or "transport_unknown".
  std::string status;
};

class NativeNotificationController {
 public:
  virtual ~NativeNotificationController() = default;
  virtual NativeNotificationConfigureResult Configure(const base::Context& ctx,
                                                      const NativeNotificationConfigureRequest& request) = 0;
  virtual NativeNotificationRuntimeState Status(const base::Context& ctx) = 0;
  // Whether native notifications may be offered at all.
  virtual bool NativeNotificationAvailable() const = 0;
};

}  // namespace mcpserver
