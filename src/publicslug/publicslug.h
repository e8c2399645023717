// The service's public identifiers: a type prefix ("a_" artifact, "t_" task, "tu_" task update,
// "tc_" task comment, "i_" team invite) followed by exactly 16 characters of unpadded URL-safe
// base64 that encode 12 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace publicslug {

using ID = std::array<std::uint8_t, 12>;

// The 12 bytes of `slug`. The prefix must be lower-case letters followed by "_" ("invalid public
// slug prefix"); a slug of another length or prefix, or whose 16 characters are not canonical
// unpadded URL-safe base64, is "invalid public slug".
base::Result<ID> DecodeWithPrefix(std::string_view prefix, std::string_view slug);

// The shared core: `prefix` is taken as it is, and any mismatch is a new error with `message`.
base::Result<ID> decodeWithPrefix(std::string_view prefix, std::string_view slug, std::string_view message);

// An artifact slug ("a_"); failure is "invalid Voraveva slug".
base::Result<ID> Decode(std::string_view slug);

}  // namespace publicslug
