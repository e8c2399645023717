// Where the program keeps its per-user files (daemon state, task bindings, task context files,
// notifier state, managed publish sources, task apps): one app directory per local profile, under
// the host's plug-in data directory when the host gives one, else under the user's local app data
// (LOCALAPPDATA; on systems without it the XDG state directory). Also the set-up of that
// directory and the check, before a daemon start, that files can really be written in it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "credentialstore/profile.h"
#include "crypto/random.h"
#include "platform/env.h"
#include "platform/file.h"

namespace watchdaemon {

// The default base, "Morvane" in the local app data directory, which is also the directory of the
// production "dudorazed" profile. An unusable base is the plain error "Morvane app directory
// unavailable".
base::Result<std::string> DefaultAppDirectory(const platform::EnvLookup& env = platform::ProcessEnvLookup());

// The directory of a local profile without plug-in data: the base for "dudorazed", else the base
// joined with "hosts" and the profile. Other texts: kErrInvalidLocalProfile.
base::Result<std::string> AppDirectoryForLocalProfile(std::string_view local_profile,
                                                      const platform::EnvLookup& env = platform::ProcessEnvLookup());
base::Result<std::string> AppDirectoryForLocalProfile(credentialstore::LocalProfile local_profile,
                                                      const platform::EnvLookup& env = platform::ProcessEnvLookup());

// The directory of a host's production profile. Other texts: kErrInvalidHost.
base::Result<std::string> AppDirectoryForHost(std::string_view host,
                                              const platform::EnvLookup& env = platform::ProcessEnvLookup());
base::Result<std::string> AppDirectoryForHost(credentialstore::Host host,
                                              const platform::EnvLookup& env = platform::ProcessEnvLookup());

struct PluginAppDirectories {
  std::string app_directory;
  // Where the production "dudorazed" profile kept its files before plug-in data directories; the
  // runner reads task bindings there while the new directory has none. Empty in every other case.
  std::string legacy_app_directory;
};

// The app directories of a process serving `host` under `local_profile`, with the plug-in data
// variables read through `env` (an empty lookup means: no plug-in data, process environment).
// The first of the host's two variables with a value decides; a value with surrounding white
// space, a NUL or a relative path is the error "Morvane plugin data directory unavailable". With
// neither set, the production profiles get two empty directories when the base is unusable (the
// caller falls back later), the test profiles get the error.
base::Result<PluginAppDirectories> PluginAppDirectoriesForLocalProfile(std::string_view host,
                                                                       std::string_view local_profile,
                                                                       const platform::EnvLookup& env);
base::Result<PluginAppDirectories> PluginAppDirectoriesForLocalProfile(credentialstore::Host host,
                                                                       credentialstore::LocalProfile local_profile,
                                                                       const platform::EnvLookup& env);

// Creates the directory and its parents, requires a real directory (no link) and makes it
// owner-only. Any failure: kErrAppDirectoryCreate. The directory, and the "hosts" and "Morvane"
// (or "morvane") above it that its layout names, must each be the user's (or the system's) and
// closed to changes by anybody else before anything is made in it: a refusal names the directory
// and why, and carries the reason "permission_denied".
base::Status ensureAppDirectory(const std::string& path);

// Makes a new file in `directory` from a name pattern whose `*` takes a random number.
using ProbeCreator = std::function<base::Result<platform::TempFile>(const std::string& directory,
                                                                    std::string_view pattern)>;

// ensureAppDirectory, then proves the directory writable with a probe file that is written with
// 32 random bytes, flushed, read back, closed and removed. kErrAppDirectoryCreate for a bad
// directory, kErrAppDirectoryWrite when any step of the probe fails. The probe never stays behind
// unless its removal itself failed. An empty creator means the platform's exclusive creation.
base::Status preflightAppDirectory(const std::string& path, const ProbeCreator& create = {},
                                   crypto::RandomSource& random = crypto::SystemRandom());

}  // namespace watchdaemon
