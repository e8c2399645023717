// Transfers of one step on the calling thread and a few of the call's own.
#include "localsync/parallel_transfers.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace localsync {

base::Status RunTransfers(const base::Context& ctx, std::size_t count, std::size_t limit, const TransferFunc& transfer) {
  const base::Context group = ctx.WithCancel();
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::optional<base::Error> first;  // guarded by mu
  auto work = [&] {
    for (std::size_t i = next++; i < count && !failed; i = next++) {
      base::Status done = transfer(group, i);
      if (done.ok()) continue;
      std::lock_guard lock(mu);
      if (!failed.exchange(true)) first = done.error();
      group.Cancel();
      return;
    }
  };
  {
    std::vector<std::jthread> helpers;
    const std::size_t threads = std::min(std::max<std::size_t>(limit, 1), count);
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
  }
  if (first) return *first;
  return base::Ok();
}

}  // namespace localsync
