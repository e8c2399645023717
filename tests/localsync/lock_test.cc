// The workspace lock excludes other acquisitions in this process, never waits, and is released
// on every path. (Other processes: lock_child_test.cc.)
#include <thread>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "localsync/errors.h"
#include "localsync/lock.h"
#include "platform/fs.h"
#include "platform/special_files.h"
#include "support/status.h"
#include "support/wine.h"

namespace localsync {
namespace {

using testing::kOrigin;
using testing::kWorkspace;

class Lock : public ::testing::Test {
 protected:
  void SetUp() override {
    auto manager = NewLockManager(dir_.Join("locks"));
    ASSERT_TRUE(manager.ok());
    manager_.emplace(*manager);
  }
  std::string LockPath() const { return dir_.Join("locks/" + LockManager::LockFileName(kOrigin, kWorkspace)); }

  testing::TempDir dir_;
  std::optional<LockManager> manager_;
};

TEST_F(Lock, RefusesBadInputBeforeTouchingAnything) {
  const struct {
    std::string_view origin, id;
  } cases[] = {{kOrigin, kNilUUID},
               {"https://morvane.example.com/", kWorkspace},
               {" https://morvane.example.com", kWorkspace},
               {kOrigin, "22222222-2222-4222-8222-22222222222A"},
               {kOrigin, ""}};
  for (const auto& c : cases) {
    EXPECT_TRUE(manager_->Acquire(c.origin, c.id).error().Is(kErrControlUnavailable)) << c.origin << " " << c.id;
  }
  EXPECT_FALSE(testing::Exists(dir_.Join("locks")));
  EXPECT_TRUE(NewLockManager("relative/locks").error().Is(kErrControlUnavailable));
  EXPECT_TRUE(NewLockManager("").error().Is(kErrControlUnavailable));
}

TEST_F(Lock, SecondAcquisitionInThisProcessIsBusyUntilClosed) {
  auto first = manager_->Acquire(kOrigin, kWorkspace);
  ASSERT_OK(first);
  EXPECT_TRUE(manager_->Acquire(kOrigin, kWorkspace).error().Is(kErrWorkspaceBusy));
  base::Status from_thread = base::Ok();
  std::jthread([&] {
    auto lock = manager_->Acquire(kOrigin, kWorkspace);
    if (!lock.ok()) from_thread = lock.error();
  }).join();
  EXPECT_TRUE(!from_thread.ok() && from_thread.error().Is(kErrWorkspaceBusy));
  // Another workspace, and the same workspace under another origin, are other locks.
  EXPECT_TRUE(manager_->Acquire(kOrigin, testing::kLease).ok());
  EXPECT_TRUE(manager_->Acquire("https://other.example.com", kWorkspace).ok());

  EXPECT_TRUE((*first)->Close().ok());
  EXPECT_TRUE((*first)->Close().ok());
  auto again = manager_->Acquire(kOrigin, kWorkspace);
  EXPECT_TRUE(again.ok());
  again->reset();  // destruction releases too
  EXPECT_TRUE(manager_->Acquire(kOrigin, kWorkspace).ok());
  auto info = platform::Lstat(LockPath());
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(platform::IsRegular(*info));
  EXPECT_EQ(info->size, 0u);
}

TEST_F(Lock, WrongEntriesAtTheLockPathOrDirectory) {
  testing::MakeDir(dir_.Join("locks"));
  testing::MakeDir(LockPath());
  EXPECT_TRUE(manager_->Acquire(kOrigin, kWorkspace).error().Is(kErrControlUnavailable));
  ASSERT_TRUE(platform::RemoveDir(LockPath()).ok());
  testing::WriteFile(dir_.Join("target"), "");
  SKIP_UNDER_WINE("make a symbolic link");
  ASSERT_TRUE(platform::CreateSymlink(dir_.Join("target"), LockPath()).ok());
  EXPECT_TRUE(manager_->Acquire(kOrigin, kWorkspace).error().Is(kErrControlUnavailable));

  testing::MakeDir(dir_.Join("real-locks"));
  ASSERT_TRUE(platform::CreateSymlink(dir_.Join("real-locks"), dir_.Join("linked-locks")).ok());
  auto linked = NewLockManager(dir_.Join("linked-locks"));
  ASSERT_TRUE(linked.ok());
  EXPECT_TRUE(linked->Acquire(kOrigin, kWorkspace).error().Is(kErrControlUnavailable));
}

TEST_F(Lock, DefaultDirectoryNeedsAnAbsoluteLocalAppData) {
  auto env = [](std::string value) {
    return [value](std::string_view name) -> std::optional<std::string> {
      if (name == "LOCALAPPDATA") return value;
      return std::nullopt;
    };
  };
  auto bad = NewDefaultLockManager(env("relative"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "LOCALAPPDATA is unavailable");
  auto good = NewDefaultLockManager(env(dir_.Join("local")));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->directory(), dir_.Join("local/Morvane/locks"));
}

}  // namespace
}  // namespace localsync
