// Ed25519 signature verification (RFC 8032), for tokens signed by the service.
#pragma once

#include <cstddef>

#include "encoding/bytes.h"

namespace crypto {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// Whether `signature` is a valid Ed25519 signature of `message` by `public_key`. A key or a
// signature of the wrong length, a key that is not a curve point and any internal failure all
// answer false.
bool Ed25519Verify(encoding::ByteView public_key, encoding::ByteView message,
                   encoding::ByteView signature);

}  // namespace crypto
