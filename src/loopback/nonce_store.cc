/*
 * Keeps each accepted nonce both in a map, for lookup, and in a deque, for expiry, changing the
 * two together under one mutex.
 */
#include "loopback/nonce_store.h"

namespace loopback {

NonceStore::NonceStore(std::size_t limit, std::chrono::nanoseconds retention) : limit_(limit), retention_(retention) {
  entries_.reserve(limit_);
}

base::Status NonceStore::Consume(std::string_view nonce, std::chrono::system_clock::time_point now) {
  if (limit_ == 0 || retention_ <= std::chrono::nanoseconds::zero() || nonce.empty() ||
      now == std::chrono::system_clock::time_point()) {
    return kErrNonceRejected;
  }
  std::lock_guard lock(mu_);
  // Runs before the checks below, so that what it drops no longer counts toward the limit; with 90
  // s, a nonce spent at 0 s goes at exactly 90 s.
  while (!order_.empty() && order_.front().at + retention_ <= now) {
    auto it = entries_.find(order_.front().value);
    if (it != entries_.end() && it->second == order_.front().at) entries_.erase(it);
    order_.pop_front();
  }
  std::string key(nonce);
  if (entries_.contains(key) || entries_.size() >= limit_) return kErrNonceRejected;
  entries_.emplace(key, now);
  // The map holds its own copy by now, so the key can be moved.
  order_.push_back({std::move(key), now});
  return base::Ok();
}

}  // namespace loopback
