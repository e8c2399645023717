// The waiting lock, built on TryLock for every system.
#include "platform/file_lock.h"

#include "platform/error.h"

namespace platform {

base::Result<FileLock> Lock(const base::Context& ctx, const std::string& path, std::chrono::nanoseconds poll_interval,
                            LockRange range, Mode mode, const base::Clock& clock) {
  for (;;) {
    if (auto err = ctx.Err()) return *err;
    auto lock = TryLock(path, range, mode);
    if (lock.ok() || !lock.error().Is(kLocked)) return lock;
    if (!clock.Sleep(ctx, poll_interval)) return ctx.Err().value_or(base::Error(base::kCanceled));
  }
}

}  // namespace platform
