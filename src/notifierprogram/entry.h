// The entry of the notifier program. Started by the main program's notifier client with the
// single argument `--serve`, it checks that it is the build it claims to be (its host profile,
// its build-profile marker, its own executable file and the application id of its own process),
// finds the running watch daemon's boot id, serves one pipe session and exits. Started without
// arguments it makes the same checks and exits. Its whole output is the exit code and, on any
// failure, the one line kFailureLine on standard error. Where a click on a notification is told
// only to the process that showed it, the notifier starts itself again with the single argument
// kActivationHostArgument to show it and stay for the click (platform::ServeToastActivation).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "nativenotifier/profile.h"
#include "platform/env.h"

namespace notifierprogram {

inline constexpr std::string_view kFailureLine = "Morvane notifier unavailable\n";
inline constexpr std::string_view kServeArgument = "--serve";
inline constexpr std::string_view kActivationHostArgument = "--activation-host";
// How long a shown notification can be clicked to open its target, at most.
inline constexpr std::chrono::minutes kActivationWindow{10};
inline constexpr std::string_view kBuildProfilePrefix = "morvane.native-notifier-profile/";

// What the build fixed.
struct BuildSettings {
  std::string_view host;           // the host profile served: "dudorazed" or "codex"
  std::string_view build_profile;  // kBuildProfilePrefix and the host (the bare prefix: dudorazed)
  std::string_view release;        // the notifier's own release, valid for the profile
  std::string_view local_profile;  // the main program's local profile of the host in this build
  std::string_view app_origin;     // the web app's canonical origin of this build
};

// The whole program: success means exit code 0. Every failure is kErrUnavailable.
base::Status Run(const std::vector<std::string>& args, const BuildSettings& build,
                 const platform::EnvLookup& env = platform::ProcessEnvLookup());

// The marker with the bare prefix read as the DudoRazed one; kErrUnavailable for another text.
base::Result<std::string> NormalizeBuildProfileMarker(std::string_view marker);
// The profile valid and the marker naming its host.
base::Status ValidateBuildProfile(const nativenotifier::Profile& profile, std::string_view marker);

// The app directory the main program uses for `local_profile` of the profile's host: under the
// host's plug-in data directory when one of its two variables is set (the first with a value
// decides alone, and must be an absolute path without surrounding white space or NUL), else
// `default_root` for the local profile "dudorazed" and `default_root`/hosts/<local profile> for
// every other. `default_root` must be absolute and clean. kErrUnavailable.
base::Result<std::string> HelperAppDirectory(const nativenotifier::Profile& profile, std::string_view local_profile,
                                             const std::string& default_root, const platform::EnvLookup& env);

}  // namespace notifierprogram
