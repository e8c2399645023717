// Shape checks and stored JSON forms of the installation and pull-operation records.
#include "credentialstore/records.h"

#include <algorithm>
#include <optional>

#include "credentialstore/backend.h"
#include "credentialstore/errors.h"
#include "jsonio/object_reader.h"
#include "jsonio/read.h"
#include "jsonio/write.h"

namespace credentialstore {
namespace {

constexpr std::string_view kCredentialPrefix = "ic_";
// Counts only what follows the prefix, so a whole credential is 3 + 43 = 46 characters.
constexpr std::size_t kCredentialTail = 43;
constexpr std::string_view kOperationPrefix = "op_";
constexpr std::size_t kOperationTail = 22;
constexpr std::size_t kTokenLength = 43;
constexpr std::size_t kIdentityLength = 64;

// Plain ASCII ranges, so the answer does not depend on the locale. The '+', '/' and '=' of
// standard base64 are refused.
bool URLSafeCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool AllURLSafe(std::string_view text) { return std::all_of(text.begin(), text.end(), URLSafeCharacter); }

// The length must match exactly, so nothing may trail the token: an operation id is 3 + 22 = 25
// characters, and 24 or 26 fail. Once the prefix has matched, substr cannot start past the end.
bool PrefixedToken(std::string_view text, std::string_view prefix, std::size_t tail) {
  return text.size() == prefix.size() + tail && text.starts_with(prefix) && AllURLSafe(text.substr(prefix.size()));
}

// Upper-case A to F is refused, so a hex value has a single accepted spelling.
bool LowerHexCharacter(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Any 43 characters of the URL-safe alphabet decode to exactly 32 bytes when the two unused
// low bits of the last one are ignored, which is how the token is read.
bool ValidRawToken(std::string_view token) { return token.size() == kTokenLength && AllURLSafe(token); }

// Text over the blob limit, malformed JSON and JSON that is not an object all end as the same
// kErrInvalid, so callers need not tell parser errors apart.
base::Result<jsonio::Value> ParseRecord(std::string_view blob) {
  auto value = jsonio::Parse(blob, jsonio::ReadOptions{.max_bytes = kMaxBlobBytes});
  if (!value.ok() || !value->is_object()) return kErrInvalid;
  return value;
}

// An absent or null UUID is the nil UUID; any text must be a UUID.
base::Result<uuid::UUID> UUIDField(const std::optional<std::string>& text) {
  if (!text) return uuid::UUID();
  auto parsed = uuid::Parse(*text);
  if (!parsed.ok()) return kErrInvalid;
  return *parsed;
}

}  // namespace

bool ValidCredential(std::string_view credential) {
  return PrefixedToken(credential, kCredentialPrefix, kCredentialTail);
}

bool ValidInstallation(const Installation& installation) {
  return !installation.device_id.IsNil() && !installation.user_id.IsNil() && ValidCredential(installation.credential);
}

bool ValidOperationID(std::string_view operation_id) {
  return PrefixedToken(operation_id, kOperationPrefix, kOperationTail);
}

// The expiry only has to be set. No clock is read, so a secret that has already expired still
// passes, and a caller that cares must compare the time itself.
bool ValidPullOperation(const PullOperationSecret& secret) {
  return ValidOperationID(secret.operation_id) && secret.workspace_identity.size() == kIdentityLength &&
         secret.expires_at != Time{} &&
         std::all_of(secret.workspace_identity.begin(), secret.workspace_identity.end(), LowerHexCharacter) &&
         ValidRawToken(secret.raw_token);
}

// Writes whatever it is given, nil ids included, without a shape check; ValidInstallation is the
// separate test. The order of the calls below fixes the order of the stored keys.
base::Result<std::string> EncodeInstallation(const Installation& installation) {
  jsonio::Writer w(jsonio::Escaping::kHtmlSafe);
  w.BeginObject()
      .Key("device_id").String(installation.device_id.String())
      .Key("installation_id").String(installation.installation_id.String())
      .Key("user_id").String(installation.user_id.String())
      .Key("credential").String(installation.credential)
      .EndObject();
  return std::move(w).Finish();
}

base::Result<Installation> DecodeInstallation(std::string_view blob) {
  ASSIGN_OR_RETURN(jsonio::Value object, ParseRecord(blob));
  // The ids are read as optional text first, which keeps an absent key apart from one holding text
  // that is not a UUID: the former becomes the nil UUID, the latter an error.
  std::optional<std::string> device_id, installation_id, user_id;
  Installation installation;
  jsonio::ObjectReader r(object, jsonio::UndeclaredKeys::kIgnore);
  r.String("device_id", device_id)
      .String("installation_id", installation_id)
      .String("user_id", user_id)
      .String("credential", installation.credential);
  // The outcome of the chained reads is taken from Finish, so it is checked before the values are
  // used.
  if (!r.Finish().ok()) return kErrInvalid;
  // A missing device or user id does not fail here; it comes out nil, and ValidInstallation then
  // refuses the record.
  ASSIGN_OR_RETURN(installation.device_id, UUIDField(device_id));
  ASSIGN_OR_RETURN(installation.installation_id, UUIDField(installation_id));
  ASSIGN_OR_RETURN(installation.user_id, UUIDField(user_id));
  return installation;
}

// The expiry is stored as the text FormatTime gives and read back with ParseTime, so a change to
// one must keep the other able to read records already stored.
base::Result<std::string> EncodePullOperation(const PullOperationSecret& secret) {
  jsonio::Writer w(jsonio::Escaping::kHtmlSafe);
  w.BeginObject()
      .Key("operation_id").String(secret.operation_id)
      .Key("raw_token").String(secret.raw_token)
      .Key("workspace_identity").String(secret.workspace_identity)
      .Key("expires_at").String(FormatTime(secret.expires_at))
      .EndObject();
  return std::move(w).Finish();
}

// Success means the text could be read, not that the secret is usable: lengths, alphabets and a
// set expiry are left to ValidPullOperation.
base::Result<PullOperationSecret> DecodePullOperation(std::string_view blob) {
  ASSIGN_OR_RETURN(jsonio::Value object, ParseRecord(blob));
  PullOperationSecret secret;
  std::optional<std::string> expires_at;
  // Undeclared keys are passed over, so a record carrying additional ones can still be read.
  jsonio::ObjectReader r(object, jsonio::UndeclaredKeys::kIgnore);
  r.String("operation_id", secret.operation_id)
      .String("raw_token", secret.raw_token)
      .String("workspace_identity", secret.workspace_identity)
      .String("expires_at", expires_at);
  if (!r.Finish().ok()) return kErrInvalid;
  // An absent expiry is the unset time, which no valid secret has.
  if (expires_at) {
    ASSIGN_OR_RETURN(secret.expires_at, ParseTime(*expires_at));
  }
  return secret;
}

}  // namespace credentialstore
