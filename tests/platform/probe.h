// Running the platform_probe helper program, built beside the test binary.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/executable.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "platform/process.h"
#include "support/status.h"

namespace platform {

inline std::string ProbePath() {
  return NativePolicy().Join({NativePolicy().Dir(ExecutablePath().value()), ExecutableFileName("platform_probe.exe")});
}

// Splits the probe's NUL-separated output.
inline std::vector<std::string> SplitNul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  return parts;
}

// What each back end answers for a child it ended with Kill, and the check that no started
// program is left as this process's child (defined by each back end's process tests).
bool EndedByKill(const ExitStatus& status);
void ExpectNoChildLeft();

// Runs the probe with `args` and returns its exit code (-1 when it did not exit normally).
inline int RunProbe(const std::vector<std::string>& args) {
  SpawnOptions options;
  options.program = ProbePath();
  options.argv = {"platform_probe"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  auto child = Spawn(options);
  EXPECT_OK(child);
  if (!child.ok()) return -1;
  auto status = child->Wait();
  EXPECT_TRUE(status.ok());
  return status.ok() && status->code ? *status->code : -1;
}

}  // namespace platform
