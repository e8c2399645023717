// Small pieces the artifact, lease, pull and restore endpoints share. Private to the component.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "jsonio/value.h"
#include "uuid/uuid.h"

namespace apiclient::internal {

// The error every endpoint gives for a slug that fails ValidSlug.
inline constexpr const char* kInvalidSlug = "invalid Voraveva slug";
// Whether `slug` is an artifact slug ("a_" and 16 base64url characters encoding 12 bytes).
bool ValidSlug(std::string_view slug);
// "/api/artifacts/<slug>"; only for slugs that passed ValidSlug.
std::string ArtifactPath(std::string_view slug);
// A ck_ key of `min_bytes` to 128 bytes (lease requests, pulls, restores, registrations).
bool ValidCheckKey(std::string_view key, std::size_t min_bytes);

// A UUID text of an answer read with the platform's parser; nullopt when it does not parse.
std::optional<uuid::UUID> ParseAnswerUUID(std::string_view text);

jsonio::Value UUIDText(const uuid::UUID& id);

}  // namespace apiclient::internal
