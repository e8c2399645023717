// Byte-range locks against other handles, threads and processes, and the polling lock.
#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "platform/error.h"
#include "probe.h"
#include "temp_dir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using FileLockTest = TempDirTest;

constexpr int kProbeLocked = 3;

TEST_F(FileLockTest, AHeldLockRefusesOtherHandlesThreadsAndProcessesAtOnce) {
  const std::string path = Path("ws.lock");
  auto held = TryLock(path);
  ASSERT_TRUE(held.ok()) << held.error().message();

  auto same_thread = TryLock(path);
  ASSERT_FALSE(same_thread.ok());
  EXPECT_TRUE(same_thread.error().Is(kLocked));
  std::thread other([&] { EXPECT_TRUE(TryLock(path).error().Is(kLocked)); });
  other.join();
  EXPECT_EQ(RunProbe({"lock", path}), kProbeLocked);

  // Closing some other descriptor of the file must not drop the lock.
  ASSERT_TRUE(OpenRegularNoFollow(path)->Close().ok());
  EXPECT_TRUE(TryLock(path).error().Is(kLocked));

  ASSERT_TRUE(held->Close().ok());
  EXPECT_TRUE(held->Close().ok());
  EXPECT_EQ(RunProbe({"lock", path}), 0);
  EXPECT_TRUE(TryLock(path).ok());
  // The file stays, empty: the lock is the byte, not the file.
  EXPECT_EQ(Lstat(path)->size, 0u);
}

TEST_F(FileLockTest, RangesAreIndependentAndTheContentStaysUsable) {
  const std::string path = Path("daemon.json");
  auto state_lock = TryLock(path, {65536, 1});
  ASSERT_TRUE(state_lock.ok());
  EXPECT_TRUE(TryLock(path, {65536, 1}).error().Is(kLocked));
  EXPECT_TRUE(TryLock(path, {0, 1}).ok());

  ASSERT_TRUE(state_lock->file().WriteAll("{\"state\":1}\n").ok());
  EXPECT_EQ(ReadFile(path), "{\"state\":1}\n");
}

TEST_F(FileLockTest, OnlyARegularFileIsALockFile) {
  ASSERT_EQ(::symlink(Path("elsewhere").c_str(), Path("link.lock").c_str()), 0);
  EXPECT_TRUE(TryLock(Path("link.lock")).error().Is(kIsLink));
  EXPECT_TRUE(Lstat(Path("elsewhere")).error().Is(kNotExist));
  ASSERT_TRUE(Mkdir(Path("dir.lock"), 0700).ok());
  EXPECT_TRUE(TryLock(Path("dir.lock")).error().Is(kNotRegular));
}

// A clock whose Sleep returns at once after running a step of the test.
class SteppingClock final : public base::Clock {
 public:
  explicit SteppingClock(std::function<void(int)> on_sleep) : on_sleep_(std::move(on_sleep)) {}
  std::chrono::system_clock::time_point Now() const override { return {}; }
  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds) const override {
    on_sleep_(++sleeps_);
    return !ctx.Done();
  }
  int sleeps() const { return sleeps_; }

 private:
  std::function<void(int)> on_sleep_;
  mutable int sleeps_ = 0;
};

TEST_F(FileLockTest, LockPollsUntilReleasedOrCancelled) {
  const std::string path = Path("ws.lock");
  auto held = TryLock(path);
  ASSERT_TRUE(held.ok());

  SteppingClock release_on_third([&](int n) {
    if (n == 3) {
      EXPECT_TRUE(held->Close().ok());
    }
  });
  auto waited = Lock(base::Context::Background(), path, 10ms, {}, 0600, release_on_third);
  ASSERT_TRUE(waited.ok()) << waited.error().message();
  EXPECT_EQ(release_on_third.sleeps(), 3);

  base::Context ctx = base::Context::Background().WithCancel();
  SteppingClock cancel_on_second([&](int n) {
    if (n == 2) ctx.Cancel();
  });
  auto cancelled = Lock(ctx, path, 10ms, {}, 0600, cancel_on_second);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(base::kCanceled));
}

}  // namespace
}  // namespace platform
