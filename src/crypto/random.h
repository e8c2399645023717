// Cryptographic randomness. Code that draws random values takes a RandomSource so tests can hand
// in a predictable one; production code uses SystemRandom().
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/result.h"
#include "encoding/bytes.h"

namespace crypto {

inline constexpr base::Sentinel kRandomUnavailable{"random_unavailable",
                                                   "cryptographic random source unavailable"};

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills all of `out`, or fails (the system source with kRandomUnavailable) and leaves `out`
  // unspecified.
  virtual base::Status Fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's cryptographically secure generator. Safe to use from any thread.
class SystemRandomSource final : public RandomSource {
 public:
  base::Status Fill(std::span<std::uint8_t> out) override;
};

// The process's system source.
RandomSource& SystemRandom();

// `count` fresh random bytes from the source.
base::Result<encoding::Bytes> RandomBytes(RandomSource& source, std::size_t count);
// `count` fresh random bytes from the system source.
base::Result<encoding::Bytes> RandomBytes(std::size_t count);

}  // namespace crypto
