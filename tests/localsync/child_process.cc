#include "child_process.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/fs.h"

namespace localsync::testing {

std::optional<std::string> ChildRole() { return platform::Getenv("MORVANE_LOCALSYNC_CHILD"); }

std::string ChildArg() { return platform::Getenv("MORVANE_LOCALSYNC_ARG").value_or(""); }

platform::Child StartChild(const std::string& test, const std::string& role, const std::string& arg) {
  platform::SpawnOptions options;
  auto self = platform::ExecutablePath();
  EXPECT_TRUE(self.ok());
  options.program = *self;
  options.argv = {*self, "--gtest_filter=" + test};
  platform::Environment env = platform::EnvironmentSnapshot();
  env.push_back("MORVANE_LOCALSYNC_CHILD=" + role);
  env.push_back("MORVANE_LOCALSYNC_ARG=" + arg);
  options.environment = env;
  options.stdin_mode = platform::Stdio::kPipe;
  options.stdout_mode = platform::Stdio::kPipe;
  auto child = platform::Spawn(options);
  EXPECT_TRUE(child.ok()) << child.error().message();
  return std::move(child).value();
}

bool WaitForLine(platform::Child& child, const std::string& marker) {
  std::string line;
  char c;
  while (true) {
    auto n = child.stdout_pipe().Read(std::span<char>(&c, 1));
    if (!n.ok() || *n == 0) return false;
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line == marker) return true;
    line.clear();
  }
}

}  // namespace localsync::testing
