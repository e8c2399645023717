// Where desktop applications are installed: the user's known folders and the installed app
// packages of a package family. On Windows these are the shell's known folders and the MSIX
// package queries; elsewhere the folders map to their nearest equivalents and no packages exist.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/env.h"

namespace platform {

enum class KnownFolder {
  kProgramFiles,      // machine-wide programs
  kUserProgramFiles,  // programs installed for this user only
  kLocalAppData,      // the user's local (machine-bound) data
};

// The folder's absolute path; kUnavailable when this system has no such folder.
base::Result<std::string> KnownFolderPath(KnownFolder folder, const EnvLookup& env = ProcessEnvLookup());

// The full names of the packages installed for this user in `family_name`, as the system lists
// them; kUnavailable when there are none or the system has no packages.
base::Result<std::vector<std::string>> PackageFullNames(std::string_view family_name);
// The install folder of one package by its full name; kUnavailable when unknown.
base::Result<std::string> PackagePath(std::string_view full_name);

}  // namespace platform
