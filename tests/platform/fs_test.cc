// Entries by path: renames, listings, directories and their modes, removal, resolved paths.
#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using FsTest = support::TempDirTest;
using support::ReadFile;
using support::WriteFile;

TEST_F(FsTest, RenameWithoutReplaceRefusesEveryExistingTarget) {
  WriteFile(Path("from"), "new");
  ASSERT_TRUE(Mkdir(Path("empty_dir"), 0700).ok());
  WriteFile(Path("file"), "old");

  // A plain rename of a directory over an empty directory would succeed; this one must not.
  ASSERT_TRUE(Mkdir(Path("dir_from"), 0700).ok());
  auto over_dir = RenameNoReplace(Path("dir_from"), Path("empty_dir"));
  ASSERT_FALSE(over_dir.ok());
  EXPECT_TRUE(over_dir.error().Is(kExist));
  EXPECT_TRUE(RenameNoReplace(Path("from"), Path("file")).error().Is(kExist));
  EXPECT_EQ(ReadFile(Path("file")), "old");

  ASSERT_TRUE(RenameNoReplace(Path("from"), Path("to")).ok());
  EXPECT_EQ(ReadFile(Path("to")), "new");
  EXPECT_TRUE(Lstat(Path("from")).error().Is(kNotExist));
  ASSERT_TRUE(RenameNoReplace(Path("dir_from"), Path("dir_to")).ok());

  ASSERT_TRUE(Rename(Path("to"), Path("file")).ok());
  EXPECT_EQ(ReadFile(Path("file")), "new");
}

TEST_F(FsTest, ReadDirListsSortedWithoutFollowing) {
  WriteFile(Path("b"), "");
  ASSERT_TRUE(Mkdir(Path("a"), 0700).ok());
  ASSERT_EQ(::symlink("/", Path("c").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("B").c_str(), 0600), 0);
  auto entries = ReadDir(dir_.path());
  ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_EQ((*entries)[0].name, "B");
  EXPECT_EQ((*entries)[0].type, FileType::kOther);
  EXPECT_EQ((*entries)[1].name, "a");
  EXPECT_EQ((*entries)[1].type, FileType::kDirectory);
  EXPECT_EQ((*entries)[2].type, FileType::kRegular);
  EXPECT_EQ((*entries)[3].type, FileType::kSymlink);

  EXPECT_TRUE(ReadDir(Path("c")).error().Is(kIsLink));
  EXPECT_TRUE(ReadDir(Path("b")).error().Is(kNotDirectory));
  EXPECT_TRUE(ReadDir(Path("missing")).error().Is(kNotExist));
}

// What a person's own program would create: the kind's default narrowed by the creation mask.
TEST(DefaultCreationModeTest, FollowsTheCreationMask) {
  struct Row {
    mode_t mask;
    Mode file;
    Mode directory;
  };
  for (const Row& row : {Row{022, 0644, 0755}, Row{027, 0640, 0750}, Row{077, 0600, 0700}, Row{0, 0666, 0777}}) {
    mode_t old_umask = ::umask(row.mask);
    Mode file = DefaultCreationMode(FileType::kRegular);
    Mode directory = DefaultCreationMode(FileType::kDirectory);
    ::umask(old_umask);
    EXPECT_EQ(file, row.file) << row.mask;
    EXPECT_EQ(directory, row.directory) << row.mask;
  }
}

TEST_F(FsTest, DirectoriesGetTheExactModeAndLinksAreRefused) {
  mode_t old_umask = ::umask(077);
  auto made = MkdirAll(Path("x/y/z"), 0750);
  ::umask(old_umask);
  ASSERT_OK(made);
  EXPECT_EQ(Lstat(Path("x"))->mode, 0750u);
  EXPECT_EQ(Lstat(Path("x/y/z"))->mode, 0750u);
  EXPECT_TRUE(MkdirAll(Path("x/y"), 0700).ok());
  EXPECT_TRUE(Mkdir(Path("x"), 0700).error().Is(kExist));

  WriteFile(Path("file"), "");
  EXPECT_TRUE(MkdirAll(Path("file"), 0700).error().Is(kNotDirectory));
  EXPECT_TRUE(EnsureDirectory(Path("file"), 0700).error().Is(kNotDirectory));
  ASSERT_EQ(::symlink(Path("x").c_str(), Path("link").c_str()), 0);
  EXPECT_TRUE(EnsureDirectory(Path("link"), 0700).error().Is(kIsLink));
  EXPECT_TRUE(Chmod(Path("link"), 0777).error().Is(kIsLink));
  EXPECT_EQ(Lstat(Path("x"))->mode, 0750u);

  ASSERT_TRUE(Chmod(Path("x"), 0755).ok());
  ASSERT_TRUE(EnsureDirectory(Path("x"), 0700).ok());
  EXPECT_EQ(Lstat(Path("x"))->mode, 0700u);
  EXPECT_TRUE(OwnerOnly(Path("x")).value());
  ASSERT_TRUE(Chmod(Path("x"), 0710).ok());
  EXPECT_FALSE(OwnerOnly(Path("x")).value());
  EXPECT_EQ(CurrentUserId(), std::to_string(::geteuid()));
  EXPECT_TRUE(SyncDir(Path("x")).ok());
}

TEST_F(FsTest, RemovalKindsAreKeptApart) {
  ASSERT_TRUE(Mkdir(Path("d"), 0700).ok());
  WriteFile(Path("d/f"), "");
  EXPECT_TRUE(RemoveDir(Path("d")).error().Is(kNotEmpty));
  EXPECT_FALSE(Remove(Path("d")).ok());
  ASSERT_TRUE(Remove(Path("d/f")).ok());
  ASSERT_TRUE(RemoveDir(Path("d")).ok());
  EXPECT_TRUE(Remove(Path("d")).error().Is(kNotExist));
}

TEST_F(FsTest, RemoveAllNeverFollowsLinksOutOfTheTree) {
  ASSERT_TRUE(MkdirAll(Path("outside/keep"), 0700).ok());
  WriteFile(Path("outside/keep/file"), "precious");
  WriteFile(Path("outside/file"), "precious");
  ASSERT_TRUE(MkdirAll(Path("tree/a/b"), 0700).ok());
  WriteFile(Path("tree/a/b/f"), "x");
  WriteFile(Path("tree/top"), "x");
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path("tree/a/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(Path("outside/file").c_str(), Path("tree/a/b/filelink").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("tree/fifo").c_str(), 0600), 0);

  ASSERT_TRUE(RemoveAll(Path("tree")).ok());
  EXPECT_TRUE(Lstat(Path("tree")).error().Is(kNotExist));
  EXPECT_EQ(ReadFile(Path("outside/keep/file")), "precious");
  EXPECT_EQ(ReadFile(Path("outside/file")), "precious");

  // A link given as the root itself is removed, not its target.
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path("rootlink").c_str()), 0);
  ASSERT_TRUE(RemoveAll(Path("rootlink")).ok());
  EXPECT_TRUE(Lstat(Path("rootlink")).error().Is(kNotExist));
  EXPECT_EQ(ReadFile(Path("outside/file")), "precious");
  EXPECT_TRUE(RemoveAll(Path("never-existed")).ok());
}

TEST_F(FsTest, ResolvedPathsAndProcessLocations) {
  ASSERT_TRUE(Mkdir(Path("real"), 0700).ok());
  ASSERT_EQ(::symlink(Path("real").c_str(), Path("alias").c_str()), 0);
  auto real = RealPath(Path("real"));
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(RealPath(Path("alias/.")).value(), *real);
  EXPECT_TRUE(RealPath(Path("missing")).error().Is(kNotExist));
  EXPECT_EQ(Stat(Path("alias"))->type, FileType::kDirectory);
  EXPECT_EQ(Lstat(Path("alias"))->type, FileType::kSymlink);
  EXPECT_TRUE(IsReparsePoint(*Lstat(Path("alias"))));

  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(exe->substr(exe->rfind('/') + 1), "platform_test");
  auto cwd = WorkingDirectory();
  ASSERT_TRUE(cwd.ok());
  ASSERT_TRUE(ChangeWorkingDirectory(Path("real")).ok());
  EXPECT_EQ(WorkingDirectory().value(), *real);
  ASSERT_TRUE(ChangeWorkingDirectory(*cwd).ok());

  EXPECT_TRUE(IsMountRoot("/").value());
  EXPECT_FALSE(IsMountRoot(Path("real")).value());
  EXPECT_FALSE(IsMountRoot(Path("alias")).value());
}

}  // namespace
}  // namespace platform
