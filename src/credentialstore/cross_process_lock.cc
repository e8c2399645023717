// Waiting for the credential lock with a bounded, polled wait.
#include "credentialstore/cross_process_lock.h"

#include <chrono>

#include "base/context.h"

namespace credentialstore {
namespace {

constexpr std::chrono::seconds kLockWait{10};
constexpr std::chrono::milliseconds kLockPoll{2};

}  // namespace

base::Result<platform::FileLock> LockAcrossProcesses(const std::string& path) {
  base::Context ctx = base::Context::Background().WithTimeout(kLockWait);
  auto lock = platform::Lock(ctx, path, kLockPoll);
  if (!lock.ok()) return lock.error().Wrap("credential store lock");
  return lock;
}

}  // namespace credentialstore
