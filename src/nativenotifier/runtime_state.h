// The native notifier's runtime state as the notifier adapter reports it.
#pragma once

#include <optional>
#include <string>

namespace nativenotifier {

// What the notifier program recorded when notifications were last turned on.
struct AcceptedManifest {
  std::string platform_identity;
  std::string helper_release;
  std::string helper_sha256;
};

struct RuntimeState {
  // "disabled", "enabled", "update_required", "identity_unavailable" or "package_unavailable".
  std::string status;
  std::string host;
  std::string platform;  // "windows" or "macos"
  std::string identity;
  std::string helper_release;
  std::string helper_sha256;
  std::optional<AcceptedManifest> manifest;
};

}  // namespace nativenotifier
