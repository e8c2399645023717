#include "localpublish/managed_access.h"

#include "platform/file.h"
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

base::Status ReplaceManagedPrivateFile(const std::string& temp, const std::string& path, std::string_view bytes,
                                       const base::Sentinel& write_failed) {
  ASSIGN_OR_RETURN(platform::File file, platform::CreateExclusive(temp, 0600));
  auto drop_temp = [&] {
    base::ConsumeError(file.Close());
    base::ConsumeError(platform::Remove(temp));
  };
  if (base::Status secured = SecureManagedPrivateFile(temp); !secured.ok()) {
    drop_temp();
    return secured;
  }
  if (!file.WriteAll(bytes).ok() || !file.Sync().ok() || !file.Close().ok()) {
    drop_temp();
    return write_failed;
  }
  if (base::Status moved = platform::Rename(temp, path); !moved.ok()) {
    drop_temp();
    return moved;
  }
  return SecureManagedPrivateFile(path);
}

}  // namespace localpublish
