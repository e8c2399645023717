#include "crypto/random.h"

#include <gtest/gtest.h>

namespace crypto {
namespace {

class FailingSource final : public RandomSource {
 public:
  base::Status Fill(std::span<std::uint8_t>) override { return kRandomUnavailable; }
};

// The counter carries on across calls, so a second Fill continues where the first stopped.
class CountingSource final : public RandomSource {
 public:
  base::Status Fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
    return base::Ok();
  }

 private:
  std::uint8_t next_ = 0;
};

TEST(Random, SystemSourceGivesTheAskedCountOfFreshBytes) {
  auto first = RandomBytes(32);
  auto second = RandomBytes(32);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->size(), 32u);
  // Two honest 32-byte draws match with a chance of 1 in 2^256, so equality means a broken source.
  EXPECT_NE(*first, *second);
  EXPECT_NE(*first, encoding::Bytes(32, 0));

  // Asking for zero bytes is a success with an empty result, not an error.
  auto none = RandomBytes(0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(Random, InjectedSourceIsUsedAndItsFailurePassesOn) {
  CountingSource counting;
  auto bytes = RandomBytes(counting, 3);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, (encoding::Bytes{0, 1, 2}));

  FailingSource failing;
  auto failed = RandomBytes(failing, 16);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(kRandomUnavailable));
}

}  // namespace
}  // namespace crypto
