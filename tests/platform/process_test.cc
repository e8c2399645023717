// Spawned and detached programs, observed from the child side through the probe.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/error.h"
#include "probe.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace platform {
namespace {

using ProcessTest = support::TempDirTest;
using support::WriteFile;

// The environment a child reports, less the variables Wine adds to every child's (its own and
// the system drive's), which a program on Windows itself never sees added.
std::vector<std::string> WithoutWineAdditions(std::vector<std::string> environment) {
  if (!WineVersion()) return environment;
  std::erase_if(environment, [](const std::string& entry) {
    return entry.starts_with("WINE") || entry.starts_with("SystemDrive=") || entry.starts_with("SystemRoot=");
  });
  return environment;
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
  EXPECT_EQ(WithoutWineAdditions(SplitNul(ProbeOutput(options))), *options.environment);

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
  EXPECT_TRUE(EndedByKill(*status));
  EXPECT_TRUE(child->Kill().ok());  // reaped: nothing is signalled any more

  EXPECT_TRUE(Spawn(ctx, options).error().Is(base::kCanceled));
}

// A detached program that takes a request on its input answers on its output, and still leaves
// no child behind.
TEST_F(ProcessTest, ADetachedProgramAnswersThroughItsPipes) {
  SpawnOptions options;
  options.program = ProbePath();
  options.argv = {"platform_probe", "echo"};
  auto pipes = StartDetachedWithPipes(options);
  ASSERT_TRUE(pipes.ok());
  ExpectNoChildLeft();
  ASSERT_TRUE(pipes->input.WriteAll("request").ok());
  ASSERT_TRUE(pipes->input.Close().ok());
  auto answer = pipes->output.ReadAll(1024);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, "request");
}

}  // namespace
}  // namespace platform
