#include "localpublish/managed_access.h"

#include "platform/fs.h"

namespace localpublish {

base::Status SecureManagedPrivateDirectory(const std::string& path) { return platform::Chmod(path, 0700); }

base::Status SecureManagedPrivateFile(const std::string& path) { return platform::Chmod(path, 0600); }

bool ValidManagedPrivateDirectory(const std::string& path) {
  auto info = platform::Lstat(path);
  if (!info.ok() || !platform::IsRealDirectory(*info)) return false;
  auto owner_only = platform::OwnerOnly(path);
  return owner_only.ok() && *owner_only;
}

bool ValidManagedPrivateFile(const std::string& path) {
  auto info = platform::Lstat(path);
  if (!info.ok() || !platform::IsRegular(*info)) return false;
  auto owner_only = platform::OwnerOnly(path);
  return owner_only.ok() && *owner_only;
}

}  // namespace localpublish
