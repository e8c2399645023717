#include "nativenotifier/profile.h"

#include "nativenotifier/errors.h"
#include "nativenotifier/identifiers.h"

namespace nativenotifier {
namespace {

constexpr Profile kProfiles[] = {
    {
        .host = "dudorazed",
        .windows_helper_name = "MorvaneNotifier.exe",
        .windows_aumid = "Morvane.Desktop.Notifier",
        .windows_activator_clsid = "{7A3CFCF4-D9E6-4A5D-96A1-31D12F78B7C4}",
        .windows_shortcut_name = "Morvane Notifications.lnk",
        .windows_toast_group = "morvane",
        .macos_helper_bundle_name = "MorvaneNotifier.app",
        .macos_helper_name = "MorvaneNotifier",
        .macos_bundle_identifier = "app.morvane.desktop.notifier",
        .macos_display_name = "Morvane Notifications",
        .windows_pipe_name_prefix = R"(\\.\pipe\morvane-native-notifier-)",
        .macos_socket_name = "notifier.sock",
        .macos_lock_name = "helper.lock",
    },
    {
        .host = "codex",
        .windows_helper_name = "MorvaneCodexNotifier.exe",
        .windows_aumid = "Morvane.Codex.Notifier",
        .windows_activator_clsid = "{7F6EA69F-8720-4889-A940-D044FEE71046}",
        .windows_shortcut_name = "Morvane Codex Notifications.lnk",
        .windows_toast_group = "morvane-codex",
        .macos_helper_bundle_name = "MorvaneCodexNotifier.app",
        .macos_helper_name = "MorvaneCodexNotifier",
        .macos_bundle_identifier = "app.morvane.codex.notifier",
        .macos_display_name = "Morvane Codex Notifications",
        .windows_pipe_name_prefix = R"(\\.\pipe\morvane-codex-native-notifier-)",
        .macos_socket_name = "codex-notifier.sock",
        .macos_lock_name = "codex-helper.lock",
    },
};

}  // namespace

base::Result<Profile> ProfileForHost(std::string_view host) {
  for (const Profile& profile : kProfiles) {
    if (profile.host == host) return profile;
  }
  return base::Error(kErrUnavailable);
}

bool Profile::Valid() const {
  auto canonical = ProfileForHost(host);
  return canonical.ok() && *canonical == *this;
}

base::Result<std::string> Profile::Identity(std::string_view platform) const {
  if (platform == "windows") return std::string(windows_aumid);
  if (platform == "macos") return std::string(macos_bundle_identifier);
  return base::Error(kErrUnavailable);
}

base::Result<std::string> PipeNameForProfile(const Profile& profile, std::string_view boot_id) {
  if (!profile.Valid() || !IsBootID(boot_id)) return base::Error(kErrUnavailable);
  return std::string(profile.windows_pipe_name_prefix) + std::string(boot_id);
}

}  // namespace nativenotifier
