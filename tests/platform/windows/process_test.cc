// What a Windows child process is: ended by TerminateProcess with the code a shell shows for a
// killed process, never outliving its owner's handle, and a detached program that runs on its own.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"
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

}  // namespace
}  // namespace platform
