// Directory change notification: what each change of a watched directory's entries reports,
// that nothing below it is watched unless added, that links are refused, and that Close ends a
// Read waiting in another thread.
#include "platform/dir_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "platform/special_files.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace platform {
namespace {

using Change = std::pair<std::string, ChangeAction>;

class DirWatchTest : public support::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_OK_AND_ASSIGN(watcher_, DirectoryChangeWatcher::Open());
  }

  // Reads until the change `until` arrives; everything read up to and including it.
  std::vector<Change> ReadUntil(const Change& until) {
    std::vector<Change> seen;
    while (true) {
      auto batch = watcher_->Read();
      if (!batch.ok() || batch->empty()) {
        ADD_FAILURE() << "the stream ended before " << until.first;
        return seen;
      }
      for (const DirectoryChange& c : *batch) seen.emplace_back(c.path, c.action);
      if (std::find(seen.begin(), seen.end(), until) != seen.end()) return seen;
    }
  }

  std::unique_ptr<DirectoryChangeWatcher> watcher_;
};

std::string In(const std::string& directory, std::string_view name) { return NativePolicy().Join({directory, name}); }

bool Has(const std::vector<Change>& seen, const Change& change) {
  return std::find(seen.begin(), seen.end(), change) != seen.end();
}

TEST_F(DirWatchTest, EachChangeOfAnEntryIsReportedWithItsPath) {
  const std::string dir = Path("w");
  support::MakeDir(dir);
  ASSERT_OK(watcher_->Add(dir));

  support::WriteFile(In(dir, "a.txt"), "a");
  EXPECT_TRUE(Has(ReadUntil({In(dir, "a.txt"), ChangeAction::kAdded}), {In(dir, "a.txt"), ChangeAction::kAdded}));
  ASSERT_OK(Rename(In(dir, "a.txt"), In(dir, "b.txt")));
  std::vector<Change> renamed = ReadUntil({In(dir, "b.txt"), ChangeAction::kRenamedTo});
  EXPECT_TRUE(Has(renamed, {In(dir, "a.txt"), ChangeAction::kRenamedFrom}));
  ASSERT_OK(Remove(In(dir, "b.txt")));
  ReadUntil({In(dir, "b.txt"), ChangeAction::kRemoved});
  support::MakeDir(In(dir, "sub"));
  ReadUntil({In(dir, "sub"), ChangeAction::kAdded});

  // Below an entry nothing is seen until that directory is added itself: the change inside
  // `sub` comes before the marker, so it would have been read first.
  support::WriteFile(In(dir, "sub/inner.txt"), "x");
  support::WriteFile(In(dir, "marker"), "m");
  std::vector<Change> marked = ReadUntil({In(dir, "marker"), ChangeAction::kAdded});
  for (const Change& c : marked) EXPECT_NE(c.first, In(dir, "sub/inner.txt"));
  ASSERT_OK(watcher_->Add(In(dir, "sub")));
  support::WriteFile(In(dir, "sub/second.txt"), "x");
  ReadUntil({In(dir, "sub/second.txt"), ChangeAction::kAdded});
}

// Wine reports nothing of a watched directory's own removal, and keeps the directory while the
// watcher holds it.
TEST_F(DirWatchTest, AWatchedDirectoryThatGoesAwaySaysSo) {
  SKIP_UNDER_WINE("report the removal of a watched directory");
  const std::string dir = Path("w");
  support::MakeDir(In(dir, "sub"));
  ASSERT_OK(watcher_->Add(dir));
  ASSERT_OK(watcher_->Add(In(dir, "sub")));
  ASSERT_OK(RemoveAll(In(dir, "sub")));
  ReadUntil({In(dir, "sub"), ChangeAction::kRemoved});
}

TEST_F(DirWatchTest, FilesAndAbsentDirectoriesAreRefused) {
  support::WriteFile(Path("file"), "x");
  auto file = watcher_->Add(Path("file"));
  ASSERT_FALSE(file.ok());
  EXPECT_TRUE(file.error().Is(kNotDirectory));
  EXPECT_TRUE(watcher_->Add(Path("missing")).error().Is(kNotExist));
}

TEST_F(DirWatchTest, LinksAreRefused) {
  SKIP_UNDER_WINE("make a symbolic link");
  support::MakeDir(Path("real"));
  ASSERT_OK(CreateSymlink(Path("real"), Path("link")));
  auto link = watcher_->Add(Path("link"));
  ASSERT_FALSE(link.ok());
  EXPECT_TRUE(link.error().Is(kIsLink));
}

TEST_F(DirWatchTest, CloseEndsAWaitingReadAndEveryLaterOne) {
  ASSERT_OK(watcher_->Add(dir_.path()));
  base::Result<std::vector<DirectoryChange>> read = base::Error::New("not read");
  std::thread reader([&] { read = watcher_->Read(); });
  ASSERT_OK(watcher_->Close());
  reader.join();
  ASSERT_OK(read);
  EXPECT_TRUE(read->empty());
  ASSERT_OK(watcher_->Close());
  auto later = watcher_->Read();
  ASSERT_OK(later);
  EXPECT_TRUE(later->empty());
}

}  // namespace
}  // namespace platform
