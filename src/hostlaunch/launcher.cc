// Launching a host: the request's checks, the command and its environment, and the runner.
#include <algorithm>

#include "hostlaunch/hostlaunch.h"
#include "platform/file_info.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "platform/process.h"
#include "unicode/unicode.h"

namespace hostlaunch {
namespace {

// An absolute, clean path whose own entry (links not followed) passes `kind`.
bool CleanEntry(const std::string& path, bool (*kind)(const platform::FileInfo&)) {
  const platform::PathPolicy& policy = platform::NativePolicy();
  // These tests run before Lstat, so a relative path is never looked up against the daemon's
  // current directory.
  if (path.empty() || !policy.IsAbsolute(path) || policy.Clean(path) != path) return false;
  auto info = platform::Lstat(path);
  return info.ok() && kind(*info);
}

// The match is exact, so "Claude" with a capital finds nothing. The pointer refers to the static
// list and needs no release.
const HostCandidates* CandidatesFor(std::string_view host) {
  for (const HostCandidates& candidates : CompiledCandidates()) {
    if (candidates.host == host) return &candidates;
  }
  return nullptr;
}

}  // namespace

platform::Environment LaunchEnvironment(const platform::Environment& session, const std::string& context_path) {
  platform::Environment environment;
  for (const std::string& entry : session) {
    // Names are compared as Windows compares them, without regard to letter case; a leading "="
    // belongs to the name (per-drive directories).
    std::size_t equals = entry.find('=', 1);
    // For "=C:=C:\work" the search from index 1 finds the second "=", so the name is "=C:". An
    // entry with no such "=" is compared whole. Dropping any inherited value here leaves the one
    // appended below as the only one.
    if (!unicode::EqualFoldASCII(std::string_view(entry).substr(0, equals), kTaskContextVariable)) {
      environment.push_back(entry);
    }
  }
  environment.push_back(std::string(kTaskContextVariable) + "=" + context_path);
  return environment;
}

base::Status ExecCommandRunner::Run(const base::Context& ctx, const Command& command) {
  if (auto err = ctx.Err()) return *err;
  platform::SpawnOptions options;
  options.program = command.executable;
  // By convention the first argument is the program itself; the command's own arguments follow it.
  options.argv.push_back(command.executable);
  options.argv.insert(options.argv.end(), command.arguments.begin(), command.arguments.end());
  options.environment = command.environment;
  options.working_directory = command.working_directory;
  // The last point at which a cancelled context still prevents the start; the detached process is
  // not stopped by it afterwards.
  if (auto err = ctx.Err()) return *err;
  return platform::StartDetached(options);
}

Launcher::Launcher(std::shared_ptr<CommandRunner> runner, InstallQueries queries)
    : runner_(std::move(runner)), queries_(std::move(queries)) {}

// The order of the checks decides which error is reported: an unknown host with a bad directory
// gives kErrHostUnavailable, because the host is looked up first. The paths are checked before the
// search, so a bad request costs no package queries.
base::Status Launcher::Launch(const base::Context& ctx, const Request& request) const {
  if (runner_ == nullptr) return kErrInvalidRequest;
  if (auto err = ctx.Err()) return *err;
  const HostCandidates* candidates = CandidatesFor(request.host);
  if (candidates == nullptr) return kErrHostUnavailable;
  if (!CleanEntry(request.working_directory, platform::IsRealDirectory) ||
      !CleanEntry(request.context_path, platform::IsRegular)) {
    return kErrInvalidRequest;
  }
  auto executable = ResolveExecutable(*candidates, queries_);
  if (!executable.ok()) return kErrHostUnavailable;
  // The search queries the system and the disk and can take a while, so the context is asked again
  // before anything starts.
  if (auto err = ctx.Err()) return *err;
  // The argument list is empty: the host learns of its task through the environment variable and
  // the working directory.
  Command command{*executable, {}, request.working_directory,
                  LaunchEnvironment(platform::SessionEnvironment(), request.context_path)};
  if (auto started = runner_->Run(ctx, command); !started.ok()) {
    // The prefix goes on any runner error, including a cancellation that Run itself notices; the
    // original error is kept as the cause.
    return base::Error::WithCause("launch host: " + started.error().message(), started.error());
  }
  return base::Ok();
}

Launcher New() { return Launcher(std::make_shared<ExecCommandRunner>(), SystemInstallQueries()); }

}  // namespace hostlaunch
