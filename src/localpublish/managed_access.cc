#include "localpublish/managed_access.h"

#include "platform/error.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "uuid/uuid.h"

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

base::Result<std::string> MoveIntoPrivateAside(const std::string& directory, const std::string& name,
                                               const std::string& aside, const base::Sentinel& not_directory,
                                               const base::Sentinel& not_private) {
  base::Result<platform::FileInfo> info = platform::Lstat(aside);
  if (!info.ok() && info.error().Is(platform::kNotExist)) {
    RETURN_IF_ERROR(platform::Mkdir(aside, 0700));
    info = platform::Lstat(aside);
  }
  if (!info.ok() || !platform::IsRealDirectory(*info)) return not_directory;
  RETURN_IF_ERROR(SecureManagedPrivateDirectory(aside));
  if (!ValidManagedPrivateDirectory(aside)) return not_private;
  ASSIGN_OR_RETURN(uuid::UUID nonce, uuid::NewV4());
  const platform::PathPolicy& policy = platform::NativePolicy();
  const std::string to = policy.Join({aside, name + "." + nonce.String()});
  base::Status moved = platform::RenameNoReplace(policy.Join({directory, name}), to);
  // Removed meanwhile (another process's clean-up): nothing is left to set aside.
  if (!moved.ok() && moved.error().Is(platform::kNotExist)) return std::string();
  RETURN_IF_ERROR(moved);
  return to;
}

}  // namespace localpublish
