// Minting with the fake's own code: its base64 here and its signing library (fake_crypto.h),
// never the program's.
#include "fakeservice/launch_token.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "fakeservice/fake_crypto.h"

namespace fakeservice {
namespace {

constexpr std::string_view kBase64URLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Standard base64, padded or not, as the seeds are written.
std::string DecodeStandardBase64(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    const char url = c == '+' ? '-' : c == '/' ? '_' : c;
    const std::size_t value = kBase64URLAlphabet.find(url);
    if (value == std::string_view::npos || c == '-' || c == '_') throw std::runtime_error("bad base64 seed");
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

std::string FreshNonce() { return Base64URL(RandomBytes(32)); }

}  // namespace

std::string Base64URL(std::string_view bytes) {
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(kBase64URLAlphabet[(bits >> count) & 63]);
    }
  }
  if (count > 0) out.push_back(kBase64URLAlphabet[(bits << (6 - count)) & 63]);
  return out;
}

std::string LaunchHeaderJSON(std::string_view key_id) {
  nlohmann::ordered_json header;
  header["alg"] = "EdDSA";
  header["kid"] = key_id;
  header["typ"] = "morvane-launch+jwt";
  return header.dump();
}

std::string LaunchClaimsJSON(const LaunchClaims& c) {
  nlohmann::ordered_json claims;
  claims["aud"] = c.aud;
  claims["iss"] = c.iss;
  claims["origin"] = c.origin;
  claims["sub"] = c.sub;
  claims["installation_id"] = c.installation_id;
  claims["boot_id"] = c.boot_id;
  claims["team_id"] = c.team_id;
  claims["task_public_id"] = c.task_public_id;
  claims["action"] = c.action;
  claims["host"] = c.host;
  claims["nonce"] = c.nonce.empty() ? FreshNonce() : c.nonce;
  claims["iat"] = c.iat;
  claims["exp"] = c.exp;
  return claims.dump();
}

std::string SignLaunchToken(std::string_view header_json, std::string_view claims_json, std::string_view seed_base64) {
  const std::string signing_input = Base64URL(header_json) + "." + Base64URL(claims_json);
  return signing_input + "." + Base64URL(Ed25519Sign(DecodeStandardBase64(seed_base64), signing_input));
}

std::string MintLaunchToken(const LaunchClaims& claims) {
  return SignLaunchToken(LaunchHeaderJSON(), LaunchClaimsJSON(claims));
}

}  // namespace fakeservice
