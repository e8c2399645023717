// Starting a desktop host (DudoRazed, Claude or Codex) on a task: find where the host is
// installed (its app packages first, newest version first, then its install folders under the
// user's known folders; the first existing, non-empty executable wins) and start it in the task's
// root with MORVANE_TASK_CONTEXT naming the task context file. The host runs on its own: it is not
// tied to the daemon and nothing waits for it.
//
// The started host gets the ordinary session environment (search path, home, display, locale)
// and MORVANE_TASK_CONTEXT, not the environment of the host this program serves: that one carries
// its own credentials, which are not another program's business.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/env.h"
#include "platform/installed_apps.h"

namespace hostlaunch {

inline constexpr base::Sentinel kErrHostUnavailable{"host_unavailable", "host_unavailable"};
inline constexpr base::Sentinel kErrInvalidRequest{"invalid_host_launch_request", "invalid host launch request"};

inline constexpr std::string_view kTaskContextVariable = "MORVANE_TASK_CONTEXT";

struct Request {
  std::string host;               // "dudorazed", "claude" or "codex"
  std::string working_directory;  // the task's root
  std::string context_path;       // the task context file
};

// What the runner starts.
struct Command {
  std::string executable;  // absolute and clean
  std::vector<std::string> arguments;
  std::string working_directory;
  platform::Environment environment;  // complete
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Success once the process has started.
  virtual base::Status Run(const base::Context& ctx, const Command& command) = 0;
};

// Starts the process detached, standard streams on the null device, inheriting nothing else.
class ExecCommandRunner final : public CommandRunner {
 public:
  base::Status Run(const base::Context& ctx, const Command& command) override;
};

// The system's view of installed apps; tests hand in their own.
struct InstallQueries {
  std::function<base::Result<std::vector<std::string>>(std::string_view family_name)> package_full_names;
  std::function<base::Result<std::string>(std::string_view full_name)> package_path;
  std::function<base::Result<std::string>(platform::KnownFolder folder)> known_folder;
};
InstallQueries SystemInstallQueries();

// One place a host may be installed. Relative paths are written with "\" between elements.
struct PackageCandidate {
  std::string_view family_name;  // name part, "_", publisher id
  std::vector<std::string_view> relative_paths;  // tried in order inside each package
};
struct FolderCandidate {
  platform::KnownFolder folder;
  std::string_view relative_path;
};
struct HostCandidates {
  std::string_view host;
  std::vector<PackageCandidate> packages;  // searched first, in order
  std::vector<FolderCandidate> folders;    // then these, in order
};

// The search lists of the three hosts.
std::span<const HostCandidates> CompiledCandidates();

// The executable of a host, searched afresh: kErrHostUnavailable when no candidate has one.
base::Result<std::string> ResolveExecutable(const HostCandidates& candidates, const InstallQueries& queries);

// Package full names ordered for the search: highest version first, names without a valid
// version last, equal versions in descending byte order.
void SortByPackageVersion(std::vector<std::string>& full_names, std::string_view family_name);
bool PackageBelongsToFamily(std::string_view full_name, std::string_view family_name);

// The environment of a started host: the session environment and MORVANE_TASK_CONTEXT, last.
platform::Environment LaunchEnvironment(const platform::Environment& session, const std::string& context_path);

// Built once per daemon run; holds no mutable state, so launches may run on several threads.
class Launcher {
 public:
  Launcher(std::shared_ptr<CommandRunner> runner, InstallQueries queries);

  // Success once the host process has started. kErrInvalidRequest for a working directory that
  // is not an absolute, clean, real directory or a context path that is not such a regular file;
  // kErrHostUnavailable for another host name or a host that is not installed; the context's
  // error; or "launch host: ..." when the process did not start.
  base::Status Launch(const base::Context& ctx, const Request& request) const;

 private:
  std::shared_ptr<CommandRunner> runner_;
  InstallQueries queries_;
};

// The program's launcher: ExecCommandRunner and the system's install queries.
Launcher New();

}  // namespace hostlaunch
