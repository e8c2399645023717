// The directory watcher on the platform's change notification: the whole tree, directories made
// later included, and never a link.
#include "localsync/watch_directory.h"

#include <gtest/gtest.h>

#include "localsync/errors.h"
#include "platform/fs.h"
#include "platform/special_files.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/wine.h"

namespace localsync {
namespace {

bool Signalled(DirectoryWatcher& watcher, std::string_view what) {
  return support::WaitUntil([&] { return watcher.Events().Take().has_value(); }, what);
}

TEST(DirectoryWatcher, SignalsChangesAnywhereInTheTreeAndInDirectoriesMadeLater) {
  support::TempDir dir;
  support::WriteFile(dir.Join("a/b/page.html"), "one");
  ASSERT_OK_AND_ASSIGN(std::unique_ptr<DirectoryWatcher> watcher, FSNotifyWatcherFactory().New(dir.path()));

  support::WriteFile(dir.Join("a/b/other.html"), "two");
  ASSERT_TRUE(Signalled(*watcher, "a change two levels down"));

  support::MakeDir(dir.Join("new"));
  ASSERT_TRUE(Signalled(*watcher, "the new directory"));
  support::WriteFile(dir.Join("new/inner.html"), "three");
  ASSERT_TRUE(Signalled(*watcher, "a change in the new directory"));

  // A removal asks for a fresh watcher.
  ASSERT_TRUE(platform::Remove(dir.Join("new/inner.html")).ok());
  ASSERT_TRUE(support::WaitUntil([&] { return watcher->Errors().Take().has_value(); }, "the rebuild request"));

  ASSERT_OK(watcher->Close());
  // Closed, the queues hand out what they hold and then nothing more.
  watcher->Events().Take();
  watcher->Errors().Take();
  EXPECT_TRUE(watcher->Events().Ended());
  EXPECT_TRUE(watcher->Errors().Ended());
  EXPECT_OK(watcher->Close());
}

TEST(DirectoryWatcher, ALinkAnywhereIsRefusedAndOneCreatedLaterAsksForARebuild) {
  SKIP_UNDER_WINE("make a symbolic link");
  support::TempDir dir;
  support::WriteFile(dir.Join("ws/deep/page.html"), "one");
  support::MakeDir(dir.Join("outside"));
  ASSERT_OK(platform::CreateSymlink(dir.Join("outside"), dir.Join("ws/deep/link")));
  auto refused = FSNotifyWatcherFactory().New(dir.Join("ws"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(kErrControlUnavailable));

  ASSERT_TRUE(platform::Remove(dir.Join("ws/deep/link")).ok());
  ASSERT_OK_AND_ASSIGN(std::unique_ptr<DirectoryWatcher> watcher, FSNotifyWatcherFactory().New(dir.Join("ws")));
  ASSERT_OK(platform::CreateSymlink(dir.Join("outside"), dir.Join("ws/link")));
  ASSERT_TRUE(support::WaitUntil([&] { return watcher->Errors().Take().has_value(); }, "the rebuild request"));
  EXPECT_FALSE(FSNotifyWatcherFactory().New(dir.Join("ws")).ok());
}

}  // namespace
}  // namespace localsync
