// SHA-256 and SHA-1 digests. SHA-256 names content, confirmations and tokens everywhere; SHA-1
// serves only name-based (version 5) UUIDs and must not be used where collisions matter.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "encoding/bytes.h"

namespace crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

Sha256Digest Sha256(encoding::ByteView data);
// The SHA-256 as 64 lower-case hexadecimal digits.
std::string Sha256Hex(encoding::ByteView data);
Sha1Digest Sha1(encoding::ByteView data);

// SHA-256 over data given in pieces, for files read in chunks.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(encoding::ByteView data);
  // The digest of everything given since construction or the last Finish; the hasher then starts
  // over empty.
  Sha256Digest Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace crypto
