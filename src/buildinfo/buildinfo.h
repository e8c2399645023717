// What differs between builds: the build settings compiled into the program, the runtime profile
// they give for a host (distribution, local profile, service origins, allowed features), and the
// label of the platform the program was built for.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "credentialstore/profile.h"

namespace buildinfo {

inline constexpr base::Sentinel kErrInvalidDistributionProfile{"invalid_distribution_profile",
                                                               "invalid Morvane distribution profile"};

// The build settings, plain texts fixed when the program is built; empty when not set.
struct Settings {
  std::string_view version;  // empty or "dev" marks a development build
  std::string_view plugin_version;
  std::string_view commit;
  std::string_view build_date;
  std::string_view distribution_profile;  // "production" or "m420-test"
  std::string_view server_url;
  std::string_view app_origin;
  std::string_view protocol_version;
  std::string_view native_notifier_release;
  std::string_view native_notifier_signature_required;
  std::string_view launch_capability_current_key_id;
  std::string_view launch_capability_current_public_key_base64;
  std::string_view launch_capability_previous_key_id;
  std::string_view launch_capability_previous_public_key_base64;
  std::string_view test_service_origin;  // the one origin a test-distribution build may use
};

// This build's settings.
const Settings& Current();

bool IsDevelopmentVersion(std::string_view version);
// Whether this build is a development build (its version is empty or "dev").
bool IsDevelopmentBuild();

// The distribution settings resolved for one host.
struct RuntimeProfile {
  std::string distribution_profile;
  credentialstore::Host server_host = credentialstore::Host::kDudorazed;
  credentialstore::LocalProfile local_host_profile = credentialstore::LocalProfile::kDudorazed;
  std::string server_url;
  std::string app_origin;
  bool native_notification_available = false;
  bool allow_development_server_override = false;
};

// This build's profile for `server_host`. Every failure, an invalid host included, is
// kErrInvalidDistributionProfile.
base::Result<RuntimeProfile> CurrentRuntimeProfile(std::string_view server_host);

// The pure core of CurrentRuntimeProfile. "production" takes the host's own local profile and
// allows native notifications and the development server override without looking at the
// origins; "m420-test" requires both origins to be exactly `test_service_origin` and allows
// neither feature.
base::Result<RuntimeProfile> runtimeProfile(std::string_view distribution_profile, std::string_view server_host,
                                            std::string_view server_url, std::string_view app_origin,
                                            std::string_view test_service_origin);

// The start-up resolution of the program entry: an invalid host is kErrInvalidHost, any failure
// of this build's profile kErrInvalidDistributionProfile.
base::Result<RuntimeProfile> ResolveRuntimeProfile(std::string_view host);

// The platform this program was built for: its label in device names ("Linux", "Windows") and
// its name with the processor architecture ("linux-amd64", "windows-amd64").
std::string_view PlatformLabel();
std::string_view PlatformName();

}  // namespace buildinfo
