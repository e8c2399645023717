// The runtime state of the notifier of one host, classified from the present notifier (its
// release and digest) and the state file's record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "nativenotifier/profile.h"
#include "nativenotifier/state_file.h"

namespace nativenotifier {

// "disabled", "enabled", "update_required", "identity_unavailable", "package_unavailable".
inline constexpr std::string_view kStatusDisabled = "disabled";
inline constexpr std::string_view kStatusEnabled = "enabled";
inline constexpr std::string_view kStatusUpdateRequired = "update_required";
inline constexpr std::string_view kStatusIdentityUnavailable = "identity_unavailable";
inline constexpr std::string_view kStatusPackageUnavailable = "package_unavailable";

// The notifier of one host as classified from the present notifier and the state file.
struct RuntimeState {
  std::string status;
  std::string host;
  std::string platform;  // "windows" or "macos"
  std::string identity;  // empty when the profile or platform is not valid
  std::string helper_release;
  std::string helper_sha256;
  std::optional<State> manifest;  // the state file's record when one was read
};

// A runtime state together with the error that came with it: a notifier describes itself even
// when it fails.
struct RuntimeReport {
  RuntimeState state;
  std::optional<base::Error> error;
};

// The classification: package_unavailable (kErrPackageUnavailable) for an unusable profile,
// platform, release or digest; disabled without a manifest; identity_unavailable
// (kErrIdentityUnavailable) for a manifest of another identity; package_unavailable for an
// invalid manifest; enabled for the same release and digest; update_required when the present
// notifier may replace the recorded one; package_unavailable otherwise.
RuntimeReport ClassifyRuntimeState(const Profile& profile, std::string_view platform, std::string_view helper_release,
                                   std::string_view helper_sha256, const std::optional<State>& manifest);

}  // namespace nativenotifier
