// Directory change notification with ReadDirectoryChangesW: not written yet. Opening a watcher
// answers kUnsupported, so no watcher object exists to call the rest on.
#include "platform/dir_watch.h"

#include "platform/windows/system_error.h"

namespace platform {

struct DirectoryChangeWatcher::Impl {};

DirectoryChangeWatcher::DirectoryChangeWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DirectoryChangeWatcher::~DirectoryChangeWatcher() = default;

base::Result<std::unique_ptr<DirectoryChangeWatcher>> DirectoryChangeWatcher::Open() {
  return windows::NotYetSupported("watch directories");
}

base::Status DirectoryChangeWatcher::Add(const std::string& directory) {
  return windows::NotYetSupported("watch " + directory);
}

base::Result<std::vector<DirectoryChange>> DirectoryChangeWatcher::Read() {
  return windows::NotYetSupported("read directory changes");
}

base::Status DirectoryChangeWatcher::Close() { return base::Ok(); }

}  // namespace platform
