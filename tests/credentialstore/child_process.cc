// Child processes of the tests.
#include "credentialstore/child_process.h"

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace credentialstore::testing {

platform::Environment ChildEnvironment(const std::map<std::string, std::string>& overrides) {
  platform::Environment environment;
  for (const std::string& entry : platform::EnvironmentSnapshot()) {
    if (!overrides.contains(entry.substr(0, entry.find('=')))) environment.push_back(entry);
  }
  for (const auto& [name, value] : overrides) {
    if (!value.empty()) environment.push_back(name + "=" + value);
  }
  return environment;
}

base::Result<platform::Child> Start(const std::string& program, std::vector<std::string> argv,
                                    platform::Environment environment) {
  platform::SpawnOptions options;
  options.program = program;
  options.argv = std::move(argv);
  options.environment = std::move(environment);
  options.stdout_mode = platform::Stdio::kPipe;
  options.stderr_mode = platform::Stdio::kInherit;
  return platform::Spawn(options);
}

base::Result<ChildRun> Finish(platform::Child& child) {
  ChildRun run;
  ASSIGN_OR_RETURN(run.output, child.stdout_pipe().ReadAll(1 << 20));
  ASSIGN_OR_RETURN(run.status, child.Wait());
  return run;
}

std::string SelfPath() {
  auto path = platform::ExecutablePath();
  EXPECT_TRUE(path.ok());
  return path.ok() ? *path : std::string();
}

}  // namespace credentialstore::testing
