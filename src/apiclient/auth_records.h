// Records of device login and workspace authorization. Request bodies are written with their
// keys in the order listed next to each record.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "timestamp/timestamp.h"
#include "uuid/uuid.h"

namespace apiclient {

// The device name a login sends when none is configured.
inline constexpr std::string_view kDefaultDeviceName = "DudoRazed on Windows";
// `configured` without surrounding white space, or kDefaultDeviceName when nothing is left.
std::string DeviceNameOrDefault(std::string_view configured);

// Body keys: "device_id", "device_name", "agent_type".
struct BeginDeviceInput {
  uuid::UUID device_id;     // not the nil UUID
  std::string device_name;  // not empty, no white space at either end
  std::string agent_type;   // exactly "dudorazed", "codex", "generic" or "companion"
};

// Body keys: "workspace_label", "workspace_fingerprint".
struct BeginWorkspaceAuthorizationInput {
  std::string workspace_label;        // not empty, no white space at either end
  std::string workspace_fingerprint;  // 64 lower-case hex digits
};

// Poll and cancel bodies: "public_id", then "device_secret" or "workspace_secret".

// A begun device login. Answer keys: "public_id", "device_secret", "verification_url",
// "expires_at", "poll_interval_seconds".
struct DeviceAuthorization {
  std::string public_id;
  std::string device_secret;
  std::string verification_url;  // always <base URL>/activate/<public id>
  timestamp::Timestamp expires_at;  // with the offset the service sent
  std::chrono::seconds poll_interval{0};
};

// A begun workspace authorization; as DeviceAuthorization with "workspace_secret".
struct WorkspaceAuthorization {
  std::string public_id;         // "wa_" and 22 base64url characters
  std::string workspace_secret;  // "ws_" and 43 base64url characters
  std::string verification_url;  // always <base URL>/authorize-workspace/<public id>
  timestamp::Timestamp expires_at;
  std::chrono::seconds poll_interval{0};
};

// A completed device login. Answer keys: "installation_id", "user_id", "credential".
struct Installation {
  uuid::UUID installation_id;  // not nil
  uuid::UUID user_id;          // not nil
  std::string credential;       // "ic_" and 43 base64url characters
};

}  // namespace apiclient
