// Exclusive, fail-fast locks on a byte range of a file, shared by every process of the user and
// also excluding other acquisitions inside this process: each acquisition opens the file anew and
// the lock belongs to that open handle, released when it is closed (or when the process ends).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "platform/file.h"

namespace platform {

struct LockRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 1;
};

// A held lock and the handle it lives on. The handle may be used to read and write the file; the
// lock ends with Close or destruction. Not synchronised: callers that close from several threads
// guard it themselves.
class FileLock {
 public:
  FileLock() = default;
  FileLock(File file, LockRange range) : file_(std::move(file)), range_(range) {}

  bool held() const { return file_.is_open(); }
  File& file() { return file_; }
  LockRange range() const { return range_; }
  // Releases the lock by closing the handle. Later calls succeed and do nothing.
  base::Status Close() { return file_.Close(); }

 private:
  File file_;
  LockRange range_;
};

// Opens `path` (created empty with `mode` when absent; a link gives kIsLink, anything but a
// regular file kNotRegular) and locks `range` without waiting: kLocked when any other handle, in
// this process or another, holds an overlapping lock.
base::Result<FileLock> TryLock(const std::string& path, LockRange range = {}, Mode mode = 0600);

// TryLock again every `poll_interval` while the lock is held elsewhere, until it is taken or `ctx`
// ends (its error is returned). Other failures return at once.
base::Result<FileLock> Lock(const base::Context& ctx, const std::string& path, std::chrono::nanoseconds poll_interval,
                            LockRange range = {}, Mode mode = 0600, const base::Clock& clock = base::SystemClock());

}  // namespace platform
