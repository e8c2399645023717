// The locks of task-output submission. Across processes: exclusive lock files of the workspace
// lock manager, named by name-based (version 5) UUIDs of fixed names, taken with a bounded
// polling wait. The operation lock serialises the dispatch and the commit of one operation, and
// every rewrite of its record; the source-set lock serialises the staging of one workspace's
// files.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "localsync/lock.h"
#include "uuid/uuid.h"

namespace mcpserver::submit {

inline constexpr std::chrono::seconds kOperationLockWait{1};
inline constexpr std::chrono::seconds kSourceSetLockWait{30};
inline constexpr std::chrono::milliseconds kLockPollPeriod{5};

uuid::UUID OperationLockID(std::string_view confirmation_hash);
// The lock of one task update operation, which serialises its commits across processes.
uuid::UUID TaskUpdateOperationLockID(std::string_view confirmation_hash);
// `root` is cleaned lexically first, so spellings of one path share a lock.
uuid::UUID SourceSetLockID(std::string_view host, std::string_view workspace_identity, std::string_view root,
                           std::string_view manifest_hash, std::string_view entry_path);

// Tries at once, then every 5 ms until `wait` has passed (localsync::kErrWorkspaceBusy) or the
// context ends (its error). Any other lock-manager error is returned at once.
base::Result<std::unique_ptr<localsync::WorkspaceLock>> AcquireSubmitLock(const base::Context& ctx,
                                                                          const localsync::LockManager& locks,
                                                                          const base::Clock& clock,
                                                                          std::string_view server_origin,
                                                                          const uuid::UUID& lock_id,
                                                                          std::chrono::nanoseconds wait);

}  // namespace mcpserver::submit
