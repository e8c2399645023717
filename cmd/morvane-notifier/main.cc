// Entry of the notifier program.
#include <iostream>
#include <string>
#include <vector>

#include "buildinfo/buildinfo.h"
#include "credentialstore/profile.h"
#include "notifierprogram/entry.h"
#include "platform/program_entry.h"

int ProgramMain(std::vector<std::string> args) {
  // The local profile and the app origin follow the main program's rules for the same build.
  auto runtime = buildinfo::CurrentRuntimeProfile(MORVANE_NOTIFIER_HOST);
  if (runtime.ok()) {
    const std::string local_profile(credentialstore::ToString(runtime->local_host_profile));
    const notifierprogram::BuildSettings build{MORVANE_NOTIFIER_HOST, MORVANE_NOTIFIER_BUILD_PROFILE,
                                               MORVANE_NOTIFIER_RELEASE, local_profile, runtime->app_origin};
    if (notifierprogram::Run(args, build).ok()) return 0;
  }
  std::cerr << notifierprogram::kFailureLine << std::flush;
  return 1;
}
