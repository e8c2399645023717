// The per-workspace lock: one exclusive, fail-fast byte-range lock per pair of service origin
// and workspace id, on a file in one lock directory shared by every process of the user. A held
// lock answers kErrWorkspaceBusy at once, also to another acquisition inside this process.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/env.h"
#include "platform/file_lock.h"

namespace localsync {

inline constexpr base::Sentinel kErrLocalAppDataUnavailable{"localappdata_unavailable",
                                                            "LOCALAPPDATA is unavailable"};

// A held lock. Close releases it (later calls do nothing); destruction closes it too.
class WorkspaceLock {
 public:
  explicit WorkspaceLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  WorkspaceLock(const WorkspaceLock&) = delete;
  WorkspaceLock& operator=(const WorkspaceLock&) = delete;
  ~WorkspaceLock() { base::ConsumeError(Close()); }

  base::Status Close();

 private:
  std::mutex mutex_;
  platform::FileLock lock_;
};

class LockManager {
 public:
  // Acquires the lock of `server_origin` (canonical, as stored in state and journal) and
  // `workspace_id` (36-character lower-case UUID text, not nil).
  base::Result<std::unique_ptr<WorkspaceLock>> Acquire(std::string_view server_origin,
                                                       std::string_view workspace_id) const;

  const std::string& directory() const { return directory_; }
  // The lock file's name: hex SHA-256 of origin, a line feed and the workspace id, plus ".lock".
  static std::string LockFileName(std::string_view server_origin, std::string_view workspace_id);

 private:
  friend base::Result<LockManager> NewLockManager(std::string_view directory);
  explicit LockManager(std::string directory) : directory_(std::move(directory)) {}
  std::string directory_;
};

// A manager on `directory` (non-empty, absolute; cleaned). Touches no file.
base::Result<LockManager> NewLockManager(std::string_view directory);
// A manager on the user's local app data directory joined with `Morvane` and `locks`.
base::Result<LockManager> NewDefaultLockManager(const platform::EnvLookup& env = platform::ProcessEnvLookup());

}  // namespace localsync
