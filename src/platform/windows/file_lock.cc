// Byte-range locks with LockFileEx: a lock belongs to the handle it was taken on, so two opens in
// one process conflict and closing the handle releases it.
#include "platform/file_lock.h"

#include <windows.h>

#include "platform/error.h"
#include "platform/windows/system_error.h"

namespace platform {

base::Result<FileLock> TryLock(const std::string& path, LockRange range, Mode mode) {
  ASSIGN_OR_RETURN(File file, OpenOrCreateNoFollow(path, mode));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(range.offset);
  at.OffsetHigh = static_cast<DWORD>(range.offset >> 32);
  if (!::LockFileEx(file.native_handle(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                    static_cast<DWORD>(range.length), static_cast<DWORD>(range.length >> 32), &at)) {
    if (::GetLastError() == ERROR_LOCK_VIOLATION || ::GetLastError() == ERROR_IO_PENDING) {
      return windows::PathError("lock", path, kLocked);
    }
    return windows::LastError("lock", path);
  }
  return FileLock(std::move(file), range);
}

}  // namespace platform
