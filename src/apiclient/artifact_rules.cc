// Slug, path and key rules of the artifact, lease, pull and restore endpoints.
#include "apiclient/artifact_rules.h"

#include "apiclient/identifiers.h"
#include "publicslug/publicslug.h"

namespace apiclient::internal {

namespace {
constexpr std::size_t kMaxCheckKeyBytes = 128;
}  // namespace

// The decoded bytes are dropped; only the success of the decoding counts.
bool ValidSlug(std::string_view slug) { return publicslug::Decode(slug).ok(); }

std::string ArtifactPath(std::string_view slug) { return "/api/artifacts/" + std::string(slug); }

// Both bounds are inclusive and count the whole key with its ck_ prefix: with min_bytes 40,
// lengths 40 and 128 pass the size test while 39 and 129 fail. A min_bytes above 128 accepts
// nothing.
bool ValidCheckKey(std::string_view key, std::size_t min_bytes) {
  return key.size() >= min_bytes && key.size() <= kMaxCheckKeyBytes && MatchesPrefixedBase64URL(key, "ck_", 0);
}

std::optional<uuid::UUID> ParseAnswerUUID(std::string_view text) {
  auto parsed = uuid::Parse(text);
  if (!parsed.ok()) return std::nullopt;
  return *parsed;
}

jsonio::Value UUIDText(const uuid::UUID& id) { return jsonio::Value::String(id.String()); }

}  // namespace apiclient::internal
