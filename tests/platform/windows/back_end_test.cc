// The Windows back end's own rules: wide paths and values, handle identity, no-replace moves,
// byte-range locks, reparse points, PE images and relative paths taken against the working
// directory the process keeps.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/directory.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/executable.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "platform/process.h"
#include "platform/session_bus.h"
#include "platform/special_files.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/working_directory.h"
#include "platform/wine.h"
#include "probe.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/windows/file_access.h"
#include "support/wine.h"

// windows.h makes the name a macro for its own CreateHardLinkW; the layer's is meant here.
#undef CreateHardLink

namespace platform {
namespace {

using WindowsBackEndTest = support::TempDirTest;

TEST(PathPolicies, NativeIsWindowsHere) { EXPECT_EQ(&NativePolicy(), &WindowsPolicy()); }

// The command a person is told to type at a Windows prompt, whose mkdir makes the parents too: the
// path between double quotes where the prompt would split it or read a character as its own.
TEST(WindowsMakeDirectoriesCommand, QuotesWhatThePromptWouldSplitOrRead) {
  EXPECT_EQ(MakeDirectoriesCommand("C:\\work\\site-1\\a_b.c"), "mkdir C:\\work\\site-1\\a_b.c");
  EXPECT_EQ(MakeDirectoriesCommand("C:\\My Work\\site"), "mkdir \"C:\\My Work\\site\"");
  EXPECT_EQ(MakeDirectoriesCommand("C:\\a&b\\(x)"), "mkdir \"C:\\a&b\\(x)\"");
  EXPECT_EQ(MakeDirectoriesCommand("C:\\100%\\文档"), "mkdir \"C:\\100%\\文档\"");
}

// Windows has no session bus to find: none at the system's place, nor in a folder that looks like
// a Linux runtime directory.
TEST_F(WindowsBackEndTest, NoSessionBusIsFound) {
  EXPECT_EQ(UserSessionBusAddress(), std::nullopt);
  EXPECT_EQ(SessionBusIn(dir_.path()), std::nullopt);
}

// The system's error numbers that callers tell apart, by the layer's sentinels.
TEST(WindowsSystemErrors, CodesCallersTellApartCarryTheirSentinel) {
  struct Case {
    DWORD code;
    const base::Sentinel* sentinel;
  } cases[] = {
      {ERROR_ACCESS_DENIED, &kPermission},     {ERROR_FILE_NOT_FOUND, &kNotExist},
      {ERROR_PATH_NOT_FOUND, &kNotExist},      {ERROR_BAD_NETPATH, &kNotExist},
      {ERROR_LOCK_VIOLATION, &kLocked},        {ERROR_SHARING_VIOLATION, &kLocked},
      {ERROR_DISK_FULL, &kStorageFull},        {ERROR_HANDLE_DISK_FULL, &kStorageFull},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(windows::SystemError("open", c.code).Is(*c.sentinel)) << c.code;
    EXPECT_TRUE(windows::SystemError("open", "C:\\x", c.code).Is(*c.sentinel)) << c.code;
  }
}

TEST_F(WindowsBackEndTest, AFileHeldWithoutSharingReadsAsLocked) {
  support::WriteFile(Path("held"), "x");
  HANDLE held = ::CreateFileW(windows::Widen(Path("held")).value().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto opened = OpenRegularNoFollow(Path("held"));
  ::CloseHandle(held);
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().Is(kLocked)) << opened.error().message();
}

TEST_F(WindowsBackEndTest, NamesOutsideTheCodePageRoundTripAndListInByteOrder) {
  // Byte order of the UTF-8 names, not the order the file system keeps them in.
  const std::vector<std::string> names = {"B", "a", "\xc3\xa9t\xc3\xa9", "\xe2\x82\xac.txt", "\xf0\x9f\x98\x80"};
  for (const std::string& name : names) support::WriteFile(Path(name), name);
  ASSERT_OK_AND_ASSIGN(std::vector<DirEntry> entries, ReadDir(dir_.path()));
  std::vector<std::string> listed;
  for (const DirEntry& entry : entries) {
    listed.push_back(entry.name);
    EXPECT_EQ(entry.type, FileType::kRegular) << entry.name;
    EXPECT_EQ(support::ReadFile(Path(entry.name)), entry.name);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"B", "a", "\xc3\xa9t\xc3\xa9", "\xe2\x82\xac.txt", "\xf0\x9f\x98\x80"}));
}

TEST_F(WindowsBackEndTest, AHandleAndItsPathShowOneIdentityAndHardLinksShareIt) {
  support::WriteFile(Path("f"), "bytes");
  ASSERT_OK_AND_ASSIGN(File file, OpenRegularNoFollow(Path("f")));
  ASSERT_OK_AND_ASSIGN(FileInfo by_handle, file.Stat());
  ASSERT_OK_AND_ASSIGN(FileInfo by_path, Lstat(Path("f")));
  EXPECT_TRUE(SameFileState(by_handle, by_path));
  EXPECT_EQ(by_path.size, 5u);
  EXPECT_EQ(by_path.link_count, 1u);
  ASSERT_OK(CreateHardLink(Path("f"), Path("g")));
  ASSERT_OK_AND_ASSIGN(FileInfo linked, Lstat(Path("g")));
  EXPECT_TRUE(SameFile(linked, by_path));
  EXPECT_EQ(linked.link_count, 2u);
  support::WriteFile(Path("other"), "bytes");
  ASSERT_OK_AND_ASSIGN(FileInfo other, Lstat(Path("other")));
  EXPECT_FALSE(SameFile(other, by_path));
}

TEST_F(WindowsBackEndTest, OpensRefuseWhatIsNotARegularFile) {
  support::MakeDir(Path("d"));
  support::WriteFile(Path("f"), "x");
  EXPECT_TRUE(OpenRegularNoFollow(Path("d")).error().Is(kNotRegular));
  EXPECT_TRUE(OpenOrCreateNoFollow(Path("d"), 0600).error().Is(kNotRegular));
  EXPECT_TRUE(OpenRegularNoFollow(Path("absent")).error().Is(kNotExist));
  EXPECT_TRUE(CreateExclusive(Path("f"), 0600).error().Is(kExist));
  EXPECT_TRUE(CreateExclusive(Path("d"), 0600).error().Is(kExist));
  EXPECT_TRUE(ReadDir(Path("f")).error().Is(kNotDirectory));
}

TEST_F(WindowsBackEndTest, MovesReplaceOnlyWhenAsked) {
  support::WriteFile(Path("from"), "new");
  support::WriteFile(Path("file"), "old");
  support::MakeDir(Path("empty"));
  EXPECT_TRUE(RenameNoReplace(Path("from"), Path("file")).error().Is(kExist));
  EXPECT_TRUE(RenameNoReplace(Path("from"), Path("empty")).error().Is(kExist));
  ASSERT_OK(Rename(Path("from"), Path("file")));
  EXPECT_EQ(support::ReadFile(Path("file")), "new");
  EXPECT_EQ(support::List(dir_.path()), (std::vector<std::string>{"empty", "file"}));
}

TEST_F(WindowsBackEndTest, ARemovalIgnoresTheReadOnlyAttribute) {
  support::WriteFile(Path("tree/sub/kept"), "x", 0400);
  ASSERT_OK_AND_ASSIGN(FileInfo info, Lstat(Path("tree/sub/kept")));
  EXPECT_EQ(info.mode, 0400u);
  ASSERT_OK(RemoveAll(Path("tree")));
  EXPECT_FALSE(support::Exists(Path("tree")));
}

TEST_F(WindowsBackEndTest, ALockedRangeRefusesEveryOtherHandleUntilClosed) {
  ASSERT_OK_AND_ASSIGN(FileLock held, TryLock(Path("lock"), {0, 1}));
  EXPECT_TRUE(TryLock(Path("lock"), {0, 1}).error().Is(kLocked));
  EXPECT_OK(TryLock(Path("lock"), {1, 1}));
  ASSERT_OK(held.Close());
  EXPECT_OK(TryLock(Path("lock"), {0, 1}));
}

TEST(WindowsEnvironment, ValuesKeepCharactersOutsideTheCodePage) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"MORVANE_TEST_WIDE_VALUE", L"h\u00e9 \u20ac"));
  EXPECT_EQ(Getenv("MORVANE_TEST_WIDE_VALUE"), "h\xc3\xa9 \xe2\x82\xac");
  const Environment snapshot = EnvironmentSnapshot();
  EXPECT_NE(std::find(snapshot.begin(), snapshot.end(), "MORVANE_TEST_WIDE_VALUE=h\xc3\xa9 \xe2\x82\xac"),
            snapshot.end());
  ASSERT_TRUE(::SetEnvironmentVariableW(L"MORVANE_TEST_WIDE_VALUE", nullptr));
  EXPECT_FALSE(Getenv("MORVANE_TEST_WIDE_VALUE").has_value());
}

TEST(WindowsExecutable, ThisProgramIsAnX64PortableExecutable) {
  ASSERT_OK_AND_ASSIGN(std::string path, ExecutablePath());
  ASSERT_OK_AND_ASSIGN(File file, OpenRegularNoFollow(path));
  std::string header(ExecutableHeaderBytes(), '\0');
  ASSERT_OK_AND_ASSIGN(std::size_t read, file.Read(header));
  header.resize(read);
  EXPECT_TRUE(IsX64Executable(header));
  header[0] = 'Z';
  EXPECT_FALSE(IsX64Executable(header));
  EXPECT_FALSE(IsX64Executable(std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(64, '\0')));
}

// A folder of 200 characters holding a path of 512 bytes below it, more than twice the 260
// characters a plain Windows path may hold: every call of the layer reaches it, and a path keeps
// the system's own reading (separators, "." and "..", trailing dots and spaces) at any length.
TEST_F(WindowsBackEndTest, EveryCallReachesAPathPastThePlainLimit) {
  const std::string root = Path(std::string(200 - dir_.path().size() - 1, 'r'));
  const std::string segment(100, 's');
  const std::string folder = root + "\\" + segment + "\\" + segment + "\\" + segment + "\\" + segment;
  const std::string name = std::string(104, 'f') + ".txt";
  const std::string file = folder + "\\" + name;
  ASSERT_EQ(root.size(), 200u);
  ASSERT_EQ(file.size() - root.size() - 1, 512u);
  ASSERT_OK(MkdirAll(folder, 0700));
  ASSERT_OK_AND_ASSIGN(File created, CreateExclusive(file, 0600));
  ASSERT_OK(created.WriteAll("deep"));
  ASSERT_OK(created.Sync());
  ASSERT_OK(created.Close());

  ASSERT_OK_AND_ASSIGN(FileInfo info, Lstat(file));
  EXPECT_TRUE(IsRegular(info));
  EXPECT_EQ(info.size, 4u);
  for (const std::string& spelling : {folder + "\\.\\..\\" + segment + "\\" + name,
                                      folder + "/" + name, file + ".", file + " "}) {
    ASSERT_OK_AND_ASSIGN(FileInfo same, Stat(spelling));
    EXPECT_TRUE(SameFile(same, info)) << spelling.substr(root.size());
  }
  EXPECT_EQ(support::ReadFile(file), "deep");
  ASSERT_OK_AND_ASSIGN(std::string real, RealPath(file));
  EXPECT_EQ(real, file);
  // Each element as its folder stores it, whatever letter case asked.
  std::string upper = file;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  ASSERT_OK_AND_ASSIGN(std::string stored, RealPath(upper));
  EXPECT_EQ(stored, file);
  ASSERT_OK_AND_ASSIGN(std::vector<DirEntry> entries, ReadDir(folder));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, name);
  ASSERT_OK_AND_ASSIGN(bool mount_root, IsMountRoot(folder));
  EXPECT_FALSE(mount_root);

  ASSERT_OK(Chmod(file, 0400));
  ASSERT_OK(EnsureDirectory(folder, 0700));
  ASSERT_OK(SyncDir(folder));
  ASSERT_OK(WriteFileAtomic(folder, "state.json", "{}", {}));
  ASSERT_OK(Rename(folder + "\\state.json", folder + "\\kept.json"));
  ASSERT_OK(RenameNoReplace(file, folder + "\\moved.txt"));
  {
    ASSERT_OK_AND_ASSIGN(FileLock lock, TryLock(folder + "\\lock"));
    ASSERT_OK_AND_ASSIGN(Directory held, Directory::OpenNoFollow(folder));
    ASSERT_OK_AND_ASSIGN(File moved, held.OpenRegularChild("moved.txt"));
    ASSERT_OK_AND_ASSIGN(std::string bytes, moved.ReadAll(16));
    EXPECT_EQ(bytes, "deep");
  }
  ASSERT_OK(Remove(folder + "\\kept.json"));
  ASSERT_OK(RenameNoReplace(root, root + "2"));
  ASSERT_OK(RemoveAll(root + "2"));
  EXPECT_FALSE(support::Exists(root + "2"));
}

// A folder another program works in (its current directory, as a person's terminal) or holds a
// file of open cannot move, and the refusal says it is in use, not forbidden; so does opening a
// file another program holds without sharing it. Wine lets a folder with an open file move.
TEST_F(WindowsBackEndTest, WhatAnotherProgramHoldsIsInUse) {
  support::WriteFile(Path("worked-in\\notes.txt"), "n");
  SpawnOptions options;
  options.program = ProbePath();
  options.argv = {"platform_probe", "wait"};
  options.working_directory = Path("worked-in");
  options.stdin_mode = options.stdout_mode = Stdio::kPipe;
  {
    ASSERT_OK_AND_ASSIGN(Child terminal, Spawn(options));
    char ready = 0;
    ASSERT_OK_AND_ASSIGN(std::size_t read, terminal.stdout_pipe().Read(std::span<char>(&ready, 1)));
    ASSERT_EQ(read, 1u);
    auto moved = RenameNoReplace(Path("worked-in"), Path("moved"));
    EXPECT_TRUE(!moved.ok() && moved.error().Is(kLocked)) << (moved.ok() ? "moved" : moved.error().message());
    ASSERT_OK(terminal.stdin_pipe().Close());
    ASSERT_OK(terminal.Wait());
  }
  // The system lets go of a killed program's working directory a moment after it ended.
  support::WaitUntil([&] { return RenameNoReplace(Path("worked-in"), Path("free")).ok(); }, "the folder let go");

  support::WriteFile(Path("holding\\db.bin"), "d");
  const std::wstring held_path = windows::Widen(Path("holding\\db.bin")).value();
  HANDLE held = ::CreateFileW(held_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto opened = OpenRegularNoFollow(Path("holding\\db.bin"));
  EXPECT_TRUE(!opened.ok() && opened.error().Is(kLocked));
  if (!WineVersion()) {
    auto moved = RenameNoReplace(Path("holding"), Path("moved"));
    EXPECT_TRUE(!moved.ok() && moved.error().Is(kLocked)) << (moved.ok() ? "moved" : moved.error().message());
  }
  ::CloseHandle(held);
  EXPECT_OK(OpenRegularNoFollow(Path("holding\\db.bin")));
}

// A link is seen as a link and never followed. Wine makes no symbolic link (CreateSymbolicLinkW
// answers success and makes nothing); Windows makes one without a privilege in developer mode.
TEST_F(WindowsBackEndTest, ASymbolicLinkIsSeenAndNeverFollowed) {
  SKIP_UNDER_WINE("make a symbolic link");
  support::WriteFile(Path("target"), "x");
  constexpr DWORD kAllowUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  const std::wstring link_path = windows::Widen(Path("link")).value();
  if (!::CreateSymbolicLinkW(link_path.c_str(), L"target", kAllowUnprivileged)) {
    GTEST_SKIP() << "this account may not make symbolic links (developer mode is off)";
  }
  ASSERT_OK_AND_ASSIGN(FileInfo link, Lstat(Path("link")));
  EXPECT_TRUE(IsReparsePoint(link));
  EXPECT_TRUE(OpenRegularNoFollow(Path("link")).error().Is(kIsLink));
  ASSERT_OK_AND_ASSIGN(std::vector<DirEntry> entries, ReadDir(dir_.path()));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].type, FileType::kSymlink);
  ASSERT_OK(RemoveAll(Path("link")));
  EXPECT_TRUE(support::Exists(Path("target")));
}

// A person who reaches a folder through a junction keeps that path: a resolved path leaves a
// junction on the way where it is (only symbolic links are replaced) and spells each element as
// stored. Wine makes no junction.
TEST_F(WindowsBackEndTest, AResolvedPathKeepsAJunctionOnTheWay) {
  SKIP_UNDER_WINE("make a junction");
  support::WriteFile(Path("target\\file.txt"), "x");
  support::MakeDir(Path("junction"));
  ASSERT_TRUE(support::MakeJunction(Path("junction"), Path("target")));
  ASSERT_OK_AND_ASSIGN(FileInfo junction, Lstat(Path("junction")));
  EXPECT_TRUE(IsReparsePoint(junction));
  EXPECT_EQ(junction.type, FileType::kDirectory);
  ASSERT_OK_AND_ASSIGN(std::string real, RealPath(Path("JUNCTION\\File.TXT")));
  EXPECT_EQ(real, Path("junction\\file.txt"));
  support::MakeDir(Path("target\\folder"));
  ASSERT_OK_AND_ASSIGN(bool mount_root, IsMountRoot(Path("junction\\folder")));
  EXPECT_FALSE(mount_root);
  ASSERT_OK(RemoveAll(Path("junction")));
  EXPECT_EQ(support::ReadFile(Path("target\\file.txt")), "x");
}

TEST(WindowsWorkingDirectory, RelativePathsAreTakenAgainstTheKeptDirectory) {
  struct Case {
    std::string_view directory, path, want;
  };
  const Case cases[] = {
      {R"(C:\work)", "note", R"(C:\work\note)"},
      {R"(C:\work\)", "sub/../note", R"(C:\work\sub/../note)"},
      {R"(C:\)", "note", R"(C:\note)"},
      {R"(C:\work)", ".", R"(C:\work\.)"},
      {R"(C:\work)", R"(\top)", R"(C:\top)"},
      {R"(\\host\share\work)", R"(\top)", R"(\\host\share\top)"},
      {R"(\\host\share\work)", "note", R"(\\host\share\work\note)"},
      {R"(C:\work)", "c:note", R"(C:\work\note)"},
      {R"(C:\work)", "C:", R"(C:\work)"},
      {R"(C:\work)", "D:note", "D:note"},
      {R"(C:\work)", R"(D:\note)", R"(D:\note)"},
      {R"(C:\work)", "c:/note", "c:/note"},
      {R"(C:\work)", R"(\\host\share\note)", R"(\\host\share\note)"},
      {R"(C:\work)", R"(\\?\C:\note)", R"(\\?\C:\note)"},
      {R"(C:\work)", R"(\\.\pipe\name)", R"(\\.\pipe\name)"},
      {R"(C:\work)", "//host/share", "//host/share"},
      {R"(C:\work)", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windows::AgainstDirectory(c.directory, c.path), c.want) << c.directory << " " << c.path;
  }
}

}  // namespace
}  // namespace platform
