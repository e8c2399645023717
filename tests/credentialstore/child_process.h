// Running this test program again as a child process, for the checks that need a second process
// or an environment of their own (a private session bus).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/process.h"

namespace credentialstore::testing {

struct ChildRun {
  platform::ExitStatus status;
  std::string output;  // standard output
};

// This process's environment with `overrides` set (an empty value removes the variable).
platform::Environment ChildEnvironment(const std::map<std::string, std::string>& overrides);

// Starts `program` with `argv`, reads its standard output to the end and waits for it.
base::Result<platform::Child> Start(const std::string& program, std::vector<std::string> argv,
                                    platform::Environment environment);
base::Result<ChildRun> Finish(platform::Child& child);

// The absolute path of this test program.
std::string SelfPath();

}  // namespace credentialstore::testing
