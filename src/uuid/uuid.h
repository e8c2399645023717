// UUIDs (RFC 9562): a 16-byte value, random (version 4) and name-based (version 5) generation,
// and the textual forms. The program writes only the canonical form: 36 lower-case characters,
// hexadecimal digits in groups of 8-4-4-4-12 joined by "-".
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "crypto/random.h"
#include "encoding/bytes.h"

namespace uuid {

inline constexpr base::Sentinel kInvalidUUID{"invalid_uuid", "invalid UUID text"};

class UUID {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID, all zero.
  constexpr UUID() = default;
  explicit constexpr UUID(const Bytes& bytes) : bytes_(bytes) {}

  const Bytes& bytes() const { return bytes_; }
  bool IsNil() const { return *this == UUID(); }
  // The version field (the high four bits of byte 6).
  int Version() const { return bytes_[6] >> 4; }
  // Whether the variant field is the one of RFC 4122 and RFC 9562 (binary 10 in byte 8).
  bool IsRFC4122Variant() const { return (bytes_[8] & 0xC0) == 0x80; }

  // The canonical text.
  std::string String() const;

  // Ordered by bytes, which is also the order of the canonical texts.
  friend auto operator<=>(const UUID&, const UUID&) = default;

 private:
  Bytes bytes_{};
};

// The name spaces of RFC 9562, appendix A.
inline constexpr UUID kNamespaceDNS{{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                     0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
inline constexpr UUID kNamespaceURL{{0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                     0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
inline constexpr UUID kNamespaceOID{{0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1,
                                     0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
inline constexpr UUID kNamespaceX500{{0x6b, 0xa7, 0xb8, 0x14, 0x9d, 0xad, 0x11, 0xd1,
                                      0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};

// A random (version 4) UUID; fails only when the source does.
base::Result<UUID> NewV4(crypto::RandomSource& source);
// A random (version 4) UUID from the system random source.
base::Result<UUID> NewV4();
// The name-based (version 5, SHA-1) UUID of `name` in `name_space`.
UUID NewV5(const UUID& name_space, encoding::ByteView name);

// Reads any standard textual form: the 36-character form with digits of either letter case,
// that form in braces or after "urn:uuid:" (in either letter case), or the 32 digits alone.
// Version and variant are not checked.
base::Result<UUID> Parse(std::string_view text);
// Reads only the canonical text. The nil UUID is accepted; callers that refuse it say so.
base::Result<UUID> ParseCanonical(std::string_view text);

}  // namespace uuid

template <>
struct std::hash<uuid::UUID> {
  std::size_t operator()(const uuid::UUID& id) const noexcept {
    std::size_t h = 0;
    for (std::uint8_t b : id.bytes()) h = h * 131 + b;
    return h;
  }
};
