// What a POSIX child process is: descriptors, signals, reaping, a FIFO for a detached program's
// word, and programs started from an open file or a sealed copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/process.h"
#include "probe.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace platform {

bool EndedByKill(const ExitStatus& status) { return status.signal == SIGKILL; }

void ExpectNoChildLeft() {
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

namespace {

using ProcessTest = support::TempDirTest;
using support::WriteFile;

TEST_F(ProcessTest, NoDescriptorLeaksIntoTheChild) {
  WriteFile(Path("f"), "");
  int inheritable = ::open(Path("f").c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(inheritable, 0);
  EXPECT_EQ(RunProbe({"closed", std::to_string(inheritable)}), 0);
  ::close(inheritable);
}

TEST_F(ProcessTest, AnAbandonedChildIsKilledAndReaped) {
  SpawnOptions options;
  options.program = ProbePath();
  options.argv = {"platform_probe", "pause"};
  int pid = -1;
  {
    auto child = Spawn(options);
    ASSERT_TRUE(child.ok());
    pid = child->pid();
  }
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessTest, ADetachedProgramRunsOnItsOwnAndLeavesNoChild) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  // Opened for reading and writing, the FIFO never reports an end before the program writes.
  int fd = ::open(Path("fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  SpawnOptions options;
  options.program = ProbePath();
  options.argv = {"platform_probe", "write", Path("fifo"), "hello"};
  options.stdout_mode = Stdio::kInherit;  // ignored: a detached program gets the null device
  ASSERT_TRUE(StartDetached(options).ok());
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  pollfd readable{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 60000), 1);
  char buffer[16] = {};
  EXPECT_EQ(::read(fd, buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "hello");
  ::close(fd);
}

// A program started from its open file runs even after its path names something else: the
// file that was checked is the one that runs, and the child sees what it was given.
TEST_F(ProcessTest, StartsTheOpenFileNotWhatThePathNamesLater) {
  auto probe = ReadFileNoFollow(ProbePath(), 1ull << 30);
  ASSERT_TRUE(probe.ok());
  std::string path = Path("program");
  WriteFile(path, *probe, 0700);
  auto opened = OpenRegularNoFollow(path);
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(Remove(path).ok());
  WriteFile(path, "#!/bin/sh\nexit 9\n", 0700);

  SpawnOptions options;
  options.program = path;
  options.program_file = &*opened;
  options.argv = {"platform_probe", "args", "two words"};
  options.working_directory = dir_.path();
  options.stdout_mode = Stdio::kPipe;
  auto child = Spawn(options);
  ASSERT_OK(child);
  auto output = child->stdout_pipe().ReadAll(1 << 20);
  ASSERT_TRUE(output.ok());
  EXPECT_EQ(SplitNul(*output), (std::vector<std::string>{"platform_probe", "args", "two words"}));
  EXPECT_TRUE(child->Wait()->success());

  options.argv = {"platform_probe", "exit", "3"};
  options.stdout_mode = Stdio::kNull;
  EXPECT_EQ(Spawn(options)->Wait()->code, 3);
}

TEST_F(ProcessTest, AFileThatCannotBeStartedIsAnErrorAtOnce) {
  WriteFile(Path("data"), "not a program", 0600);
  auto opened = OpenRegularNoFollow(Path("data"));
  ASSERT_TRUE(opened.ok());
  SpawnOptions options;
  options.program = Path("data");
  options.program_file = &*opened;
  EXPECT_FALSE(Spawn(options).ok());
}

// A program started from a sealed copy of its file runs the bytes copied, even once the file is
// rewritten in place, and knows itself by the path it was started by; nothing changes the copy.
TEST_F(ProcessTest, ASealedCopyRunsTheBytesCopiedWhateverBecomesOfTheFile) {
  auto probe = ReadFileNoFollow(ProbePath(), 1ull << 30);
  ASSERT_OK(probe);
  const std::string path = Path("program");
  WriteFile(path, *probe, 0700);
  auto opened = OpenRegularNoFollow(path);
  ASSERT_OK(opened);
  auto copy = SealedCopy(*opened, probe->size());
  ASSERT_OK(copy);
  auto rewritten = OpenRegularNoFollowForWrite(path);
  ASSERT_OK(rewritten);
  ASSERT_OK(rewritten->Truncate(0));
  ASSERT_OK(rewritten->WriteAll("#!/bin/sh\nexit 9\n"));
  EXPECT_FALSE(copy->WriteAll("x").ok());
  EXPECT_FALSE(copy->Truncate(0).ok());
  EXPECT_EQ(copy->ReadAll(1ull << 30).value(), *probe);

  SpawnOptions options;
  options.program = path;
  options.program_file = &*copy;
  options.argv = {path, "self"};
  options.stdout_mode = Stdio::kPipe;
  auto child = Spawn(options);
  ASSERT_OK(child);
  EXPECT_EQ(child->stdout_pipe().ReadAll(1 << 20).value(), path);
  EXPECT_TRUE(child->Wait()->success());
  options.argv = {path, "exit", "3"};
  options.stdout_mode = Stdio::kNull;
  EXPECT_EQ(Spawn(options)->Wait()->code, 3);
  // More than the cap is no copy.
  ASSERT_OK(opened->Seek(0));
  EXPECT_TRUE(SealedCopy(*opened, 4).error().Is(kTooLarge));
}

}  // namespace
}  // namespace platform
