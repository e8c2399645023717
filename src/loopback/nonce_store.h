// The launch nonces this endpoint has spent, so that a token works once. Bounded in two ways: an
// entry is forgotten 90 s after it was spent, and at most 4096 live entries are kept; when all of
// them are live, new nonces are refused rather than an old one forgotten early (forgetting one
// would let its token be replayed).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"

namespace loopback {

inline constexpr base::Sentinel kErrNonceRejected{"loopback_nonce_rejected", "loopback nonce rejected"};

inline constexpr std::size_t kNonceLimit = 4096;
inline constexpr std::chrono::seconds kNonceRetention{90};

class NonceStore {
 public:
  explicit NonceStore(std::size_t limit = kNonceLimit, std::chrono::nanoseconds retention = kNonceRetention);

  // Spends `nonce` at `now`: kErrNonceRejected for an empty nonce, a zero time, a nonce spent
  // within the retention, or a full store.
  base::Status Consume(std::string_view nonce, std::chrono::system_clock::time_point now);

 private:
  struct Spent {
    std::string value;
    std::chrono::system_clock::time_point at;
  };

  const std::size_t limit_;
  const std::chrono::nanoseconds retention_;
  std::mutex mu_;
  std::unordered_map<std::string, std::chrono::system_clock::time_point> entries_;
  std::deque<Spent> order_;  // in the order spent
};

}  // namespace loopback
