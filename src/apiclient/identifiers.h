// The identifier forms the endpoint families check, each matching the whole text. Private to
// the component.
#pragma once

#include <cstddef>
#include <string_view>

namespace apiclient::internal {

// `prefix` followed by exactly `length` characters of [A-Za-z0-9_-] (length 0: one or more).
bool MatchesPrefixedBase64URL(std::string_view text, std::string_view prefix, std::size_t length);
// ^[0-9a-f]{64}$: SHA-256 digests in paths and bodies, workspace fingerprints.
bool IsLowerHexDigest(std::string_view text);

inline bool ValidInstallationCredential(std::string_view s) { return MatchesPrefixedBase64URL(s, "ic_", 43); }
inline bool ValidWorkspaceAuthorizationID(std::string_view s) { return MatchesPrefixedBase64URL(s, "wa_", 22); }
inline bool ValidWorkspaceSecret(std::string_view s) { return MatchesPrefixedBase64URL(s, "ws_", 43); }
inline bool ValidLeaseRequestID(std::string_view s) { return MatchesPrefixedBase64URL(s, "lr_", 22); }
inline bool ValidLeaseReservationID(std::string_view s) { return MatchesPrefixedBase64URL(s, "rs_", 22); }
inline bool ValidPullID(std::string_view s) { return MatchesPrefixedBase64URL(s, "pl_", 22); }
inline bool ValidPullHash(std::string_view s) { return IsLowerHexDigest(s); }
inline bool ValidPullToken(std::string_view s) { return MatchesPrefixedBase64URL(s, "", 43); }

}  // namespace apiclient::internal
