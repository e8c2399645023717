#include "localsync/lock.h"

#include "crypto/hash.h"
#include "localsync/errors.h"
#include "localsync/journal_validators.h"
#include "localsync/native_policy.h"
#include "platform/app_dirs.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace localsync {
namespace {

base::Status EnsureLockDirectory(const std::string& directory) {
  if (!platform::MkdirAll(directory, 0700).ok()) return kErrControlUnavailable;
  auto info = platform::Lstat(directory);
  if (!info.ok() || !platform::IsRealDirectory(*info)) return kErrControlUnavailable;
  if (!platform::Chmod(directory, 0700).ok()) return kErrControlUnavailable;
  return base::Ok();
}

}  // namespace

base::Status WorkspaceLock::Close() {
  std::lock_guard guard(mutex_);
  return lock_.Close();
}

std::string LockManager::LockFileName(std::string_view server_origin, std::string_view workspace_id) {
  std::string key(server_origin);
  key += '\n';
  key += workspace_id;
  return crypto::Sha256Hex(key) + ".lock";
}

base::Result<std::unique_ptr<WorkspaceLock>> LockManager::Acquire(std::string_view server_origin,
                                                                  std::string_view workspace_id) const {
  if (!ValidUUIDText(workspace_id) || IsNilUUID(workspace_id)) return kErrControlUnavailable;
  if (!CanonicalOrigin(server_origin)) return kErrControlUnavailable;
  RETURN_IF_ERROR(EnsureLockDirectory(directory_));
  std::string path = Policy().Join({directory_, LockFileName(server_origin, workspace_id)});
  auto existing = platform::Lstat(path);
  if (existing.ok() ? !platform::IsRegular(*existing) : !existing.error().Is(platform::kNotExist)) {
    return kErrControlUnavailable;
  }
  auto lock = platform::TryLock(path, platform::LockRange{0, 1}, 0600);
  if (!lock.ok()) return lock.error().Is(platform::kLocked) ? kErrWorkspaceBusy : kErrControlUnavailable;
  return std::make_unique<WorkspaceLock>(std::move(lock).value());
}

base::Result<LockManager> NewLockManager(std::string_view directory) {
  if (directory.empty() || !Policy().IsAbsolute(directory)) return kErrControlUnavailable;
  return LockManager(Policy().Clean(directory));
}

base::Result<LockManager> NewDefaultLockManager(const platform::EnvLookup& env) {
  auto base_dir = platform::LocalAppDataDir(env);
  if (!base_dir.ok()) return kErrLocalAppDataUnavailable;
  return NewLockManager(Policy().Join({*base_dir, "Morvane", "locks"}));
}

}  // namespace localsync
