// Transfers of one step run several at once, never more than the limit, and a failure ends the
// step as it would have one after another: it is the answer, nothing starts after it, the ones
// running are cancelled and waited for, and no thread is left when the call returns.
#include "localsync/parallel_transfers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/status.h"
#include "support/wait.h"

namespace localsync {
namespace {

const base::Sentinel kTransferBroke{"test_broken", "transfer broke"};

// Transfers that count themselves and can hold until a number of them run at once.
struct TransferProbe {
  std::mutex mu;
  std::condition_variable changed;
  int running = 0;
  int most = 0;
  int started = 0;

  void Enter() {
    std::lock_guard lock(mu);
    ++started;
    most = std::max(most, ++running);
    changed.notify_all();
  }
  void Leave() {
    std::lock_guard lock(mu);
    --running;
    changed.notify_all();
  }
  // Holds until `n` transfers have started.
  bool AwaitStarted(int n) {
    std::unique_lock lock(mu);
    return support::WaitUntil(lock, changed, [&] { return started >= n; }, "transfers to start together");
  }
};

TEST(ParallelTransfers, UpToTheLimitRunAtOnceAndEachRunsOnce) {
  struct Row {
    std::size_t count, limit;
    int together;  // how many run at once
  };
  for (const Row& row : {Row{12, 4, 4}, Row{3, 6, 3}, Row{5, 1, 1}, Row{0, 4, 0}}) {
    SCOPED_TRACE(std::to_string(row.count) + " transfers, limit " + std::to_string(row.limit));
    TransferProbe probe;
    std::vector<std::atomic<int>> runs(row.count);
    ASSERT_OK(RunTransfers(base::Context::Background(), row.count, row.limit,
                           [&](const base::Context&, std::size_t i) {
                             probe.Enter();
                             // The first round holds until all of it has started.
                             if (i < static_cast<std::size_t>(row.together)) probe.AwaitStarted(row.together);
                             ++runs[i];
                             probe.Leave();
                             return base::Ok();
                           }));
    EXPECT_EQ(probe.most, row.together);
    EXPECT_EQ(probe.running, 0);
    for (std::size_t i = 0; i < row.count; ++i) EXPECT_EQ(runs[i], 1) << i;
  }
}

TEST(ParallelTransfers, TheFirstFailureIsTheAnswerAndTheOthersAreCancelledAndWaitedFor) {
  TransferProbe probe;
  std::atomic<int> saw_cancel{0};
  base::Status done = RunTransfers(base::Context::Background(), 50, 3, [&](const base::Context& ctx, std::size_t i) {
    probe.Enter();
    base::Status result = base::Ok();
    if (i == 0) {
      probe.AwaitStarted(3);
      result = base::Status(kTransferBroke);
    } else {
      // The other two run until the failure cancels them, then fail in their own way.
      if (ctx.WaitFor(support::kWaitBound)) ++saw_cancel;
      result = base::Error::New("cancelled here");
    }
    probe.Leave();
    return result;
  });
  ASSERT_FALSE(done.ok());
  EXPECT_TRUE(done.error().Is(kTransferBroke)) << done.error().message();
  EXPECT_EQ(saw_cancel, 2);
  EXPECT_EQ(probe.started, 3);
  EXPECT_EQ(probe.running, 0);
}

TEST(ParallelTransfers, TheCallersCancellationReachesEveryTransfer) {
  base::Context caller = base::Context::Background().WithCancel();
  TransferProbe probe;
  std::atomic<int> saw_cancel{0};
  base::Status done = RunTransfers(caller, 2, 2, [&](const base::Context& ctx, std::size_t) {
    probe.Enter();
    if (probe.AwaitStarted(2)) caller.Cancel();
    if (ctx.WaitFor(support::kWaitBound)) ++saw_cancel;
    probe.Leave();
    return base::Status(base::Error(base::kCanceled));
  });
  EXPECT_TRUE(done.error().Is(base::kCanceled));
  EXPECT_EQ(saw_cancel, 2);
}

}  // namespace
}  // namespace localsync
