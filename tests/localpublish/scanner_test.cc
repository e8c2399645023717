// Scanning fixture workspaces: what is published, what is left out, what refuses the workspace,
// and the limits at their boundaries.
#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "domain/errors.h"
#include "localpublish/errors.h"
#include "localpublish/scanner.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "localpublish/workspace_identity.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "platform/special_files.h"
#include "support/wine.h"

namespace localpublish {
namespace {

using support::MakeDir;
using support::WriteFile;

// Named pipes live in folders only on POSIX; Windows keeps them in a namespace of their own.
bool PipesLiveInFolders() { return platform::NativePolicy().flavor() == platform::PathFlavor::kPosix; }

class Scan : public ::testing::Test {
 protected:
  void SetUp() override { MakeDir(Root()); }
  std::string Root() const { return dir_.Join("ws"); }
  std::string At(std::string_view relative) const { return Root() + "/" + std::string(relative); }
  base::Result<Snapshot> Run(ScanOptions options = {}) const { return Scanner(std::move(options)).Scan(Root()); }
  bool Fails(const base::Sentinel& err, ScanOptions options = {}) const {
    auto snapshot = Run(std::move(options));
    return !snapshot.ok() && snapshot.error().Is(err);
  }
  // A file of `size` bytes without writing them one by one.
  void Sized(std::string_view relative, std::uint64_t size) {
    WriteFile(At(relative), "");
    auto file = platform::OpenRegularNoFollowForWrite(At(relative));
    ASSERT_TRUE(file.ok() && file->Truncate(size).ok());
  }

  support::TempDir dir_;
};

TEST_F(Scan, EmptyRoot) {
  auto snapshot = Run();
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(snapshot->root, Root());
  EXPECT_EQ(snapshot->identity, WorkspaceIdentity(Root()));
  EXPECT_TRUE(snapshot->files.empty());
  EXPECT_TRUE(snapshot->ignored.empty());
  EXPECT_EQ(snapshot->manifest.json(), "[]");
}

TEST_F(Scan, FixtureWithProtectedEntriesGivesFilesManifestAndIgnoredList) {
  WriteFile(At("index.html"), "<h1>hi</h1>");
  WriteFile(At("src/app.js"), "x");
  WriteFile(At("B.txt"), "");
  WriteFile(At(".git/config"), "[core]");
  WriteFile(At("src/.env"), "SECRET=1");
  WriteFile(At("node_modules/x/y.js"), "module");
  WriteFile(At(".artifact/state.json"), "{}");
  WriteFile(At("e\xCC\x81t\xC3\xA9.md"), "nfd");  // decomposed é in the first letter
  ASSERT_TRUE(platform::CreateHardLink(At("src/app.js"), At("src/same.js")).ok());
  auto snapshot = Run();
  ASSERT_OK(snapshot);
  EXPECT_EQ(snapshot->ignored, (std::vector<std::string>{".artifact/", ".git/", "node_modules/", "src/.env"}));
  std::vector<std::string> paths;
  for (const auto& f : snapshot->files) paths.push_back(f.file.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"B.txt", "index.html", "src/app.js", "src/same.js",
                                             "\xC3\xA9t\xC3\xA9.md"}));
  const SnapshotFile& index = snapshot->files[1];
  EXPECT_EQ(index.content, "<h1>hi</h1>");
  EXPECT_EQ(index.file.sha256, crypto::Sha256Hex("<h1>hi</h1>"));
  EXPECT_EQ(index.file.size, 11);
  EXPECT_EQ(index.file.mime_type, "text/html; charset=utf-8");
  std::vector<content::File> entries;
  for (const auto& f : snapshot->files) entries.push_back(f.file);
  EXPECT_EQ(snapshot->manifest.hash(), content::BuildManifest(entries)->hash());
  EXPECT_EQ(snapshot->manifest.file_count(), 5);
  EXPECT_EQ(snapshot->manifest.total_bytes(), 11 + 1 + 1 + 3);
}

TEST_F(Scan, RootThroughALinkIsScannedAtItsTarget) {
  SKIP_UNDER_WINE("make a symbolic link");
  ASSERT_TRUE(platform::CreateSymlink(Root(), dir_.Join("alias")).ok());
  auto snapshot = Scanner().Scan(dir_.Join("alias"));
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(snapshot->root, Root());
  EXPECT_EQ(snapshot->identity, WorkspaceIdentity(Root()));
}

TEST_F(Scan, BadRoots) {
  WriteFile(dir_.Join("file"), "");
  for (std::string root : {std::string(), std::string("relative"), dir_.Join("file"), dir_.Join("absent")}) {
    auto snapshot = Scanner().Scan(root);
    EXPECT_TRUE(!snapshot.ok() && snapshot.error().Is(kErrInvalidRoot)) << root;
  }
}

TEST_F(Scan, LinksRefuseTheWorkspaceEvenWhenProtected) {
  SKIP_UNDER_WINE("make a symbolic link");
  WriteFile(dir_.Join("outside.txt"), "x");
  const char* places[] = {"link.txt", "sub/link", "node_modules/pkg/link", ".git/objects/link", ".env.link"};
  WriteFile(At("node_modules/pkg/index.js"), "ok");
  MakeDir(At("sub"));
  MakeDir(At(".git/objects"));
  for (const char* place : places) {
    ASSERT_TRUE(platform::CreateSymlink(dir_.Join("outside.txt"), At(place)).ok());
    EXPECT_TRUE(Fails(kErrUnsafeFile)) << place;
    ASSERT_TRUE(platform::Remove(At(place)).ok());
    ASSERT_OK(Run()) << place;  // a regular file inside node_modules is fine
  }
  ASSERT_TRUE(platform::CreateSymlink(dir_.path(), At("dirlink")).ok());
  EXPECT_TRUE(Fails(kErrUnsafeFile));
}

TEST_F(Scan, PipesRefuseTheWorkspaceEvenWhenProtected) {
  if (!PipesLiveInFolders()) GTEST_SKIP() << "no pipe lives in a folder here";
  WriteFile(At("node_modules/pkg/index.js"), "ok");
  ASSERT_TRUE(platform::CreateFifo(At("pipe")).ok());
  EXPECT_TRUE(Fails(kErrUnsafeFile));
  ASSERT_TRUE(platform::Remove(At("pipe")).ok());
  ASSERT_TRUE(platform::CreateFifo(At("node_modules/pipe")).ok());
  EXPECT_TRUE(Fails(kErrUnsafeFile));
  ASSERT_TRUE(platform::Remove(At("node_modules/pipe")).ok());
  ASSERT_OK(Run());
}

TEST_F(Scan, PathsThatAreNotCanonical) {
  // A file system that folds case holds one of the two names only, and takes a device's name for
  // the device.
  const bool folds_case = platform::NativePolicy().FoldsCase();
  if (!folds_case) {
    WriteFile(At("Readme.md"), "a");
    WriteFile(At("README.md"), "b");
    EXPECT_TRUE(Fails(domain::kErrInvalidPath));  // equal after case folding
    ASSERT_TRUE(platform::Remove(At("README.md")).ok());
  }
  WriteFile(At("caf\xC3\xA9.txt"), "nfc");
  WriteFile(At("cafe\xCC\x81.txt"), "nfd");
  EXPECT_TRUE(Fails(domain::kErrInvalidPath));  // one name in two normal forms
  ASSERT_TRUE(platform::Remove(At("cafe\xCC\x81.txt")).ok());
  if (!folds_case) {
    WriteFile(At("nul.txt"), "");
    EXPECT_TRUE(Fails(domain::kErrInvalidPath));
    ASSERT_TRUE(platform::Remove(At("nul.txt")).ok());
  }
  ASSERT_TRUE(Run().ok());
}

TEST_F(Scan, PathLengthAndSegmentsAtTheBoundary) {
  std::string deep;
  for (int i = 0; i < 19; ++i) deep += "d/";
  WriteFile(At(deep + "f"), "");  // 20 segments
  std::string long_path = std::string(250, 'a') + "/" + std::string(250, 'b') + "/" + std::string(10, 'c');
  WriteFile(At(long_path), "");  // 512 bytes
  ASSERT_TRUE(Run().ok());
  WriteFile(At(deep + "d/f"), "");  // 21 segments
  EXPECT_TRUE(Fails(domain::kErrInvalidPath));
  ASSERT_TRUE(platform::RemoveAll(At(deep + "d")).ok());
  WriteFile(At(long_path + "c"), "");  // 513 bytes
  EXPECT_TRUE(Fails(domain::kErrInvalidPath));
}

TEST_F(Scan, FileCountLimitIgnoresProtectedFiles) {
  for (int i = 0; i < 1000; ++i) WriteFile(At("f" + std::to_string(i)), "");
  for (int i = 0; i < 5; ++i) WriteFile(At("x" + std::to_string(i) + ".tmp"), "");
  auto snapshot = Run();
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(snapshot->files.size(), 1000u);
  EXPECT_EQ(snapshot->ignored.size(), 5u);
  WriteFile(At("one-more"), "");
  EXPECT_TRUE(Fails(domain::kErrQuotaExceeded));
}

TEST_F(Scan, ByteLimitsAtTheBoundary) {
  ScanOptions small;
  small.max_file_bytes = 64;
  small.max_total_bytes = 5 * 64;
  Sized("big", 64);
  ASSERT_TRUE(Run(small).ok());
  Sized("bigger", 64 + 1);
  EXPECT_TRUE(Fails(domain::kErrQuotaExceeded, small));
  ASSERT_TRUE(platform::Remove(At("bigger")).ok());
  for (int i = 1; i < 5; ++i) Sized("big" + std::to_string(i), 64);
  auto snapshot = Run(small);
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(snapshot->manifest.total_bytes(), 5 * 64);
  Sized("one.key", 1);  // protected files count towards no limit
  ASSERT_TRUE(Run(small).ok());
  Sized("one", 1);
  EXPECT_TRUE(Fails(domain::kErrQuotaExceeded, small));
}

TEST_F(Scan, TheProgramsLimitsAreTheContentLimits) {
  ScanOptions defaults;
  EXPECT_EQ(defaults.max_file_bytes, content::kMaxBlobBytes);
  EXPECT_EQ(defaults.max_total_bytes, content::kMaxManifestBytes);
  Sized("bigger", content::kMaxBlobBytes + 1);  // refused from its size alone, never read
  EXPECT_TRUE(Fails(domain::kErrQuotaExceeded));
}

// Whether a folder still holds what a scan saw is told from the files' status, contents dropped
// or not: any file or protected entry added, removed or grown answers no.
TEST_F(Scan, UnchangedComparesTheStatusOfEveryFile) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> change;
    bool unchanged;
  } cases[] = {
      {"nothing", nullptr, true},
      {"a file grown",
       [](const std::string& root) {
         auto file = platform::OpenRegularNoFollowForWrite(root + "/a.txt");
         ASSERT_TRUE(file.ok() && file->Truncate(9).ok());
       },
       false},
      {"a file added", [](const std::string& root) { WriteFile(root + "/sub/new.txt", "new"); }, false},
      {"a file removed", [](const std::string& root) { ASSERT_TRUE(platform::Remove(root + "/sub/b.txt").ok()); }, false},
      {"a protected entry added", [](const std::string& root) { WriteFile(root + "/.env", "SECRET=1"); }, false},
      {"a protected folder removed",
       [](const std::string& root) { ASSERT_TRUE(platform::RemoveAll(root + "/node_modules").ok()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::RemoveAll(Root()).ok());
    WriteFile(At("a.txt"), "a");
    WriteFile(At("sub/b.txt"), "b");
    WriteFile(At("node_modules/x.js"), "x");
    auto snapshot = Run();
    ASSERT_OK(snapshot);
    DropContents(*snapshot);
    EXPECT_EQ(snapshot->files[0].content, "");
    if (c.change) c.change(Root());
    EXPECT_EQ(Unchanged(*snapshot), c.unchanged);
  }
}

TEST_F(Scan, FileChangedBetweenQueryAndRead) {
  WriteFile(At("a.txt"), "before");
  ScanOptions grown{[](const std::string& path) {
    auto file = platform::OpenRegularNoFollowForWrite(path);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->Seek(6).ok() && file->WriteAll(" and after").ok());
  }};
  EXPECT_TRUE(Fails(kErrFileChanged, grown));
}

// A scan that keeps no bytes finds what the full scan finds, on several threads once the folder
// is large enough, across its buffer's boundary, and refuses what the full scan refuses.
TEST_F(Scan, ADigestScanIsTheFullScanWithoutTheBytes) {
  WriteFile(At("index.html"), "<h1>hi</h1>");
  WriteFile(At(".git/config"), "[core]");
  for (int i = 0; i < 40; ++i) {
    WriteFile(At("pages/" + std::to_string(i) + ".bin"), std::string(128 * 1024 + i, static_cast<char>('a' + i % 26)));
  }
  WriteFile(At("large.bin"), std::string(700 * 1024, 'z'));
  auto full = Run();
  auto digests = Scanner().ScanDigests(Root());
  ASSERT_OK(full);
  ASSERT_OK(digests);
  EXPECT_EQ(digests->manifest.json(), full->manifest.json());
  EXPECT_EQ(digests->ignored, full->ignored);
  ASSERT_EQ(digests->files.size(), full->files.size());
  for (std::size_t i = 0; i < full->files.size(); ++i) {
    EXPECT_EQ(digests->files[i].content, "") << full->files[i].file.path;
    EXPECT_EQ(digests->files[i].file.sha256, crypto::Sha256Hex(full->files[i].content)) << full->files[i].file.path;
  }

  ScanOptions grown{[](const std::string& path) {
    if (!path.ends_with("index.html")) return;
    auto file = platform::OpenRegularNoFollowForWrite(path);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->Seek(11).ok() && file->WriteAll(" and after").ok());
  }};
  auto changed = Scanner(grown).ScanDigests(Root());
  EXPECT_TRUE(!changed.ok() && changed.error().Is(kErrFileChanged));
  ScanOptions small;
  small.max_file_bytes = 64;
  auto over = Scanner(small).ScanDigests(Root());
  EXPECT_TRUE(!over.ok() && over.error().Is(domain::kErrQuotaExceeded));
}

TEST_F(Scan, APipeSwappedInIsRefusedNeverWaitedOn) {
  if (!PipesLiveInFolders()) GTEST_SKIP() << "no pipe lives in a folder here";
  WriteFile(At("a.txt"), "before");
  ScanOptions piped{[](const std::string& path) {
    ASSERT_TRUE(platform::Remove(path).ok());
    ASSERT_TRUE(platform::CreateFifo(path).ok());
  }};
  EXPECT_TRUE(Fails(kErrUnsafeFile, piped));
}

}  // namespace
}  // namespace localpublish
