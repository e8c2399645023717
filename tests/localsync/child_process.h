// Re-running this test binary as a child process for one named test, to hold a lock or to crash
// in the middle of an operation. The child learns its role from the environment variable
// MORVANE_LOCALSYNC_CHILD and its argument from MORVANE_LOCALSYNC_ARG.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace localsync::testing {

// The role this process was started for, or nothing in the parent.
std::optional<std::string> ChildRole();
std::string ChildArg();
// The argument's parts, for a parent that joined several with '|'.
std::vector<std::string> ChildArgParts();

// Starts the test binary running only `test` (a gtest filter) with the given role and argument;
// the child's standard input and output are pipes.
platform::Child StartChild(const std::string& test, const std::string& role, const std::string& arg);

// The same, started through `wrapper` (a program by absolute path and its arguments, which runs
// the test binary and its arguments given after them), e.g. to run it as another user or in a
// namespace of its own. The child writes to this process's standard output and error; its exit
// status tells whether its test passed.
platform::Child StartChildThrough(const std::vector<std::string>& wrapper, const std::string& test,
                                  const std::string& role, const std::string& arg);

// Runs `test` in a child process as the unprivileged user "nobody" (through setpriv), for a test
// whose fault a process with root's rights would never meet. False when this process is not
// root (the test can run here as it is) or setpriv is not there.
bool RunAsUnprivilegedChild(const std::string& test, const std::string& role);

// The crash tests' own child program (built beside this test binary), started once: each KillAt
// runs a pull (or, given the slug "restore", a restore of revision 1 as the folder stands) in the
// bench at `directory` in a fresh copy of that program, which saves the service's state at its
// `stop`-th stop point and is killed there with SIGKILL. The copies are forked from the running
// program, so they start at once.
class CrashChildren {
 public:
  CrashChildren();
  // True once the copy was killed at the stop point; false when it ended before it.
  bool KillAt(const std::string& directory, std::size_t stop, bool force, const std::string& slug);

 private:
  platform::Child program_;
};

// Starts the watch crash tests' child program (built beside this test binary) to watch `root`
// with the credentials and locks of the scratch `directory` against the service at `origin`; the
// child says "STOPPED" at `checkpoint` and waits to be killed, or "FINISHED" and ends when the
// watch passes it.
platform::Child StartWatchCrashChild(const std::string& directory, const std::string& origin, const std::string& root,
                                     std::string_view checkpoint);

// Reads the child's standard output (gtest's own lines included) until a line equal to `marker`;
// false when the output ends first.
bool WaitForLine(platform::Child& child, const std::string& marker);

}  // namespace localsync::testing
