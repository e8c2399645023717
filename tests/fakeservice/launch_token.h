// Launch capability tokens as the service mints them: compact JWS over Ed25519, signed with the
// development and test key set. Only the public half of that set is in the program (the default
// launch key of every build that is not a release); the private half lives here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fakeservice {

inline constexpr std::string_view kTestLaunchKeyID = "launch-testkeys";
// The 32-byte Ed25519 seed, standard base64.
inline constexpr std::string_view kTestLaunchPrivateSeed = "5uqYheFiSG7UmbHg66Cen+DS+PzSVEnD/EPm2As40ZE=";
inline constexpr std::string_view kTestLaunchPublicKey = "8uDnFINFj+R04qGEI8ElFX6j10XhgNWF53kVe5QSR1E=";

struct LaunchClaims {
  std::string aud = "morvane-daemon";
  std::string iss;
  std::string origin;
  std::string sub;  // user id
  std::string installation_id;
  std::string boot_id;
  std::string team_id;
  std::string task_public_id;
  std::string action = "launch_host";
  std::string host = "dudorazed";
  std::string nonce;  // a fresh one when empty
  std::int64_t iat = 0;
  std::int64_t exp = 0;
};

// {"alg":"EdDSA","kid":...,"typ":"morvane-launch+jwt"}
std::string LaunchHeaderJSON(std::string_view key_id = kTestLaunchKeyID);
// The claims as one compact object in declaration order (a fresh nonce when none is set).
std::string LaunchClaimsJSON(const LaunchClaims& claims);
// base64url without padding.
std::string Base64URL(std::string_view bytes);
// The compact token of the two texts as given, signed with the seed (standard base64).
std::string SignLaunchToken(std::string_view header_json, std::string_view claims_json,
                            std::string_view seed_base64 = kTestLaunchPrivateSeed);
std::string MintLaunchToken(const LaunchClaims& claims);

}  // namespace fakeservice
