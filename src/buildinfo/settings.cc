// The build settings generated at configure time, gathered into one record.
#include "buildinfo/buildinfo.h"
#include "buildinfo/settings_values.h"

namespace buildinfo {

const Settings& Current() {
  using namespace generated;
  // Values are matched to the fields of Settings by position. All are texts, so two swapped
  // entries would still compile; a new field needs its value at the same place. Static storage
  // keeps the returned reference valid.
  static constexpr Settings kSettings{
      kVersion,
      kPluginVersion,
      kCommit,
      kBuildDate,
      kDistributionProfile,
      kServerURL,
      kAppOrigin,
      kProtocolVersion,
      kNativeNotifierRelease,
      kNativeNotifierSignatureRequired,
      kLaunchCapabilityCurrentKeyID,
      kLaunchCapabilityCurrentPublicKeyBase64,
      kLaunchCapabilityPreviousKeyID,
      kLaunchCapabilityPreviousPublicKeyBase64,
      kTestServiceOrigin,
  };
  return kSettings;
}

// An exact match: "Dev" or "dev-1" is not a development version.
bool IsDevelopmentVersion(std::string_view version) { return version.empty() || version == "dev"; }

bool IsDevelopmentBuild() { return IsDevelopmentVersion(Current().version); }

}  // namespace buildinfo
