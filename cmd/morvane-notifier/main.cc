// Entry of the notifier program.
#include <ostream>
#include <string>
#include <vector>

#include "buildinfo/buildinfo.h"
#include "credentialstore/profile.h"
#include "nativenotifier/errors.h"
#include "nativenotifier/protocol.h"
#include "notifierprogram/entry.h"
#include "platform/program_entry.h"
#include "platform/stdio.h"

namespace {

constexpr char kStartedByArtifact[] = "MorvaneNotifier 由 artifact 启动，用来显示通知或更改通知设置，无需手动运行。\n";

}  // namespace

int ProgramMain(std::vector<std::string> args) {
  // A helper it started that is gone fails the write to it instead of ending this process.
  base::ConsumeError(platform::IgnoreBrokenPipe());
  // The local profile and the app origin follow the main program's rules for the same build.
  auto runtime = buildinfo::CurrentRuntimeProfile(MORVANE_NOTIFIER_HOST);
  int failed = 1;
  if (runtime.ok()) {
    const std::string local_profile(credentialstore::ToString(runtime->local_host_profile));
    const notifierprogram::BuildSettings build{MORVANE_NOTIFIER_HOST, MORVANE_NOTIFIER_BUILD_PROFILE,
                                               MORVANE_NOTIFIER_RELEASE, local_profile, runtime->app_origin};
    base::Status ran = notifierprogram::Run(args, build);
    if (ran.ok()) return 0;
    if (ran.error().Is(nativenotifier::kErrPermissionUnavailable)) failed = nativenotifier::kExitNotificationsNotShown;
  }
  std::ostream& err = platform::TextStderr();
  err << notifierprogram::kFailureLine;
  // Started by `artifact`, which gives it no terminal, the line above is its whole answer. A
  // person who typed the command (with --help, say) is also told what the program is, in the
  // language of every other line for a person.
  if (platform::StderrIsTerminal()) err << kStartedByArtifact;
  err << std::flush;
  return failed;
}
