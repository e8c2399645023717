// Runs the real `artifact` program and checks what start-up prints and answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/executable.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "platform/process.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace startup {
namespace {

const char kUsageFirstLine[] = "用法：\n";

struct Outcome {
  int code = -1;
  std::string err;
};

// The program built beside this test binary's folder (<build>/tests/startup).
std::string ArtifactPath() {
  const platform::PathPolicy& paths = platform::NativePolicy();
  const std::string build = paths.Dir(paths.Dir(paths.Dir(platform::ExecutablePath().value())));
  return paths.Join({build, platform::ExecutableFileName("artifact.exe")});
}

// An environment whose state directories are the test's own, so no run sees another's files.
platform::Environment PrivateHome(const support::TempDir& home) {
  return {"LOCALAPPDATA=" + home.path(), "HOME=" + home.path()};
}

// Runs artifact with `args` and `extra_env`; its standard input ends at once.
Outcome RunArtifact(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
  support::TempDir home;
  platform::SpawnOptions options;
  options.program = ArtifactPath();
  options.argv = {"artifact"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  platform::Environment env = PrivateHome(home);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  options.environment = env;
  options.stderr_mode = platform::Stdio::kPipe;
  auto child = platform::Spawn(options);
  EXPECT_OK(child);
  if (!child.ok()) return {};
  Outcome outcome;
  auto err = child->stderr_pipe().ReadAll(1 << 20);
  if (err.ok()) outcome.err = *err;
  auto status = child->Wait();
  if (status.ok() && status->code) outcome.code = *status->code;
  return outcome;
}

TEST(Entry, StartUpFailuresPrintTheirLineAndExit2) {
  const std::string host_line = "artifact mcp 只接受 --host dudorazed 或 --host codex\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"mcp", "--host"}, {}, host_line},
      {{"mcp", "--host", "codex", "extra"}, {}, host_line},
      {{"mcp", "--host=codex"}, {}, host_line},
      {{"mcp", "--host", "Codex"}, {}, host_line},
      {{"mcp", "codex"}, {}, host_line},
      {{"mcp"}, {"RERIRAZER_PLUGIN_DATA=relative/dir"}, "artifact mcp 本机状态目录不可用\n"},
      {{"mcp", "--host", "codex"}, {"PLUGIN_DATA=/data "}, "artifact mcp 本机状态目录不可用\n"},
      // A development build refuses a plain-http override that would leave the machine.
      {{"mcp"}, {"RIZIZIRU_ZEZ_AZA=http://morvane.example.com"}, "artifact mcp 分发配置不可用\n"},
  };
  for (const Case& c : cases) {
    Outcome outcome = RunArtifact(c.args, c.env);
    EXPECT_EQ(outcome.code, 2) << c.args.back();
    EXPECT_EQ(outcome.err, c.err) << c.args.back();
  }
}

TEST(Entry, OtherCommandLinesGoToTheDispatcher) {
  Outcome none = RunArtifact({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err.rfind(kUsageFirstLine, 0), 0u);

  Outcome upper = RunArtifact({"MCP"});
  EXPECT_EQ(upper.code, 2);
  EXPECT_EQ(upper.err.rfind("未知命令：MCP\n\n用法：\n", 0), 0u);
}

TEST(Entry, MCPServerEndsCleanlyWhenTheHostClosesInput) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"mcp"}, {"mcp", "--host", "codex"}, {"mcp", "--host", "dudorazed"}}) {
    Outcome outcome = RunArtifact(args, {"RIZIZIRU_ZEZ_AZA=http://127.0.0.1:9"});
    EXPECT_EQ(outcome.code, 0) << args.back();
    EXPECT_EQ(outcome.err, "") << args.back();
  }
}

TEST(Entry, InterruptStopsTheServerWithExit1) {
  support::TempDir home;
  platform::SpawnOptions options;
  options.program = ArtifactPath();
  options.argv = {"artifact", "mcp"};
  options.environment = PrivateHome(home);
  options.stdin_mode = platform::Stdio::kPipe;
  options.stdout_mode = platform::Stdio::kPipe;
  options.stderr_mode = platform::Stdio::kPipe;
  auto child = platform::Spawn(options);
  ASSERT_TRUE(child.ok());
  // One exchange proves the server is serving (and so has its signal handling in place).
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
  ASSERT_TRUE(child->stdin_pipe().WriteAll(ping).ok());
  std::string line;
  char c = 0;
  while (line.find('\n') == std::string::npos) {
    auto n = child->stdout_pipe().Read(std::span<char>(&c, 1));
    ASSERT_TRUE(n.ok() && *n == 1);
    line.push_back(c);
  }
  ASSERT_TRUE(child->Interrupt().ok());
  auto err = child->stderr_pipe().ReadAll(1 << 20);
  auto status = child->Wait();
  ASSERT_TRUE(status.ok() && status->code.has_value());
  EXPECT_EQ(*status->code, 1);
  EXPECT_EQ(*err, "artifact mcp 已停止：收到中断或终止请求\n");
}

}  // namespace
}  // namespace startup
