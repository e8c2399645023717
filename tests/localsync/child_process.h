// Re-running this test binary as a child process for one named test, to hold a lock or to crash
// in the middle of an operation. The child learns its role from the environment variable
// MORVANE_LOCALSYNC_CHILD and its argument from MORVANE_LOCALSYNC_ARG.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

// An account of this computer a test acts as.
struct LocalAccount {
  std::string name;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// Two accounts of this computer with entries in the user database, for the tests of what one
// account's programs meet of another's in a folder both may write: the person (`nobody`) and
// another account made for the test with useradd and removed again with userdel, whose group both
// share, as two people sharing a folder do. Only root may act as them (through setpriv).
class TwoAccounts {
 public:
  // None, with the reason in `why_not`, where this process is not root or the tools are missing.
  static std::unique_ptr<TwoAccounts> Make(std::string& why_not);
  ~TwoAccounts();
  TwoAccounts(const TwoAccounts&) = delete;
  TwoAccounts& operator=(const TwoAccounts&) = delete;

  const LocalAccount& person() const { return person_; }
  const LocalAccount& other() const { return other_; }
  // The group both accounts work in.
  std::uint32_t group() const { return other_.gid; }

  // Runs `argv` (a program by absolute path, and its arguments) as `account`; true when it exits
  // with success.
  bool Run(const LocalAccount& account, const std::vector<std::string>& argv) const;
  // Starts this test binary as `account`, running only `test` with the role and argument, with
  // `tmp` as its temporary directory and its standard input and output on pipes (ServeChild).
  platform::Child Start(const LocalAccount& account, const std::string& test, const std::string& role,
                        const std::string& arg, const std::string& tmp) const;

 private:
  TwoAccounts() = default;
  // setpriv's arguments that run what follows them as `account`, in the shared group too.
  std::vector<std::string> As(const LocalAccount& account) const;
  LocalAccount person_;
  LocalAccount other_;
};

// Serves a child started by TwoAccounts::Start until it ends: the child's lines are passed on to
// this process's output, and each request the child makes (AskParent) is answered with what `act`
// returns for it. True when the child's test passed (not when it was skipped).
bool ServeChild(platform::Child& child, const std::function<std::string(const std::string& request)>& act);
// In a child served by ServeChild: asks the parent for `request` (one line) and waits for its
// answer.
std::string AskParent(const std::string& request);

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
