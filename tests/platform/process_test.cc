// Spawned and detached programs, observed from the child side through the probe.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/error.h"
#include "probe.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using ProcessTest = support::TempDirTest;
using support::WriteFile;

std::vector<std::string> SplitNul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  return parts;
}

// Runs the probe with its standard output on a pipe and returns what it wrote.
std::string ProbeOutput(SpawnOptions options) {
  options.program = ProbePath();
  options.stdout_mode = Stdio::kPipe;
  auto child = Spawn(options);
  EXPECT_OK(child);
  if (!child.ok()) return "";
  auto output = child->stdout_pipe().ReadAll(1 << 20);
  EXPECT_TRUE(output.ok());
  EXPECT_TRUE(child->Wait()->success());
  return output.ok() ? *output : "";
}

TEST_F(ProcessTest, TheChildSeesExactlyThePreparedEnvironment) {
  SpawnOptions options;
  options.argv = {"platform_probe", "env"};
  options.environment = Environment{"A=1", "WITH_SPACE=two words", "MULTI=line1\nline2", "EMPTY="};
  EXPECT_EQ(SplitNul(ProbeOutput(options)), *options.environment);

  options.environment.reset();
  auto inherited = SplitNul(ProbeOutput(options));
  auto own = EnvironmentSnapshot();
  std::sort(inherited.begin(), inherited.end());
  std::sort(own.begin(), own.end());
  EXPECT_EQ(inherited, own);
}

TEST_F(ProcessTest, ArgumentsArriveExactlyAsGiven) {
  SpawnOptions options;
  options.argv = {"any-name", "args", "", "two words", "$HOME", "'quoted'", "a;b|c", "-x", "*"};
  // The probe sees "args" as its mode only when it is argv[1], which proves argv[0] is ours too.
  EXPECT_EQ(SplitNul(ProbeOutput(options)), options.argv);
}

TEST_F(ProcessTest, ExitStatusAndFailuresToStart) {
  EXPECT_EQ(RunProbe({"exit", "7"}), 7);

  SpawnOptions missing;
  missing.program = Path("no-such-program");
  EXPECT_TRUE(Spawn(missing).error().Is(kNotExist));
  EXPECT_TRUE(StartDetached(missing).error().Is(kNotExist));
  SpawnOptions relative;
  relative.program = "platform_probe";
  EXPECT_TRUE(Spawn(relative).error().Is(kInvalidArgument));
  WriteFile(Path("not-executable"), "#!/bin/sh\n", 0600);
  SpawnOptions not_executable;
  not_executable.program = Path("not-executable");
  EXPECT_FALSE(Spawn(not_executable).ok());
}

TEST_F(ProcessTest, NoDescriptorLeaksIntoTheChild) {
  WriteFile(Path("f"), "");
  int inheritable = ::open(Path("f").c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(inheritable, 0);
  EXPECT_EQ(RunProbe({"closed", std::to_string(inheritable)}), 0);
  ::close(inheritable);
}

TEST_F(ProcessTest, CancellingTheContextKillsTheChild) {
  base::Context ctx = base::Context::Background().WithCancel();
  SpawnOptions options;
  options.program = ProbePath();
  options.argv = {"platform_probe", "pause"};
  auto child = Spawn(ctx, options);
  ASSERT_TRUE(child.ok());
  ctx.Cancel();
  auto status = child->Wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(child->Kill().ok());  // reaped: nothing is signalled any more

  EXPECT_TRUE(Spawn(ctx, options).error().Is(base::kCanceled));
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

// A detached program that takes a request on its input answers on its output, and still leaves
// no child behind.
TEST_F(ProcessTest, ADetachedProgramAnswersThroughItsPipes) {
  SpawnOptions options;
  options.program = ProbePath();
  options.argv = {"platform_probe", "echo"};
  auto pipes = StartDetachedWithPipes(options);
  ASSERT_TRUE(pipes.ok());
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  ASSERT_TRUE(pipes->input.WriteAll("request").ok());
  ASSERT_TRUE(pipes->input.Close().ok());
  auto answer = pipes->output.ReadAll(1024);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, "request");
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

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
