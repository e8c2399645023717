// The nonce store's two bounds: 90 s of memory per nonce and 4096 live nonces, with replays
// refused and live entries never dropped to make room.
#include "loopback/nonce_store.h"

#include <gtest/gtest.h>

#include <string>

#include "support/status.h"

namespace loopback {
namespace {

using std::chrono::seconds;

const std::chrono::system_clock::time_point kStart{seconds(1'786'615'200)};

TEST(NonceStore, ANonceIsSpentOnceWithinItsRetention) {
  NonceStore store;
  EXPECT_TRUE(store.Consume("n1", kStart).ok());
  EXPECT_FALSE(store.Consume("n1", kStart + seconds(89)).ok());
  EXPECT_TRUE(store.Consume("n1", kStart + seconds(90)).ok());
}

TEST(NonceStore, AFullStoreRefusesNewNoncesUntilTheOldestAgeOut) {
  NonceStore store;
  for (std::size_t i = 0; i < kNonceLimit; ++i) {
    ASSERT_OK(store.Consume("n" + std::to_string(i), kStart + seconds(i < 10 ? 0 : 30))) << i;
  }
  EXPECT_TRUE(store.Consume("late", kStart + seconds(89)).error().Is(kErrNonceRejected));
  // The ten spent first are gone at 90 s; the rest still count.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(store.Consume("new" + std::to_string(i), kStart + seconds(90)).ok());
  EXPECT_FALSE(store.Consume("one more", kStart + seconds(90)).ok());
  EXPECT_FALSE(store.Consume("n20", kStart + seconds(90)).ok());
}

TEST(NonceStore, RefusesWhatCannotBeRemembered) {
  NonceStore store;
  EXPECT_FALSE(store.Consume("", kStart).ok());
  EXPECT_FALSE(store.Consume("n", std::chrono::system_clock::time_point()).ok());
  EXPECT_FALSE(NonceStore(0).Consume("n", kStart).ok());
  EXPECT_FALSE(NonceStore(kNonceLimit, seconds(0)).Consume("n", kStart).ok());
}

}  // namespace
}  // namespace loopback
