// The workspace lock held by another process: busy while that process holds it, free once it
// ends, however it ends.
#include <iostream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "fixtures.h"
#include "localsync/errors.h"
#include "localsync/lock.h"
#include "support/status.h"

namespace localsync {
namespace {

using testing::kOrigin;
using testing::kWorkspace;

// Child side: holds the lock named by its argument until its standard input closes.
TEST(LockChild, HoldLock) {
  if (testing::ChildRole() != "hold-lock") GTEST_SKIP() << "runs only as a child process";
  auto manager = NewLockManager(testing::ChildArg());
  ASSERT_TRUE(manager.ok());
  auto lock = manager->Acquire(kOrigin, kWorkspace);
  ASSERT_TRUE(lock.ok());
  std::cout << "LOCKED" << std::endl;
  std::string ignored;
  std::getline(std::cin, ignored);
}

TEST(LockAcrossProcesses, HeldByAnotherProcessIsBusyAndFreedWhenItEnds) {
  testing::TempDir dir;
  auto manager = NewLockManager(dir.Join("locks"));
  ASSERT_OK(manager);
  for (bool kill : {false, true}) {
    platform::Child child = testing::StartChild("LockChild.HoldLock", "hold-lock", dir.Join("locks"));
    ASSERT_TRUE(testing::WaitForLine(child, "LOCKED"));
    EXPECT_TRUE(manager->Acquire(kOrigin, kWorkspace).error().Is(kErrWorkspaceBusy));
    if (kill) {
      ASSERT_TRUE(child.Kill().ok());
    } else {
      ASSERT_TRUE(child.stdin_pipe().Close().ok());
    }
    auto status = child.Wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->success(), !kill);
    EXPECT_TRUE(manager->Acquire(kOrigin, kWorkspace).ok());
  }
}

}  // namespace
}  // namespace localsync
