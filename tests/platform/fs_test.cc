// Entries by path: renames, listings, directories and their modes, removal, resolved paths and
// links along a path.
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/folder_access.h"
#include "platform/path_policy.h"
#include "platform/special_files.h"
#include "support/others_access.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace platform {
namespace {

using FsTest = support::TempDirTest;
using support::Exists;
using support::List;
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

// Windows refuses to replace a file anyone holds open, even a reader that shares deletion, as
// a write beside a record does while another thread reads the record: the replacing move waits for
// a reader that lets go soon.
TEST_F(FsTest, RenameReplacesAFileOnceItsReaderLetsGo) {
  WriteFile(Path("record"), "old");
  WriteFile(Path("record.tmp"), "new");
  auto reader = OpenRegularNoFollow(Path("record"));
  ASSERT_OK(reader);
  std::jthread closing([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_OK(reader->Close());
  });
  ASSERT_OK(Rename(Path("record.tmp"), Path("record")));
  closing.join();
  EXPECT_EQ(ReadFile(Path("record")), "new");
}

TEST_F(FsTest, ReadDirListsSortedWithEachKind) {
  WriteFile(Path("b"), "");
  ASSERT_TRUE(Mkdir(Path("a"), 0700).ok());
  // Names differing only in case would be one entry on Windows.
  WriteFile(Path("Z"), "");
  auto entries = ReadDir(dir_.path());
  ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "Z");
  EXPECT_EQ((*entries)[1].name, "a");
  EXPECT_EQ((*entries)[1].type, FileType::kDirectory);
  EXPECT_EQ((*entries)[2].type, FileType::kRegular);

  EXPECT_TRUE(ReadDir(Path("b")).error().Is(kNotDirectory));
  EXPECT_TRUE(ReadDir(Path("missing")).error().Is(kNotExist));
}

TEST_F(FsTest, ReadDirListsLinksWithoutFollowing) {
  SKIP_UNDER_WINE("make a symbolic link");
  ASSERT_TRUE(Mkdir(Path("a"), 0700).ok());
  ASSERT_OK(CreateSymlink(dir_.path(), Path("c")));
  ASSERT_OK(CreateSymlink(Path("a"), Path("a/d")));
  auto entries = ReadDir(dir_.path());
  ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1].name, "c");
  EXPECT_EQ((*entries)[1].type, FileType::kSymlink);
  EXPECT_TRUE(ReadDir(Path("c")).error().Is(kIsLink));
  EXPECT_EQ(List(Path("a")), (std::vector<std::string>{"d"}));
}

// Private entries are the user's alone, and a mode asked later for an entry made otherwise makes
// it so.
TEST_F(FsTest, OwnerOnlyFollowsTheModeAsked) {
  ASSERT_OK(MkdirAll(Path("private/inner"), 0700));
  WriteFile(Path("private/file"), "", 0600);
  ASSERT_OK(Mkdir(Path("shared"), 0755));
  WriteFile(Path("shared/file"), "", 0644);
  for (const char* path : {"private", "private/inner", "private/file"}) {
    EXPECT_TRUE(OwnerOnly(Path(path)).value()) << path;
    ASSERT_OK_AND_ASSIGN(FileInfo info, Lstat(Path(path)));
    EXPECT_TRUE(OwnedByCurrentUser(info)) << path;
    EXPECT_TRUE(WritableOnlyByUserOrSystem(info)) << path;
    EXPECT_EQ(NotUsersOwn(info), "") << path;
  }
  EXPECT_TRUE(OwnerOnly(Path("missing")).error().Is(kNotExist));
  ASSERT_OK(EnsureDirectory(Path("shared"), 0700));
  EXPECT_TRUE(OwnerOnly(Path("shared")).value());
  ASSERT_OK(Chmod(Path("shared/file"), 0600));
  EXPECT_TRUE(OwnerOnly(Path("shared/file")).value());
}

// What a folder lets others do goes to another folder as it is: a folder shared for reading, and
// a private one, each given to a new private folder, which then lets others do exactly that; on a
// system with access lists, a list naming another user goes across too.
TEST_F(FsTest, AFoldersAccessIsGivenToAnotherAsItIs) {
  EXPECT_TRUE(ApplyFolderAccess(Path("missing"), FolderAccess{}).error().Is(kNotExist));
  SKIP_UNDER_WINE("keep a folder's access list as it is given (it derives one from the Unix mode)");
  ASSERT_OK(Mkdir(Path("shared"), 0755));
  ASSERT_OK(Mkdir(Path("private"), 0700));
  ASSERT_OK(Mkdir(Path("listed"), 0750));
  support::SetAccessList(Path("listed"), {{0x01, 7}, {0x02, 5, 4242}, {0x04, 5}, {0x10, 5}, {0x20, 0}});
  for (const std::string& from : {std::string("shared"), std::string("private"), std::string("listed")}) {
    SCOPED_TRACE(from);
    const std::string to = Path("new-" + from);
    ASSERT_OK(Mkdir(to, 0700));
    ASSERT_OK_AND_ASSIGN(FolderAccess access, ReadFolderAccess(Path(from)));
    ASSERT_OK_AND_ASSIGN(std::string dropped, ApplyFolderAccess(to, access));
    EXPECT_EQ(dropped, "");
    ASSERT_OK_AND_ASSIGN(FolderAccess given, ReadFolderAccess(to));
    EXPECT_EQ(given.mode, access.mode);
    EXPECT_EQ(given.access_list, access.access_list);
    EXPECT_EQ(given.default_list, access.default_list);
    EXPECT_EQ(OwnerOnly(to).value(), OwnerOnly(Path(from)).value());
    EXPECT_EQ(NotUsersOwn(Lstat(to).value()), NotUsersOwn(Lstat(Path(from)).value()));
  }
}

TEST_F(FsTest, DirectoriesAreMadeWithTheirParentsAndLinksAreRefused) {
  ASSERT_OK(MkdirAll(Path("x/y/z"), 0700));
  EXPECT_TRUE(IsRealDirectory(Lstat(Path("x/y/z")).value()));
  EXPECT_TRUE(MkdirAll(Path("x/y"), 0700).ok());
  EXPECT_TRUE(Mkdir(Path("x"), 0700).error().Is(kExist));
  WriteFile(Path("file"), "");
  EXPECT_TRUE(MkdirAll(Path("file"), 0700).error().Is(kNotDirectory));
  EXPECT_TRUE(EnsureDirectory(Path("file"), 0700).error().Is(kNotDirectory));
  // Below a file nothing can ever be; below a missing folder something may be made.
  EXPECT_TRUE(Lstat(Path("file/below")).error().Is(kNotDirectory));
  EXPECT_TRUE(OpenRegularNoFollow(Path("file/below")).error().Is(kNotDirectory));
  EXPECT_TRUE(Lstat(Path("missing/below")).error().Is(kNotExist));
  EXPECT_TRUE(SyncDir(Path("x")).ok());
  EXPECT_TRUE(SyncDir(Path("file")).error().Is(kNotDirectory));
  EXPECT_TRUE(SyncDir(Path("missing")).error().Is(kNotExist));
}

TEST_F(FsTest, ALinkIsNoDirectoryToMakeOrChange) {
  SKIP_UNDER_WINE("make a symbolic link");
  ASSERT_OK(MkdirAll(Path("x"), 0700));
  ASSERT_OK(CreateSymlink(Path("x"), Path("link")));
  EXPECT_TRUE(EnsureDirectory(Path("link"), 0700).error().Is(kIsLink));
  EXPECT_TRUE(Chmod(Path("link"), 0777).error().Is(kIsLink));
  EXPECT_TRUE(SyncDir(Path("link")).error().Is(kIsLink));
  EXPECT_TRUE(OwnerOnly(Path("x")).value());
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

TEST_F(FsTest, RemoveAllTakesEveryKindAndAnAbsentPath) {
  ASSERT_TRUE(MkdirAll(Path("tree/a/b"), 0700).ok());
  WriteFile(Path("tree/a/b/f"), "x");
  WriteFile(Path("tree/a/read-only"), "x", 0400);
  WriteFile(Path("tree/top"), "x");
  ASSERT_TRUE(RemoveAll(Path("tree")).ok());
  EXPECT_TRUE(Lstat(Path("tree")).error().Is(kNotExist));
  WriteFile(Path("file"), "x");
  ASSERT_TRUE(RemoveAll(Path("file")).ok());
  EXPECT_FALSE(Exists(Path("file")));
  EXPECT_TRUE(RemoveAll(Path("never-existed")).ok());
}

TEST_F(FsTest, RemoveAllNeverFollowsLinksOutOfTheTree) {
  SKIP_UNDER_WINE("make a symbolic link");
  ASSERT_TRUE(MkdirAll(Path("outside/keep"), 0700).ok());
  WriteFile(Path("outside/keep/file"), "precious");
  WriteFile(Path("outside/file"), "precious");
  ASSERT_TRUE(MkdirAll(Path("tree/a/b"), 0700).ok());
  WriteFile(Path("tree/a/b/f"), "x");
  WriteFile(Path("tree/top"), "x");
  ASSERT_OK(CreateSymlink(Path("outside"), Path("tree/a/dirlink")));
  ASSERT_OK(CreateSymlink(Path("outside/file"), Path("tree/a/b/filelink")));

  ASSERT_TRUE(RemoveAll(Path("tree")).ok());
  EXPECT_TRUE(Lstat(Path("tree")).error().Is(kNotExist));
  EXPECT_EQ(ReadFile(Path("outside/keep/file")), "precious");
  EXPECT_EQ(ReadFile(Path("outside/file")), "precious");

  // A link given as the root itself is removed, not its target.
  ASSERT_OK(CreateSymlink(Path("outside"), Path("rootlink")));
  ASSERT_TRUE(RemoveAll(Path("rootlink")).ok());
  EXPECT_TRUE(Lstat(Path("rootlink")).error().Is(kNotExist));
  EXPECT_EQ(ReadFile(Path("outside/file")), "precious");
}

TEST_F(FsTest, ResolvedPathsAndProcessLocations) {
  ASSERT_TRUE(Mkdir(Path("real"), 0700).ok());
  auto real = RealPath(Path("real"));
  ASSERT_TRUE(real.ok());
  EXPECT_TRUE(SameFile(Lstat(*real).value(), Lstat(Path("real")).value()));
  EXPECT_TRUE(RealPath(Path("missing")).error().Is(kNotExist));

  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.ok());
  const std::string exe_name = NativePolicy().Base(*exe);
  EXPECT_EQ(exe_name.substr(0, exe_name.find('.')), "platform_test");
  auto cwd = WorkingDirectory();
  ASSERT_TRUE(cwd.ok());
  ASSERT_TRUE(ChangeWorkingDirectory(Path("real")).ok());
  EXPECT_EQ(WorkingDirectory().value(), *real);
  ASSERT_TRUE(ChangeWorkingDirectory(*cwd).ok());

  EXPECT_TRUE(IsMountRoot(NativePolicy().VolumeRoot(dir_.path())).value());
  EXPECT_FALSE(IsMountRoot(Path("real")).value());
}

TEST_F(FsTest, ResolvingFollowsLinksAndStatusQueriesTellThemApart) {
  SKIP_UNDER_WINE("make a symbolic link");
  ASSERT_TRUE(Mkdir(Path("real"), 0700).ok());
  ASSERT_OK(CreateSymlink(Path("real"), Path("alias")));
  ASSERT_OK_AND_ASSIGN(std::string real, RealPath(Path("real")));
  EXPECT_EQ(RealPath(Path("alias/.")).value(), real);
  EXPECT_EQ(Stat(Path("alias"))->type, FileType::kDirectory);
  EXPECT_EQ(Lstat(Path("alias"))->type, FileType::kSymlink);
  EXPECT_TRUE(IsReparsePoint(*Lstat(Path("alias"))));
  EXPECT_FALSE(IsMountRoot(Path("alias")).value());
}

// Every element of a path is looked at, from the entry up to the volume's root, and none is
// followed: a link as the entry, as its folder or further up is found.
TEST_F(FsTest, ALinkAnywhereAlongAPathIsFound) {
  WriteFile(Path("real/bin/program"), "x");
  ASSERT_OK_AND_ASSIGN(std::string real, RealPath(Path("real")));
  const PathPolicy& paths = NativePolicy();
  EXPECT_FALSE(LinkOnPath(paths.Join({real, "bin", "program"})).value());
  EXPECT_FALSE(LinkOnPath(paths.VolumeRoot(real)).value());
  EXPECT_TRUE(LinkOnPath(paths.Join({real, "bin", "missing"})).error().Is(kNotExist));
  EXPECT_TRUE(LinkOnPath("real/bin/program").error().Is(kInvalidArgument));

  SKIP_UNDER_WINE("make a symbolic link");
  ASSERT_OK(CreateSymlink(Path("real/bin/program"), Path("real/bin/alias")));
  ASSERT_OK(CreateSymlink(Path("real/bin"), Path("real/bin-link")));
  ASSERT_OK(CreateSymlink(Path("real"), Path("up")));
  ASSERT_OK_AND_ASSIGN(std::string top, RealPath(dir_.path()));
  for (const std::string& linked : {paths.Join({real, "bin", "alias"}), paths.Join({real, "bin-link", "program"}),
                                    paths.Join({top, "up", "bin", "program"})}) {
    EXPECT_TRUE(LinkOnPath(linked).value()) << linked;
  }
}

}  // namespace
}  // namespace platform
