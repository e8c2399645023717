// Open-file-description locks: unlike classic POSIX record locks they belong to the open file,
// not to the process, so two opens in one process conflict and closing an unrelated descriptor of
// the same file releases nothing.
#include "platform/file_lock.h"

#include <fcntl.h>

#include "platform/error.h"
#include "platform/posix/system_error.h"

namespace platform {

base::Result<FileLock> TryLock(const std::string& path, LockRange range, Mode mode) {
  ASSIGN_OR_RETURN(File file, OpenOrCreateNoFollow(path, mode));
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(range.offset);
  lock.l_len = static_cast<off_t>(range.length);
  lock.l_pid = 0;
  if (posix::RetryOnEintr([&] { return ::fcntl(file.native_handle(), F_OFD_SETLK, &lock); }) != 0) {
    if (errno == EAGAIN || errno == EACCES) return posix::PathError("lock", path, kLocked);
    return posix::ErrnoError("lock", path, errno);
  }
  return FileLock(std::move(file), range);
}

}  // namespace platform
