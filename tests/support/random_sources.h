// Random sources for tests: one that gives a fixed byte sequence, one that always fails.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/random.h"

namespace support {

// Gives start, start + step, ... (modulo 256), continuing across calls.
class SequenceRandom final : public crypto::RandomSource {
 public:
  explicit SequenceRandom(std::uint8_t start = 0, std::uint8_t step = 1) : next_(start), step_(step) {}
  base::Status Fill(std::span<std::uint8_t> out) override {
    for (std::uint8_t& b : out) {
      b = next_;
      next_ = static_cast<std::uint8_t>(next_ + step_);
    }
    return base::Ok();
  }

 private:
  std::uint8_t next_;
  std::uint8_t step_;
};

class FailingRandom final : public crypto::RandomSource {
 public:
  base::Status Fill(std::span<std::uint8_t>) override { return crypto::kRandomUnavailable; }
};

}  // namespace support
