// Minting with OpenSSL directly: the fake computes tokens with its own code, never the program's.
#include "fakeservice/launch_token.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakeservice {
namespace {

std::vector<unsigned char> DecodeStandardBase64(std::string_view text) {
  std::vector<unsigned char> out(text.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("bad base64 seed");
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string FreshNonce() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no randomness");
  return Base64URL(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

std::string Base64URL(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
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
  std::vector<unsigned char> seed = DecodeStandardBase64(seed_base64);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), &EVP_PKEY_free);
  if (key == nullptr) throw std::runtime_error("bad Ed25519 seed");
  std::string signing_input = Base64URL(header_json) + "." + Base64URL(claims_json);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  if (md == nullptr || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), signature, &length, reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    throw std::runtime_error("Ed25519 signing failed");
  }
  return signing_input + "." + Base64URL(std::string_view(reinterpret_cast<const char*>(signature), length));
}

std::string MintLaunchToken(const LaunchClaims& claims) {
  return SignLaunchToken(LaunchHeaderJSON(), LaunchClaimsJSON(claims));
}

}  // namespace fakeservice
