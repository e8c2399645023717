// Writing, verifying and preserving trees of the control directory.
#include <condition_variable>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "crypto/hash.h"
#include "fixtures.h"
#include "localpublish/errors.h"
#include "localsync/control.h"
#include "localsync/control_cleanup.h"
#include "localsync/errors.h"
#include "localsync/staging_tree.h"
#include "platform/atomic_file.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "pull_harness.h"
#include "support/wait.h"

namespace localsync {
namespace {

using testing::Exists;
using testing::WriteFile;

// Hash and size come from the bytes themselves, so a download that serves the same bytes matches
// its entry. The media type is fixed, whatever the path.
content::File FileOf(std::string path, std::string_view bytes) {
  return {std::move(path), crypto::Sha256Hex(bytes), static_cast<std::int64_t>(bytes.size()), "text/plain"};
}

// Each test gets its own temporary directory. Manifest and Download work as a pair through
// contents_: the first records what the second will serve, so a manifest is made before its
// download runs.
class Trees : public ::testing::Test {
 protected:
  // A manifest of `contents` and a download that serves them.
  content::Manifest Manifest(const std::map<std::string, std::string>& contents) {
    // Replaces what earlier calls recorded. A download function made before this call serves the
    // new contents too, because it looks them up when it is called.
    contents_ = contents;
    std::vector<content::File> files;
    for (const auto& [path, bytes] : contents) files.push_back(FileOf(path, bytes));
    auto manifest = content::BuildManifest(files);
    EXPECT_TRUE(manifest.ok());
    // A function that returns a value cannot use ASSERT, so a failed build is recorded above and
    // the test goes on with an empty manifest.
    return manifest.ok() ? *manifest : content::Manifest();
  }
  DownloadFunc Download() {
    // Captures the fixture rather than a copy of the map. A path that is not in the latest
    // manifest makes at() throw.
    return [this](const base::Context&, const content::File& file, platform::File& out) {
      return out.WriteAll(contents_.at(file.path));
    };
  }
  std::string Tree() const { return dir_.Join("tree"); }

  testing::TempDir dir_;
  std::map<std::string, std::string> contents_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(Trees, DownloadedTreeIsWrittenAndVerified) {
  // One file at the top, one two folders down and one of zero bytes, so the write has to create
  // parent folders and accept an empty download.
  auto manifest = Manifest({{"index.html", "<p>"}, {"a/b/c.txt", "deep"}, {"empty", ""}});
  // The tree becomes a person's folder: its entries get the modes the person's own would.
  mode_t old_umask = ::umask(027);
  // The umask belongs to the whole process, so it is put back before the first ASSERT can leave
  // the test.
  auto written = WriteDownloadedTree(ctx_, Tree(), manifest, Download());
  ::umask(old_umask);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(testing::ReadFile(Tree() + "/a/b/c.txt"), "deep");
  // The root stays private whatever the umask: 0777 less 027 would have been 0750.
  EXPECT_EQ(platform::Lstat(Tree())->mode, 0700u);
  // Where there are permission bits; elsewhere entries take what their folder hands down.
  if (platform::NativePolicy().flavor() == platform::PathFlavor::kPosix) {
    // A folder's 0777 less 027 is 0750, and a file's 0666 less 027 is 0640.
    EXPECT_EQ(platform::Lstat(Tree() + "/a/b")->mode, 0750u);
    EXPECT_EQ(platform::Lstat(Tree() + "/index.html")->mode, 0640u);
  }
  // A tree is not started over something that exists, not even over a complete one.
  EXPECT_FALSE(CreateEmptyTree(Tree()).ok());

  // No entries is still a tree: the write succeeds and leaves an empty folder.
  auto empty = Manifest({});
  ASSERT_TRUE(WriteDownloadedTree(ctx_, dir_.Join("empty"), empty, Download()).ok());
  EXPECT_TRUE(testing::List(dir_.Join("empty")).empty());
}

TEST_F(Trees, ProtectedManifestEntriesStopTheWrite) {
  // A name at the top, an extension inside a folder, and a folder name. BuildManifest accepts all
  // three, so the refusal comes from the tree writer.
  for (std::string_view bad : {".env", "certs/site.pem", "node_modules/x.js"}) {
    auto manifest = Manifest({{"a.txt", "a"}, {std::string(bad), "secret"}, {"z.txt", "z"}});
    // The lengths 4, 14 and 17 give the trees t4, t14 and t17. A name added with one of these
    // lengths would meet an existing tree and fail for the wrong reason.
    std::string tree = dir_.Join("t" + std::to_string(bad.size()));
    EXPECT_TRUE(WriteDownloadedTree(ctx_, tree, manifest, Download()).error().Is(kErrIntegrity)) << bad;
    EXPECT_FALSE(Exists(tree + "/" + std::string(bad)));
  }
}

TEST_F(Trees, DownloadErrorsAndWrongContent) {
  auto manifest = Manifest({{"a.txt", "a"}});
  const base::Sentinel kBroken{"test_broken", "download broke"};
  DownloadFunc failing = [&](const base::Context&, const content::File&, platform::File&) {
    return base::Status(kBroken);
  };
  // The download's own error comes back as it is, not turned into an integrity error.
  EXPECT_TRUE(WriteDownloadedTree(ctx_, dir_.Join("t1"), manifest, failing).error().Is(kBroken));
  // "b" is as long as the expected "a", so the size agrees and the digest has to tell them apart.
  DownloadFunc wrong = [](const base::Context&, const content::File&, platform::File& out) {
    return out.WriteAll("b");
  };
  EXPECT_TRUE(WriteDownloadedTree(ctx_, dir_.Join("t2"), manifest, wrong).error().Is(kErrIntegrity));
}

TEST_F(Trees, DownloadsRunSeveralAtOnce) {
  std::map<std::string, std::string> contents;
  // Twelve files over three folders: i = 4 gives d1/f4 with the content "4".
  for (int i = 0; i < 12; ++i) contents["d" + std::to_string(i % 3) + "/f" + std::to_string(i)] = std::to_string(i);
  auto manifest = Manifest(contents);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  // The first call counts 1 and waits, the second counts 2 and frees both, and later calls count 3
  // or more and pass straight through. If downloads ran one by one, the first would wait for a
  // second that could not start.
  DownloadFunc together = [&](const base::Context&, const content::File& file, platform::File& out) {
    {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      // The first two hold until both have started.
      if (started <= 2) support::WaitUntil(lock, cv, [&] { return started >= 2; }, "two downloads at once");
    }
    // Written after the lock is released, so the counter does not force the writes into a line.
    return out.WriteAll(contents_.at(file.path));
  };
  ASSERT_TRUE(WriteDownloadedTree(ctx_, Tree(), manifest, together).ok());
  // One call for each of the twelve entries: none is skipped or fetched twice.
  EXPECT_EQ(started, 12);
  EXPECT_TRUE(VerifyExpectedTree(Tree(), manifest).ok());
}

TEST_F(Trees, VerificationCatchesAnyDifference) {
  auto manifest = Manifest({{"a.txt", "a"}, {"b.txt", "b"}});
  ASSERT_TRUE(WriteDownloadedTree(ctx_, Tree(), manifest, Download()).ok());
  // Each change is undone before the next one, so each refusal has a single cause.
  WriteFile(Tree() + "/extra.txt", "x");
  EXPECT_TRUE(VerifyExpectedTree(Tree(), manifest).error().Is(kErrIntegrity));
  ASSERT_TRUE(platform::Remove(Tree() + "/extra.txt").ok());
  // A workspace scan passes over .env, but in a finished tree it counts as a difference like any
  // other extra file.
  WriteFile(Tree() + "/.env", "x");
  EXPECT_TRUE(VerifyExpectedTree(Tree(), manifest).error().Is(kErrIntegrity));
  ASSERT_TRUE(platform::Remove(Tree() + "/.env").ok());
  // Same name and same length, so the difference is in the content alone.
  ASSERT_TRUE(platform::WriteFileAtomic(Tree(), "b.txt", "c").ok());
  EXPECT_TRUE(VerifyExpectedTree(Tree(), manifest).error().Is(kErrIntegrity));
  ASSERT_TRUE(platform::WriteFileAtomic(Tree(), "b.txt", "b").ok());
  // With the last change undone the tree passes again, so the refusals came from the changes.
  EXPECT_TRUE(VerifyExpectedTree(Tree(), manifest).ok());
  // The same bytes under another name, as a system keeps a name it cannot hold: writing it
  // again would not help, and the answer says so rather than ask for a retry.
  ASSERT_TRUE(platform::Rename(Tree() + "/b.txt", Tree() + "/b_.txt").ok());
  EXPECT_TRUE(VerifyExpectedTree(Tree(), manifest).error().Is(kErrNameNotKept));
}

TEST_F(Trees, SnapshotTreeOfAWorkspaceWithIgnoredEntries) {
  WriteFile(dir_.Join("ws/index.html"), "i");
  WriteFile(dir_.Join("ws/src/app.js"), "a");
  WriteFile(dir_.Join("ws/.env"), "s");
  WriteFile(dir_.Join("ws/node_modules/m.js"), "m");
  // This scan keeps the bytes, so the tree can be written from the snapshot without a scanner.
  auto snapshot = localpublish::Scanner().Scan(dir_.Join("ws"));
  ASSERT_TRUE(snapshot.ok());
  ASSERT_TRUE(WriteSnapshotTree(Tree(), *snapshot).ok());
  EXPECT_EQ(testing::List(Tree()), (std::vector<std::string>{"index.html", "src"}));
}

// A frozen copy made from a scan that kept no bytes: each file is read from the folder again, and
// must still be what the scan hashed.
TEST_F(Trees, CopyOfAScanReadsEachFileAgainAndRefusesOneChangedSince) {
  const std::string large(700'000, 'x');
  WriteFile(dir_.Join("ws/index.html"), "i");
  WriteFile(dir_.Join("ws/src/app.js"), large);
  WriteFile(dir_.Join("ws/.env"), "s");
  auto snapshot = localpublish::Scanner().ScanDigests(dir_.Join("ws"));
  ASSERT_TRUE(snapshot.ok());
  auto copied = CopySnapshotTree(Tree(), *snapshot, localpublish::Scanner());
  ASSERT_TRUE(copied.ok()) << copied.error().message();
  EXPECT_EQ(testing::List(Tree()), (std::vector<std::string>{"index.html", "src"}));
  EXPECT_EQ(testing::ReadFile(Tree() + "/src/app.js"), large);
  EXPECT_EQ(copied->root, Tree());
  // The copy describes the same files as the scan, but its root is the new tree. Like the scan it
  // came from, it carries no file contents.
  EXPECT_EQ(copied->manifest.files(), snapshot->manifest.files());
  for (const localpublish::SnapshotFile& file : copied->files) EXPECT_EQ(file.content, "") << file.file.path;

  // Saved after the scan, before the copy read it.
  testing::Overwrite(dir_.Join("ws/src/app.js"), large + "y");
  // Another tree name, since the first copy already exists.
  auto changed = CopySnapshotTree(dir_.Join("tree2"), *snapshot, localpublish::Scanner());
  ASSERT_FALSE(changed.ok());
  EXPECT_TRUE(changed.error().Is(localpublish::kErrFileChanged)) << changed.error().message();
  // Gone since.
  ASSERT_TRUE(platform::Remove(dir_.Join("ws/src/app.js")).ok());
  // A file that has vanished gets a different error from one whose content changed.
  auto gone = CopySnapshotTree(dir_.Join("tree3"), *snapshot, localpublish::Scanner());
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Is(localpublish::kErrUnsafeFile)) << gone.error().message();
}

TEST_F(Trees, StoppedWriteLeavesAPartialTreeThatCleanUpRemoves) {
  testing::MakeDir(dir_.Join("ws"));
  auto control = CreateControl(dir_.Join("ws"));
  ASSERT_TRUE(control.ok());
  std::string staging = ControlEntry(*control, "staging-root");
  auto manifest = Manifest({{"a.txt", "a"}, {"b/c.txt", "c"}, {"d.txt", "d"}});
  // The loop has no bound of its own: if a write takes N steps, rounds 0 to N - 1 are stopped and
  // round N completes and leaves the loop.
  for (int stop_at = 0;; ++stop_at) {
    int steps = 0;
    // For stop_at 2 the first two steps pass and the third fails.
    auto stop = [&](std::string_view) {
      return steps++ != stop_at ? base::Ok() : base::Status(platform::kStoppedForTest);
    };
    base::Status written = WriteDownloadedTree(ctx_, staging, manifest, Download(), stop);
    if (written.ok()) break;
    EXPECT_TRUE(written.error().Is(platform::kStoppedForTest));
    EXPECT_TRUE(ValidateControl(*control).ok());
    // The partial tree blocks another write at the same path, even after a stop at the first step,
    // so clean-up has to come first.
    EXPECT_FALSE(CreateEmptyTree(staging).ok());
    // Must succeed, or the next round would start on the remains of this one.
    ASSERT_TRUE(RemoveControlledTree(*control, "staging-root").ok());
  }
  EXPECT_TRUE(VerifyExpectedTree(staging, manifest).ok());
}

TEST_F(Trees, PreservePlanFromTheIgnoredList) {
  testing::MakeDir(dir_.Join("ws/.artifact/backup"));
  // .artifact/ is narrowed to its backup folder, which exists here, so the workspace's state files
  // are not carried over. Trailing slashes are dropped.
  auto plan = PreservePlan(dir_.Join("ws"), {".artifact/", ".env", "node_modules/"});
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(*plan, (std::vector<std::string>{".artifact/backup", ".env", "node_modules"}));
  // The plan is sorted and names a repeated path once.
  auto without_backup = PreservePlan(dir_.Join("other"), {"src/.git/", "a.pem", "src/.git/"});
  ASSERT_TRUE(without_backup.ok());
  EXPECT_EQ(*without_backup, (std::vector<std::string>{"a.pem", "src/.git"}));
  // src/.git/ was accepted above, so here it is the folder name ending in a dot that is refused.
  EXPECT_TRUE(PreservePlan(dir_.Join("ws"), {"a./.git/"}).error().Is(kErrRecoveryRequired));
  // An ordinary folder has no place in the ignored list, so the plan is refused rather than made
  // without it.
  EXPECT_TRUE(PreservePlan(dir_.Join("ws"), {"src/"}).error().Is(kErrRecoveryRequired));
}

TEST_F(Trees, MovingPreservedPathsForwardAndBack) {
  std::string old_root = dir_.Join("old"), staging = dir_.Join("staging");
  WriteFile(old_root + "/node_modules/m/index.js", "m");
  WriteFile(old_root + "/src/.env", "s");
  // Staging has its own src/.env, so a move would have to overwrite one of the two.
  WriteFile(staging + "/src/.env", "new");
  EXPECT_TRUE(MovePreservedPath(old_root, staging, "src/.env").error().Is(kErrRecoveryRequired));
  EXPECT_EQ(testing::ReadFile(old_root + "/src/.env"), "s");
  EXPECT_TRUE(MovePreservedPath(old_root, staging, "absent").error().Is(kErrRecoveryRequired));

  // A folder moves as a whole, with what is inside it, and is gone from its old place.
  ASSERT_TRUE(MovePreservedPath(old_root, staging, "node_modules").ok());
  EXPECT_EQ(testing::ReadFile(staging + "/node_modules/m/index.js"), "m");
  EXPECT_FALSE(Exists(old_root + "/node_modules"));
  ASSERT_TRUE(RestorePreservedPath(old_root, staging, "node_modules").ok());
  // Repeating a restore succeeds: the path is back in the old root and no longer in staging, so
  // recovery can run again after an interruption.
  ASSERT_TRUE(RestorePreservedPath(old_root, staging, "node_modules").ok());
  EXPECT_EQ(testing::ReadFile(old_root + "/node_modules/m/index.js"), "m");
  // Present on both sides, there is no telling which one to keep. The next case, present on
  // neither side, is refused as well.
  EXPECT_TRUE(RestorePreservedPath(old_root, staging, "src/.env").error().Is(kErrRecoveryRequired));
  EXPECT_TRUE(RestorePreservedPath(old_root, staging, "gone").error().Is(kErrRecoveryRequired));
}

}  // namespace
}  // namespace localsync
