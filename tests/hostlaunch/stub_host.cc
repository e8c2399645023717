// A stand-in for a desktop host, for tests that start one: it records where and how it was
// started (working directory, arguments, environment) in "<its own path>.launched-<pid>.json"
// and exits. The record is written whole before it appears under its name.
#include <string>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/path_policy.h"

int main(int argc, char** argv) {
  auto self = platform::ExecutablePath();
  auto cwd = platform::WorkingDirectory();
  if (!self.ok() || !cwd.ok()) return 1;
  nlohmann::ordered_json record;
  record["cwd"] = *cwd;
  record["args"] = std::vector<std::string>(argv + 1, argv + argc);
  record["env"] = platform::EnvironmentSnapshot();
  const platform::PathPolicy& paths = platform::NativePolicy();
  const std::string name = paths.Base(*self) + ".launched-" + std::to_string(platform::CurrentProcessId()) + ".json";
  return platform::WriteFileAtomic(paths.Dir(*self), name, record.dump()).ok() ? 0 : 1;
}
