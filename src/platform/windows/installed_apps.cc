// Known folders and the installed app packages of a family (SHGetKnownFolderPath and the package
// queries, not written yet).
#include "platform/installed_apps.h"

#include "platform/windows/system_error.h"

namespace platform {

base::Result<std::string> KnownFolderPath(KnownFolder, const EnvLookup&) {
  return windows::NotYetSupported("known folder");
}

base::Result<std::vector<std::string>> PackageFullNames(std::string_view family_name) {
  return windows::NotYetSupported("packages of " + std::string(family_name));
}

base::Result<std::string> PackagePath(std::string_view full_name) {
  return windows::NotYetSupported("package path of " + std::string(full_name));
}

}  // namespace platform
