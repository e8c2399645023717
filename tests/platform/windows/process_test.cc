// What a Windows child process is: ended by TerminateProcess with the code a shell shows for a
// killed process, never outliving its owner's handle, a detached program that runs on its own, and
// a program that does not hold the folder it was started in.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/working_directory.h"
#include "probe.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace platform {

bool EndedByKill(const ExitStatus& status) { return status.code == 137 && !status.signal; }

// A Windows program leaves nothing to reap: its handle, closed with the Child, is all there is.
void ExpectNoChildLeft() {}

namespace {

using ProcessTest = support::TempDirTest;

TEST_F(ProcessTest, AnAbandonedChildIsKilled) {
  SpawnOptions options;
  options.program = ProbePath();
  options.argv = {"platform_probe", "pause"};
  HANDLE process = nullptr;
  {
    ASSERT_OK_AND_ASSIGN(Child child, Spawn(options));
    process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child.pid()));
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(::WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  }
  EXPECT_EQ(::WaitForSingleObject(process, 0), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(::GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, 137u);
  ::CloseHandle(process);
}

TEST_F(ProcessTest, ADetachedProgramRunsOnItsOwn) {
  SpawnOptions options;
  options.program = ProbePath();
  const std::string written = Path("written");
  options.argv = {"platform_probe", "write", written, "hello"};
  options.stdout_mode = Stdio::kInherit;  // ignored: a detached program gets the null device
  ASSERT_OK(StartDetached(options));
  // The probe writes in one go and closes: a whole word means it ran to its end.
  EXPECT_TRUE(support::WaitUntil(
      [&] {
        auto text = ReadFileNoFollow(written, 64);
        return text.ok() && *text == "hello";
      },
      "the detached program's word"));

  options.argv = {"platform_probe", "exit", "3"};
  EXPECT_TRUE(StartDetached(options, std::chrono::minutes(10)).error().Is(kUnavailable));
}

// Windows refuses to rename any process's current directory: a program must be able to replace
// the folder it was started in, and relative paths, the working directory and its children must
// still mean that folder (by its path, as a person who replaced it would expect).
TEST_F(ProcessTest, TheFolderAProgramStartedInCanBeReplacedWhileItRuns) {
  ASSERT_OK_AND_ASSIGN(std::string previous, WorkingDirectory());
  ASSERT_OK(Mkdir(Path("start"), 0700));
  ASSERT_OK(ChangeWorkingDirectory(Path("start")));
  // As the system starts a program: with the folder as its current directory.
  ASSERT_TRUE(::SetCurrentDirectoryW(windows::Widen(Path("start")).value().c_str()));
  windows::LeaveStartDirectory();

  ASSERT_OK(Rename(Path("start"), Path("old")));
  ASSERT_OK(Mkdir(Path("start"), 0700));
  ASSERT_OK_AND_ASSIGN(std::string working, WorkingDirectory());
  EXPECT_TRUE(SameFile(Stat(working).value(), Stat(Path("start")).value())) << working;

  {
    ASSERT_OK_AND_ASSIGN(File written, CreateExclusive("note", 0600));
    ASSERT_OK(written.WriteAll("relative"));
  }
  ASSERT_OK_AND_ASSIGN(std::string note, ReadFileNoFollow(Path("start/note"), 64));
  EXPECT_EQ(note, "relative");
  EXPECT_TRUE(Stat(Path("old/note")).error().Is(kNotExist));
  ASSERT_OK_AND_ASSIGN(std::vector<DirEntry> listed, ReadDir("."));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "note");

  SpawnOptions options;
  options.program = ProbePath();
  options.argv = {"platform_probe", "write", "from-child", "here"};
  {
    ASSERT_OK_AND_ASSIGN(Child child, Spawn(options));
    ASSERT_OK_AND_ASSIGN(ExitStatus status, child.Wait());
    EXPECT_EQ(status.code, 0);
  }
  ASSERT_OK_AND_ASSIGN(std::string from_child, ReadFileNoFollow(Path("start/from-child"), 64));
  EXPECT_EQ(from_child, "here");

  // The folder is free to go again once the child is gone (under Wine it stays held for a moment
  // after the child ended).
  EXPECT_TRUE(support::WaitUntil([&] { return Rename(Path("start"), Path("gone")).ok(); }, "the folder set free"));
  ASSERT_OK(ChangeWorkingDirectory(previous));
}

}  // namespace
}  // namespace platform
