// Launch capability tokens: the service's signed, single-use permission for one launch of a
// desktop host on one task, for one user, installation and daemon run. A token is a compact JWS
// signed with Ed25519 (RFC 7515, RFC 8037) whose header and claims are read byte-exactly:
//
//   header  {"alg":"EdDSA","kid":"<key id>","typ":"morvane-launch+jwt"}   (these bytes exactly)
//   claims  aud iss origin sub installation_id boot_id team_id task_public_id action host nonce
//           iat exp   (each exactly once, nothing else; iat < exp <= iat + 60)
//
// The verifier checks the form, the signature against its key ring, the audience, issuer, web-app
// origin and user, and the time window (5 s of leeway either side). Which installation, daemon
// run, binding and nonce a token may use is the loopback endpoint's business.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "uuid/uuid.h"

namespace launchcap {

inline constexpr base::Sentinel kErrInvalidConfiguration{"launch_verifier_invalid_configuration",
                                                         "invalid launch verifier configuration"};
inline constexpr base::Sentinel kErrInvalidKeyring{"launch_verifier_invalid_keyring", "invalid launch verifier keyring"};
// The one answer for every token that does not pass, whatever the reason.
inline constexpr base::Sentinel kErrInvalidCapability{"invalid_launch_capability", "invalid launch capability"};

inline constexpr std::string_view kAudience = "morvane-daemon";
inline constexpr std::string_view kTokenType = "morvane-launch+jwt";
inline constexpr std::string_view kActionLaunchHost = "launch_host";

using PublicKey = std::array<std::uint8_t, 32>;
// Ed25519 public keys by key id.
using Keyring = std::map<std::string, PublicKey>;

// The desktop hosts a token may name: "dudorazed", "claude" or "codex", exactly.
bool ValidHost(std::string_view host);

// What a verified token grants. Fields follow the claims.
struct Capability {
  std::string server_origin;  // iss
  std::string app_origin;     // origin
  uuid::UUID user_id;         // sub
  uuid::UUID installation_id;
  uuid::UUID boot_id;
  uuid::UUID team_id;
  std::string task_public_id;
  std::string action;
  std::string host;
  std::string nonce;  // 43 characters of base64url
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
};

struct VerifierConfig {
  std::string server_origin;
  std::string app_origin;
  uuid::UUID user_id;
  Keyring keyring;
  const base::Clock* clock = nullptr;  // the wall clock when absent; must outlive the verifier
};

// Read-only once made; Verify may run on several threads at once.
class Verifier {
 public:
  // kErrInvalidConfiguration for origins that are not canonical HTTPS origins, a nil user id or
  // an empty ring; kErrInvalidKeyring for an empty key id, or one that is not UTF-8 or holds NUL.
  static base::Result<Verifier> New(const VerifierConfig& config);

  // The capability of a token that passes every check; kErrInvalidCapability otherwise.
  base::Result<Capability> Verify(std::string_view token) const;

 private:
  Verifier() = default;

  std::string server_origin_;
  std::string app_origin_;
  uuid::UUID user_id_;
  Keyring keyring_;
  const base::Clock* clock_ = nullptr;
};

}  // namespace launchcap
