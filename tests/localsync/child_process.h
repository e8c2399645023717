// Re-running this test binary as a child process for one named test, to hold a lock or to crash
// in the middle of an operation. The child learns its role from the environment variable
// MORVANE_LOCALSYNC_CHILD and its argument from MORVANE_LOCALSYNC_ARG.
#pragma once

#include <optional>
#include <string>

#include "platform/process.h"

namespace localsync::testing {

// The role this process was started for, or nothing in the parent.
std::optional<std::string> ChildRole();
std::string ChildArg();

// Starts the test binary running only `test` (a gtest filter) with the given role and argument;
// the child's standard input and output are pipes.
platform::Child StartChild(const std::string& test, const std::string& role, const std::string& arg);

// Reads the child's standard output (gtest's own lines included) until a line equal to `marker`;
// false when the output ends first.
bool WaitForLine(platform::Child& child, const std::string& marker);

}  // namespace localsync::testing
