// The desktop host a process serves and the local profile that namespaces its credentials and
// app directories: each host has a production profile (its own name) and a test-distribution
// profile (its name followed by "-m420-test").
#pragma once

#include <string_view>

#include "base/result.h"

namespace credentialstore {

inline constexpr base::Sentinel kErrInvalidHost{"invalid_host_profile", "invalid Morvane host profile"};
inline constexpr base::Sentinel kErrInvalidLocalProfile{"invalid_local_profile",
                                                        "invalid Morvane local host profile"};

enum class Host { kDudorazed, kCodex };

enum class LocalProfile { kDudorazed, kCodex, kDudorazedTest, kCodexTest };

// The wire texts: "dudorazed", "codex"; "dudorazed-m420-test", "codex-m420-test".
std::string_view ToString(Host host);
std::string_view ToString(LocalProfile profile);

// Exact, case-sensitive matches of the wire texts; anything else is kErrInvalidHost or
// kErrInvalidLocalProfile.
base::Result<Host> ParseHost(std::string_view text);
base::Result<LocalProfile> ParseLocalProfile(std::string_view text);

// The host a local profile belongs to. The text form fails with kErrInvalidLocalProfile.
Host ServerHost(LocalProfile profile);
base::Result<Host> ServerHost(std::string_view local_profile);

// The production local profile of a host. The text form fails with kErrInvalidHost.
LocalProfile LocalProfileForHost(Host host);
base::Result<LocalProfile> LocalProfileForHost(std::string_view host);

// The test-distribution local profile of a host.
LocalProfile TestLocalProfileForHost(Host host);

}  // namespace credentialstore
