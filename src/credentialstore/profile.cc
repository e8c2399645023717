/*
 * Converts hosts and local profiles to and from their wire texts, and into each other, by
 * searching two small constant tables. Lookups by enum value rely on the tables holding a matching
 * row, while lookups by text return an error when none matches. The overloads taking text parse
 * first and then hand over to the enum forms.
 */
#include "credentialstore/profile.h"

#include <algorithm>
#include <array>

namespace credentialstore {
namespace {

struct HostRow {
  Host host;
  std::string_view text;
};

constexpr std::array<HostRow, 2> kHosts{{
    {Host::kDudorazed, "dudorazed"},
    {Host::kCodex, "codex"},
}};

struct ProfileRow {
  LocalProfile profile;
  std::string_view text;
  Host host;
  bool test_distribution;
};

// Each pair of host and test_distribution stands in exactly one row, which ProfileFor relies on. A
// new host needs a row in kHosts and two here.
constexpr std::array<ProfileRow, 4> kProfiles{{
    {LocalProfile::kDudorazed, "dudorazed", Host::kDudorazed, false},
    {LocalProfile::kCodex, "codex", Host::kCodex, false},
    {LocalProfile::kDudorazedTest, "dudorazed-m420-test", Host::kDudorazed, true},
    {LocalProfile::kCodexTest, "codex-m420-test", Host::kCodex, true},
}};

const ProfileRow& RowOf(LocalProfile profile) {
  return *std::find_if(kProfiles.begin(), kProfiles.end(), [&](const ProfileRow& r) { return r.profile == profile; });
}

// For example, kCodex with true passes over three rows and stops at the fourth, giving kCodexTest.
LocalProfile ProfileFor(Host host, bool test_distribution) {
  return std::find_if(kProfiles.begin(), kProfiles.end(), [&](const ProfileRow& r) {
           return r.host == host && r.test_distribution == test_distribution;
         })->profile;
}

}  // namespace

std::string_view ToString(Host host) {
  return std::find_if(kHosts.begin(), kHosts.end(), [&](const HostRow& r) { return r.host == host; })->text;
}

std::string_view ToString(LocalProfile profile) { return RowOf(profile).text; }

base::Result<Host> ParseHost(std::string_view text) {
  for (const HostRow& r : kHosts) {
    if (r.text == text) return r.host;
  }
  return kErrInvalidHost;
}

base::Result<LocalProfile> ParseLocalProfile(std::string_view text) {
  for (const ProfileRow& r : kProfiles) {
    if (r.text == text) return r.profile;
  }
  return kErrInvalidLocalProfile;
}

Host ServerHost(LocalProfile profile) { return RowOf(profile).host; }

base::Result<Host> ServerHost(std::string_view local_profile) {
  ASSIGN_OR_RETURN(LocalProfile profile, ParseLocalProfile(local_profile));
  return ServerHost(profile);
}

LocalProfile LocalProfileForHost(Host host) { return ProfileFor(host, false); }

// Takes a host's text, not a profile's: "codex-m420-test" is a valid profile but fails here.
base::Result<LocalProfile> LocalProfileForHost(std::string_view host) {
  ASSIGN_OR_RETURN(Host parsed, ParseHost(host));
  return LocalProfileForHost(parsed);
}

LocalProfile TestLocalProfileForHost(Host host) { return ProfileFor(host, true); }

}  // namespace credentialstore
