// The user's base directories for per-user program data. On Windows these are LOCALAPPDATA and
// APPDATA; elsewhere the same variables win when set (so one configuration works everywhere),
// then the XDG state and configuration directories.
#pragma once

#include <string>

#include "base/result.h"
#include "platform/env.h"

namespace platform {

inline constexpr base::Sentinel kAppDirUnavailable{"app_dir_unavailable", "no usable app data directory"};

// Local (machine-bound) data: LOCALAPPDATA when set, which must then be absolute; else
// XDG_STATE_HOME when set and absolute; else HOME/.local/state with an absolute HOME.
base::Result<std::string> LocalAppDataDir(const EnvLookup& env = ProcessEnvLookup());
// Roaming data: APPDATA when set, which must then be absolute; else XDG_CONFIG_HOME when set and
// absolute; else HOME/.config with an absolute HOME.
base::Result<std::string> AppDataDir(const EnvLookup& env = ProcessEnvLookup());

}  // namespace platform
