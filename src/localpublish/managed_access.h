// Owner-only access for the program's private folders and files (managed source sets, and the
// task tools' private files): only the current user may use them. Here that is mode 0700 or 0600
// with the entry owned by the process's user; a Windows back end sets a protected access list.
#pragma once

#include <string>

#include "base/result.h"

namespace localpublish {

base::Status SecureManagedPrivateDirectory(const std::string& path);
base::Status SecureManagedPrivateFile(const std::string& path);
// A real directory (no link) with exactly owner-only access.
bool ValidManagedPrivateDirectory(const std::string& path);
// A regular file (no link) with exactly owner-only access.
bool ValidManagedPrivateFile(const std::string& path);

}  // namespace localpublish
