// The user's base directories for per-user program data. On Windows these are LOCALAPPDATA and
// APPDATA alone; elsewhere the same variables win when set (so one configuration works everywhere),
// then the XDG state and configuration directories.
#pragma once

#include <string>

#include "base/result.h"
#include "platform/env.h"
#include "platform/path_policy.h"

namespace platform {

inline constexpr base::Sentinel kAppDirUnavailable{"app_dir_unavailable", "no usable app data directory"};

// Local (machine-bound) data: LOCALAPPDATA when set, which must then be absolute; else, but not on
// Windows, XDG_STATE_HOME when set and absolute; else HOME/.local/state with an absolute HOME.
// `policy` names the system whose rules apply (tests ask for the other one's).
base::Result<std::string> LocalAppDataDir(const EnvLookup& env = ProcessEnvLookup(),
                                          const PathPolicy& policy = NativePolicy());
// Roaming data: APPDATA when set, which must then be absolute, and on Windows already clean as
// given; else, but not on Windows, XDG_CONFIG_HOME when set and absolute; else HOME/.config with
// an absolute HOME.
base::Result<std::string> AppDataDir(const EnvLookup& env = ProcessEnvLookup(),
                                     const PathPolicy& policy = NativePolicy());

}  // namespace platform
