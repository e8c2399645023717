// Byte-range locks against other handles, threads and processes, and the polling lock.
#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/error.h"
#include "platform/special_files.h"
#include "probe.h"
#include "support/status.h"
#include "support/stepping_clock.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using FileLockTest = support::TempDirTest;
using support::ReadFile;

// The probe's exit status when it finds the lock held; it exits with 0 when it gets the lock.
constexpr int kProbeLocked = 3;

TEST_F(FileLockTest, AHeldLockRefusesOtherHandlesThreadsAndProcessesAtOnce) {
  const std::string path = Path("ws.lock");
  auto held = TryLock(path);
  ASSERT_OK(held);

  // The lock belongs to the handle and not to the process, so a second attempt in the same thread
  // is refused like any other.
  auto same_thread = TryLock(path);
  ASSERT_FALSE(same_thread.ok());
  EXPECT_TRUE(same_thread.error().Is(kLocked));
  std::thread other([&] { EXPECT_TRUE(TryLock(path).error().Is(kLocked)); });
  other.join();
  EXPECT_EQ(RunProbe({"lock", path}), kProbeLocked);

  // Closing some other descriptor of the file must not drop the lock.
  ASSERT_TRUE(OpenRegularNoFollow(path)->Close().ok());
  // Classic POSIX record locks belong to the process and vanish when it closes any descriptor of
  // the file. This lock has to outlive such a close.
  EXPECT_TRUE(TryLock(path).error().Is(kLocked));

  ASSERT_TRUE(held->Close().ok());
  // Closing again is no failure, so an explicit Close may be followed by another.
  EXPECT_TRUE(held->Close().ok());
  EXPECT_EQ(RunProbe({"lock", path}), 0);
  EXPECT_TRUE(TryLock(path).ok());
  // The file stays, empty: the lock is the byte, not the file.
  EXPECT_EQ(Lstat(path)->size, 0u);
}

// Two ranges of one file are locked apart from each other: the byte at 65536 is taken, and the
// byte at 0 is still free.
TEST_F(FileLockTest, RangesAreIndependentAndTheContentStaysUsable) {
  const std::string path = Path("daemon.json");
  auto state_lock = TryLock(path, {65536, 1});
  ASSERT_TRUE(state_lock.ok());
  EXPECT_TRUE(TryLock(path, {65536, 1}).error().Is(kLocked));
  EXPECT_TRUE(TryLock(path, {0, 1}).ok());

  // The 12 bytes written end far below the locked byte. Windows enforces locked ranges on reads
  // through other handles, so a lock lying over the content would keep ReadFile out.
  ASSERT_TRUE(state_lock->file().WriteAll("{\"state\":1}\n").ok());
  EXPECT_EQ(ReadFile(path), "{\"state\":1}\n");
}

TEST_F(FileLockTest, OnlyARegularFileIsALockFile) {
  ASSERT_TRUE(Mkdir(Path("dir.lock"), 0700).ok());
  EXPECT_TRUE(TryLock(Path("dir.lock")).error().Is(kNotRegular));
}

// The target is absent, so an open that followed the link and created the file would leave
// elsewhere behind. The last check shows that it didn't.
TEST_F(FileLockTest, ALinkIsNoLockFile) {
  SKIP_UNDER_WINE("make a symbolic link");
  ASSERT_OK(CreateSymlink(Path("elsewhere"), Path("link.lock")));
  EXPECT_TRUE(TryLock(Path("link.lock")).error().Is(kIsLink));
  EXPECT_TRUE(Lstat(Path("elsewhere")).error().Is(kNotExist));
}

TEST_F(FileLockTest, LockPollsUntilReleasedOrCancelled) {
  const std::string path = Path("ws.lock");
  ASSERT_OK_AND_ASSIGN(FileLock held, TryLock(path));

  support::SteppingClock clock;
  // The callback is run with the number of the wait. The lock is let go during the third, so the
  // attempt after it succeeds: three waits of 10ms make the 30ms checked below.
  clock.OnWait([&](int n) {
    if (n == 3) {
      EXPECT_OK(held.Close());
    }
  });
  ASSERT_OK_AND_ASSIGN(FileLock waited, Lock(base::Context::Background(), path, 10ms, {}, 0600, clock));
  EXPECT_EQ(clock.waits(), 3);
  EXPECT_EQ(clock.Now(), support::SteppingClock::kStart + 30ms);  // one poll interval per wait

  // The lock is still held by waited, so this second call can end only through the cancellation.
  base::Context ctx = base::Context::Background().WithCancel();
  clock.OnWait([&](int n) {
    if (n == 2) ctx.Cancel();
  });
  auto cancelled = Lock(ctx, path, 10ms, {}, 0600, clock);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(base::kCanceled));
  // The count is 2 and not 5, so setting a new callback has started it afresh.
  EXPECT_EQ(clock.waits(), 2);
}

}  // namespace
}  // namespace platform
