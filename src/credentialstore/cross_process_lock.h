// The lock every process takes around a change of the credential records (and around the
// read-then-create of a record that must be created once).
#pragma once

#include <string>

#include "base/result.h"
#include "platform/file_lock.h"

namespace credentialstore {

// The name of the lock file inside the credential directory.
inline constexpr std::string_view kLockFileName = ".lock";

// Takes the lock on `path`, waiting while another process (or another backend in this one)
// holds it, for a few seconds at most: changes are short, so a lock held longer than that
// belongs to a stuck process and waiting on would only hang the caller.
base::Result<platform::FileLock> LockAcrossProcesses(const std::string& path);

}  // namespace credentialstore
