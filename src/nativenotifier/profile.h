// The fixed notifier profile of each desktop host: executable names, application identities,
// shortcut, toast group and pipe name prefix. Exactly two profiles exist.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace nativenotifier {

struct Profile {
  std::string_view host;
  std::string_view windows_helper_name;
  std::string_view windows_aumid;
  std::string_view windows_activator_clsid;
  std::string_view windows_shortcut_name;
  std::string_view windows_toast_group;
  std::string_view macos_helper_bundle_name;
  std::string_view macos_helper_name;
  std::string_view macos_bundle_identifier;
  std::string_view macos_display_name;
  std::string_view windows_pipe_name_prefix;
  std::string_view macos_socket_name;
  std::string_view macos_lock_name;

  std::string_view WindowsAUMID() const { return windows_aumid; }
  // The identity on a platform ("windows" or "macos"); any other platform is kErrUnavailable.
  base::Result<std::string> Identity(std::string_view platform) const;
  // Whether every field equals the package value of its host.
  bool Valid() const;
  // Whether the release fits this profile: the Codex form for "codex", the general form for
  // "dudorazed" (which need not hold version numbers). False for a profile that is not valid.
  bool ValidRelease(std::string_view release) const;

  bool operator==(const Profile&) const = default;
};

// The profile of "dudorazed" or "codex"; any other host is kErrUnavailable.
base::Result<Profile> ProfileForHost(std::string_view host);

// The pipe of one watch-daemon run: the profile's pipe name prefix followed by the boot id (32
// lower-case hexadecimal digits). kErrUnavailable for a profile that is not valid or another
// boot id.
base::Result<std::string> PipeNameForProfile(const Profile& profile, std::string_view boot_id);

}  // namespace nativenotifier
