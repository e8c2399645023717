// Known folders and app packages on POSIX systems: the user's local data directory stands in for
// the local app data folder (with "Programs" in it for per-user programs), /opt for the
// machine-wide program folder, and there are no app packages.
#include "platform/installed_apps.h"

#include "platform/app_dirs.h"
#include "platform/error.h"
#include "platform/path_policy.h"

namespace platform {

base::Result<std::string> KnownFolderPath(KnownFolder folder, const EnvLookup& env) {
  switch (folder) {
    case KnownFolder::kProgramFiles:
      return std::string("/opt");
    case KnownFolder::kUserProgramFiles: {
      ASSIGN_OR_RETURN(std::string local, LocalAppDataDir(env));
      return NativePolicy().Join({local, "Programs"});
    }
    case KnownFolder::kLocalAppData:
      return LocalAppDataDir(env);
  }
  return kUnavailable;
}

base::Result<std::vector<std::string>> PackageFullNames(std::string_view) { return kUnavailable; }

base::Result<std::string> PackagePath(std::string_view) { return kUnavailable; }

}  // namespace platform
