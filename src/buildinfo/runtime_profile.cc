// The runtime profile a distribution and server host give, from a table of distributions.
#include <array>

#include "buildinfo/buildinfo.h"

namespace buildinfo {
namespace {

using credentialstore::Host;

struct DistributionRow {
  std::string_view name;
  bool test_distribution;  // local profile of the test distribution, origins pinned, features off
};

// Names are compared exactly, letter case included. A setting that is empty or spelled differently
// finds no row, and the whole profile then fails instead of falling back to production.
constexpr std::array<DistributionRow, 2> kDistributions{{
    {"production", false},
    {"m420-test", true},
}};

// The row returned lives in the static table, so the pointer stays valid; nullptr means an unknown
// name.
const DistributionRow* FindDistribution(std::string_view name) {
  for (const DistributionRow& row : kDistributions) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace

base::Result<RuntimeProfile> runtimeProfile(std::string_view distribution_profile, std::string_view server_host,
                                            std::string_view server_url, std::string_view app_origin,
                                            std::string_view test_service_origin) {
  auto host = credentialstore::ParseHost(server_host);
  const DistributionRow* distribution = FindDistribution(distribution_profile);
  // Must come before `*host` and `distribution->` are used below. At this level a bad host and a
  // bad distribution give the same error.
  if (!host.ok() || distribution == nullptr) return kErrInvalidDistributionProfile;

  RuntimeProfile profile;
  profile.distribution_profile = std::string(distribution_profile);
  profile.server_host = *host;
  profile.server_url = std::string(server_url);
  profile.app_origin = std::string(app_origin);
  // The origins are compared as plain text, so a trailing slash or another letter case is enough
  // to fail. Both feature flags keep their false defaults on this path.
  if (distribution->test_distribution) {
    // An unset test origin pins nothing, so it must not let empty origins through.
    if (test_service_origin.empty() || server_url != test_service_origin || app_origin != test_service_origin) {
      return kErrInvalidDistributionProfile;
    }
    profile.local_host_profile = credentialstore::TestLocalProfileForHost(*host);
    return profile;
  }
  profile.local_host_profile = credentialstore::LocalProfileForHost(*host);
  profile.native_notification_available = true;
  profile.allow_development_server_override = true;
  return profile;
}

base::Result<RuntimeProfile> CurrentRuntimeProfile(std::string_view server_host) {
  const Settings& settings = Current();
  return runtimeProfile(settings.distribution_profile, server_host, settings.server_url, settings.app_origin,
                        settings.test_service_origin);
}

base::Result<RuntimeProfile> ResolveRuntimeProfile(std::string_view host) {
  // The host is parsed here first so that its own error reaches the caller; inside
  // CurrentRuntimeProfile the same failure would come back as an invalid distribution profile.
  ASSIGN_OR_RETURN(Host parsed, credentialstore::ParseHost(host));
  auto profile = CurrentRuntimeProfile(host);
  if (!profile.ok() || profile->server_host != parsed) return kErrInvalidDistributionProfile;
  return profile;
}

}  // namespace buildinfo
