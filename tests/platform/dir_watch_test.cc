// Directory change notification: what each change of a watched directory's entries reports,
// that nothing below it is watched unless added, that links are refused, and that Close ends a
// Read waiting in another thread.
#include "platform/dir_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "platform/error.h"
#include "platform/fs.h"
#include "support/status.h"
#include "support/temp_dir.h"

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

bool Has(const std::vector<Change>& seen, const Change& change) {
  return std::find(seen.begin(), seen.end(), change) != seen.end();
}

TEST_F(DirWatchTest, EachChangeOfAnEntryIsReportedWithItsPath) {
  const std::string dir = Path("w");
  support::MakeDir(dir);
  ASSERT_OK(watcher_->Add(dir));

  support::WriteFile(dir + "/a.txt", "a");
  EXPECT_TRUE(Has(ReadUntil({dir + "/a.txt", ChangeAction::kAdded}), {dir + "/a.txt", ChangeAction::kAdded}));
  ASSERT_OK(Rename(dir + "/a.txt", dir + "/b.txt"));
  std::vector<Change> renamed = ReadUntil({dir + "/b.txt", ChangeAction::kRenamedTo});
  EXPECT_TRUE(Has(renamed, {dir + "/a.txt", ChangeAction::kRenamedFrom}));
  ASSERT_OK(Remove(dir + "/b.txt"));
  ReadUntil({dir + "/b.txt", ChangeAction::kRemoved});
  support::MakeDir(dir + "/sub");
  ReadUntil({dir + "/sub", ChangeAction::kAdded});

  // Below an entry nothing is seen until that directory is added itself: the change inside
  // `sub` comes before the marker, so it would have been read first.
  support::WriteFile(dir + "/sub/inner.txt", "x");
  support::WriteFile(dir + "/marker", "m");
  std::vector<Change> marked = ReadUntil({dir + "/marker", ChangeAction::kAdded});
  for (const Change& c : marked) EXPECT_NE(c.first, dir + "/sub/inner.txt");
  ASSERT_OK(watcher_->Add(dir + "/sub"));
  support::WriteFile(dir + "/sub/second.txt", "x");
  ReadUntil({dir + "/sub/second.txt", ChangeAction::kAdded});

  // A watched directory that goes away says so under its own path.
  ASSERT_OK(RemoveAll(dir + "/sub"));
  ReadUntil({dir + "/sub", ChangeAction::kRemoved});
}

TEST_F(DirWatchTest, LinksAndFilesAreRefused) {
  support::MakeDir(Path("real"));
  support::WriteFile(Path("file"), "x");
  ASSERT_EQ(::symlink(Path("real").c_str(), Path("link").c_str()), 0);
  auto link = watcher_->Add(Path("link"));
  ASSERT_FALSE(link.ok());
  EXPECT_TRUE(link.error().Is(kIsLink));
  auto file = watcher_->Add(Path("file"));
  ASSERT_FALSE(file.ok());
  EXPECT_TRUE(file.error().Is(kNotDirectory));
  EXPECT_FALSE(watcher_->Add(Path("missing")).ok());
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
