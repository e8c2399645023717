// How the watch engine learns that something in a workspace changed: a directory watcher puts one
// pending signal in its events queue for any change anywhere in the tree (it names no path: the
// engine always rescans the whole folder), and an error in its errors queue when it can no longer
// be trusted (an entry removed or renamed, changes lost, a new directory it could not add). The
// engine then closes it and builds a new one over the whole tree; a watcher is never repaired.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "localsync/watch_queue.h"

namespace localsync {

// The watcher asks to be replaced by a fresh one.
inline constexpr base::Sentinel kErrWatcherRebuild{"directory_watcher_rebuild", "directory watcher must be rebuilt"};

class DirectoryWatcher {
 public:
  virtual ~DirectoryWatcher() = default;
  // Stops watching; both queues are closed and no thread of the watcher is left when it returns.
  // Safe to call more than once (later calls succeed at once).
  virtual base::Status Close() = 0;
  // The same queues for the life of the watcher; both close when watching ends.
  virtual Slot<base::Error>& Errors() = 0;
  virtual Slot<Signal>& Events() = 0;
};

class DirectoryWatcherFactory {
 public:
  virtual ~DirectoryWatcherFactory() = default;
  // A watcher over the resolved workspace root; kErrControlUnavailable when any entry of the
  // unprotected tree is a link or cannot be watched.
  virtual base::Result<std::unique_ptr<DirectoryWatcher>> New(std::string_view root) const = 0;
};

// The platform's change notification: one watch per directory of the tree, protected
// directories (`.git`, `node_modules`, ...) and everything below them left out, a watch added
// for every directory created later, links anywhere refused.
class FSNotifyWatcherFactory final : public DirectoryWatcherFactory {
 public:
  base::Result<std::unique_ptr<DirectoryWatcher>> New(std::string_view root) const override;
};

}  // namespace localsync
