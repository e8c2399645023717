#include "child_process.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/env.h"
#include "platform/executable.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "support/status.h"

namespace localsync::testing {

std::optional<std::string> ChildRole() { return platform::Getenv("MORVANE_LOCALSYNC_CHILD"); }

std::string ChildArg() { return platform::Getenv("MORVANE_LOCALSYNC_ARG").value_or(""); }

std::vector<std::string> ChildArgParts() {
  std::istringstream arg(ChildArg());
  std::vector<std::string> parts;
  for (std::string part; std::getline(arg, part, '|');) parts.push_back(part);
  return parts;
}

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
  EXPECT_OK(child);
  return std::move(child).value();
}

platform::Child StartChildThrough(const std::vector<std::string>& wrapper, const std::string& test,
                                  const std::string& role, const std::string& arg) {
  platform::SpawnOptions options;
  auto self = platform::ExecutablePath();
  EXPECT_TRUE(self.ok());
  options.program = wrapper.front();
  options.argv = wrapper;
  options.argv.push_back(*self);
  options.argv.push_back("--gtest_filter=" + test);
  platform::Environment env = platform::EnvironmentSnapshot();
  env.push_back("MORVANE_LOCALSYNC_CHILD=" + role);
  env.push_back("MORVANE_LOCALSYNC_ARG=" + arg);
  options.environment = env;
  options.stdout_mode = platform::Stdio::kInherit;
  options.stderr_mode = platform::Stdio::kInherit;
  auto child = platform::Spawn(options);
  EXPECT_OK(child);
  return std::move(child).value();
}

bool RunAsUnprivilegedChild(const std::string& test, const std::string& role) {
  constexpr const char* kSetpriv = "/usr/bin/setpriv";
  if (platform::CurrentUserId() != "0" || !platform::Lstat(kSetpriv).ok()) return false;
  platform::Child child =
      StartChildThrough({kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"}, test, role, "");
  auto status = child.Wait();
  EXPECT_TRUE(status.ok() && status->success()) << "the unprivileged run of " << test << " failed";
  return true;
}

namespace {

// The environment of a child the test kills with SIGKILL: such a child never reaches the leak
// check at exit, so it is not asked for one. Every other check stays on.
platform::Environment KilledChildEnvironment() {
  constexpr std::string_view kOptions = "ASAN_OPTIONS=";
  std::string options = "detect_leaks=0";
  platform::Environment env;
  for (std::string& entry : platform::EnvironmentSnapshot()) {
    if (entry.starts_with(kOptions)) {
      options = entry.substr(kOptions.size()) + ":" + options;
    } else {
      env.push_back(std::move(entry));
    }
  }
  env.push_back(std::string(kOptions) + options);
  return env;
}

// The next line of the child's standard output, without its newline (and the carriage return a
// Windows program puts before it); false when the output ends first.
bool ReadLine(platform::Child& child, std::string& line) {
  line.clear();
  char c;
  while (true) {
    auto n = child.stdout_pipe().Read(std::span<char>(&c, 1));
    if (!n.ok() || *n == 0) return false;
    if (c == '\n') {
      if (line.ends_with('\r')) line.pop_back();
      return true;
    }
    line += c;
  }
}

// One of the crash tests' own programs, built beside this test binary, with its arguments; its
// standard input and output are pipes.
platform::Child StartProgramBeside(const std::string& name, std::vector<std::string> args) {
  platform::SpawnOptions options;
  auto self = platform::ExecutablePath();
  EXPECT_TRUE(self.ok());
  options.program =
      platform::NativePolicy().Join({platform::NativePolicy().Dir(*self), platform::ExecutableFileName(name + ".exe")});
  options.argv = {options.program};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.environment = KilledChildEnvironment();
  options.stdin_mode = platform::Stdio::kPipe;
  options.stdout_mode = platform::Stdio::kPipe;
  options.stderr_mode = platform::Stdio::kInherit;
  auto child = platform::Spawn(options);
  EXPECT_OK(child);
  return std::move(child).value();
}

}  // namespace

CrashChildren::CrashChildren() : program_(StartProgramBeside("localsync_crash_child", {})) {}

bool CrashChildren::KillAt(const std::string& directory, std::size_t stop, bool force, const std::string& slug) {
  std::string request = directory + '\t' + std::to_string(stop) + '\t' + (force ? "1" : "0") + '\t' +
                        (slug.empty() ? "-" : slug) + '\n';
  EXPECT_OK(program_.stdin_pipe().WriteAll(request));
  std::string answer;
  return ReadLine(program_, answer) && answer == "KILLED";
}

platform::Child StartWatchCrashChild(const std::string& directory, const std::string& origin, const std::string& root,
                                     std::string_view checkpoint) {
  return StartProgramBeside("localsync_watch_crash_child", {directory, origin, root, std::string(checkpoint)});
}

bool WaitForLine(platform::Child& child, const std::string& marker) {
  std::string line;
  while (ReadLine(child, line)) {
    if (line == marker) return true;
  }
  return false;
}

}  // namespace localsync::testing
