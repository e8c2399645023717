// Verification of launch capability tokens. The form is checked first, byte-exactly and without
// any key work; only a token whose header names a key of the ring and whose claims all pass their
// rules has its signature computed, and only then are the times compared with the clock.
#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include "crypto/ed25519.h"
#include "encoding/base64.h"
#include "jsonio/jsonio.h"
#include "launchcap/launchcap.h"
#include "publicslug/publicslug.h"
#include "serverurl/serverurl.h"
#include "unicode/unicode.h"

namespace launchcap {
namespace {

constexpr std::int64_t kLeewaySeconds = 5;
constexpr std::int64_t kMaxLifetimeSeconds = 60;
constexpr std::size_t kNonceBytes = 32;
constexpr std::string_view kAlgorithm = "EdDSA";
// Far above any real token; bounds the work a hostile one can cause.
constexpr std::size_t kMaxSegmentBytes = 8192;

constexpr std::array<std::string_view, 3> kHeaderMembers = {"alg", "kid", "typ"};
constexpr std::array<std::string_view, 13> kClaims = {
    "aud", "iss", "origin", "sub", "installation_id", "boot_id", "team_id", "task_public_id",
    "action", "host", "nonce", "iat", "exp"};
constexpr std::array<std::string_view, 3> kHosts = {"dudorazed", "claude", "codex"};

bool CanonicalOrigin(const std::string& origin) {
  auto parsed = serverurl::ParseHTTPSOrigin(origin);
  return parsed.ok() && *parsed == origin;
}

// A segment: non-empty, canonical unpadded base64url (which also rules out "=").
std::optional<encoding::Bytes> DecodeSegment(std::string_view segment) {
  if (segment.empty() || segment.size() > kMaxSegmentBytes) return std::nullopt;
  auto bytes = encoding::Base64Decode(segment, encoding::Base64Variant::kURLSafeUnpadded);
  if (!bytes.ok()) return std::nullopt;
  return std::move(*bytes);
}

std::string_view AsText(const encoding::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Exactly one JSON object of valid UTF-8, no name repeated in any object at any depth, nothing
// after it but white space, holding exactly the listed members.
template <std::size_t N>
std::optional<jsonio::Value> ExactObject(std::string_view bytes, const std::array<std::string_view, N>& keys) {
  jsonio::ReadOptions options;
  options.max_bytes = kMaxSegmentBytes;
  options.invalid_utf8 = jsonio::InvalidUtf8::kRefuse;
  auto value = jsonio::Parse(bytes, options);
  if (!value.ok() || !value->is_object() || value->members().size() != N) return std::nullopt;
  for (std::string_view key : keys) {
    if (value->Find(key) == nullptr) return std::nullopt;
  }
  return std::move(*value);
}

// A member that decodes to text; null reads as the empty text, which every rule refuses.
std::optional<std::string> Text(const jsonio::Value& object, std::string_view key) {
  const jsonio::Value* value = object.Find(key);
  if (value->is_null()) return std::string();
  if (!value->is_string()) return std::nullopt;
  return value->string_value();
}

std::optional<uuid::UUID> CanonicalUUID(const jsonio::Value& object, std::string_view key) {
  auto text = Text(object, key);
  if (!text) return std::nullopt;
  auto parsed = uuid::ParseCanonical(*text);
  if (!parsed.ok() || parsed->IsNil() || parsed->String() != *text) return std::nullopt;
  return *parsed;
}

// Plain decimal digits, no sign, fraction, exponent or leading zero, within int64.
std::optional<std::int64_t> DecimalInt64(const jsonio::Value& object, std::string_view key) {
  const jsonio::Value* value = object.Find(key);
  if (!value->is_number()) return std::nullopt;
  const std::string& digits = value->number_literal();
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (n > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

bool ValidNonce(const std::string& nonce) {
  auto bytes = encoding::Base64Decode(nonce, encoding::Base64Variant::kURLSafeUnpadded);
  return bytes.ok() && bytes->size() == kNonceBytes;
}

std::string CompactHeader(const std::string& key_id) {
  jsonio::Writer w(jsonio::Escaping::kHtmlSafe);
  w.BeginObject().Key("alg").String(kAlgorithm).Key("kid").String(key_id).Key("typ").String(kTokenType).EndObject();
  return std::move(w).Finish().value();
}

// The key id of a header that is byte for byte the compact header of a key in the ring.
std::optional<std::string> HeaderKeyID(std::string_view header, const Keyring& keyring) {
  auto object = ExactObject(header, kHeaderMembers);
  if (!object) return std::nullopt;
  auto alg = Text(*object, "alg");
  auto kid = Text(*object, "kid");
  auto typ = Text(*object, "typ");
  if (!alg || *alg != kAlgorithm || !kid || kid->empty() || !typ || *typ != kTokenType) return std::nullopt;
  if (!keyring.contains(*kid) || CompactHeader(*kid) != header) return std::nullopt;
  return *kid;
}

// The claims in their order of checking, each by its rule; the first failure ends the decoding.
std::optional<Capability> DecodeClaims(std::string_view payload, const std::string& server_origin,
                                       const std::string& app_origin, const uuid::UUID& user_id) {
  auto object = ExactObject(payload, kClaims);
  if (!object) return std::nullopt;
  const jsonio::Value& claims = *object;
  Capability c;
  auto aud = Text(claims, "aud");
  if (!aud || *aud != kAudience) return std::nullopt;
  auto iss = Text(claims, "iss");
  if (!iss || *iss != server_origin) return std::nullopt;
  auto origin = Text(claims, "origin");
  if (!origin || *origin != app_origin) return std::nullopt;
  auto sub = CanonicalUUID(claims, "sub");
  if (!sub || *sub != user_id) return std::nullopt;
  auto installation = CanonicalUUID(claims, "installation_id");
  auto boot = installation ? CanonicalUUID(claims, "boot_id") : std::nullopt;
  auto team = boot ? CanonicalUUID(claims, "team_id") : std::nullopt;
  if (!team) return std::nullopt;
  auto task = Text(claims, "task_public_id");
  if (!task || !publicslug::DecodeWithPrefix("t_", *task).ok()) return std::nullopt;
  auto action = Text(claims, "action");
  if (!action || *action != kActionLaunchHost) return std::nullopt;
  auto host = Text(claims, "host");
  if (!host || !ValidHost(*host)) return std::nullopt;
  auto nonce = Text(claims, "nonce");
  if (!nonce || !ValidNonce(*nonce)) return std::nullopt;
  auto iat = DecimalInt64(claims, "iat");
  auto exp = iat ? DecimalInt64(claims, "exp") : std::nullopt;
  if (!exp || *iat >= *exp || *exp - *iat > kMaxLifetimeSeconds) return std::nullopt;
  c.server_origin = std::move(*iss);
  c.app_origin = std::move(*origin);
  c.user_id = *sub;
  c.installation_id = *installation;
  c.boot_id = *boot;
  c.team_id = *team;
  c.task_public_id = std::move(*task);
  c.action = std::move(*action);
  c.host = std::move(*host);
  c.nonce = std::move(*nonce);
  c.issued_at = *iat;
  c.expires_at = *exp;
  return c;
}

// Whether `now` lies in [iat - leeway, exp + leeway). Both bounds are whole seconds, so the
// comparison holds on the whole seconds of `now` rounded down.
bool WithinWindow(std::chrono::system_clock::time_point now, std::int64_t issued_at, std::int64_t expires_at) {
  const std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const bool before_end =
      expires_at > std::numeric_limits<std::int64_t>::max() - kLeewaySeconds || seconds < expires_at + kLeewaySeconds;
  // issued_at is never negative, so the subtraction cannot overflow.
  return before_end && seconds >= issued_at - kLeewaySeconds;
}

}  // namespace

bool ValidHost(std::string_view host) { return std::find(kHosts.begin(), kHosts.end(), host) != kHosts.end(); }

base::Result<Verifier> Verifier::New(const VerifierConfig& config) {
  if (!CanonicalOrigin(config.server_origin) || !CanonicalOrigin(config.app_origin) || config.user_id.IsNil() ||
      config.keyring.empty()) {
    return kErrInvalidConfiguration;
  }
  for (const auto& [id, key] : config.keyring) {
    if (id.empty() || !unicode::ValidUTF8(id) || id.find('\0') != std::string::npos) return kErrInvalidKeyring;
  }
  Verifier verifier;
  verifier.server_origin_ = config.server_origin;
  verifier.app_origin_ = config.app_origin;
  verifier.user_id_ = config.user_id;
  verifier.keyring_ = config.keyring;
  verifier.clock_ = config.clock != nullptr ? config.clock : &base::SystemClock();
  return verifier;
}

base::Result<Capability> Verifier::Verify(std::string_view token) const {
  if (clock_ == nullptr || user_id_.IsNil() || keyring_.empty()) return kErrInvalidCapability;
  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    std::size_t dot = token.find('.', start);
    segments.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos || segments.size() > 3) break;
    start = dot + 1;
  }
  if (segments.size() != 3) return kErrInvalidCapability;
  auto header = DecodeSegment(segments[0]);
  auto payload = header ? DecodeSegment(segments[1]) : std::nullopt;
  auto signature = payload ? DecodeSegment(segments[2]) : std::nullopt;
  if (!signature || signature->size() != crypto::kEd25519SignatureSize) return kErrInvalidCapability;

  auto key_id = HeaderKeyID(AsText(*header), keyring_);
  if (!key_id) return kErrInvalidCapability;
  auto capability = DecodeClaims(AsText(*payload), server_origin_, app_origin_, user_id_);
  if (!capability) return kErrInvalidCapability;

  const std::size_t signed_length = segments[0].size() + 1 + segments[1].size();
  if (!crypto::Ed25519Verify(keyring_.at(*key_id), token.substr(0, signed_length), *signature)) {
    return kErrInvalidCapability;
  }
  if (!WithinWindow(clock_->Now(), capability->issued_at, capability->expires_at)) return kErrInvalidCapability;
  return std::move(*capability);
}

}  // namespace launchcap
