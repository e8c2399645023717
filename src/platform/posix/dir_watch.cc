// Directory change notification on inotify. One inotify descriptor per watcher and an eventfd
// that Close writes to, so a Read waiting in poll wakes and ends the stream. The table from
// watch descriptors to directory paths is shared by Add (any thread) and Read, under a mutex.
#include "platform/dir_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/error.h"
#include "platform/posix/system_error.h"

namespace platform {

using posix::ErrnoError;
using posix::PathError;
using posix::RetryOnEintr;

namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// What one inotify event means; several flags of one event give several changes.
struct FlagAction {
  std::uint32_t flag;
  ChangeAction action;
  bool self;  // names the watched directory, not an entry in it
};
constexpr FlagAction kFlagActions[] = {
    {IN_CREATE, ChangeAction::kAdded, false},        {IN_MOVED_TO, ChangeAction::kRenamedTo, false},
    {IN_DELETE, ChangeAction::kRemoved, false},      {IN_MOVED_FROM, ChangeAction::kRenamedFrom, false},
    {IN_MODIFY, ChangeAction::kModified, false},     {IN_ATTRIB, ChangeAction::kModified, false},
    {IN_CLOSE_WRITE, ChangeAction::kModified, false}, {IN_DELETE_SELF, ChangeAction::kRemoved, true},
    {IN_MOVE_SELF, ChangeAction::kRenamedFrom, true}, {IN_UNMOUNT, ChangeAction::kRemoved, true},
};

}  // namespace

struct DirectoryChangeWatcher::Impl {
  int inotify_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> closed{false};
  bool broken = false;  // used by Read only
  std::mutex mu;
  std::map<int, std::string> directories;  // by watch descriptor, guarded by mu

  ~Impl() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void Translate(const inotify_event& event, std::vector<DirectoryChange>& out) {
    std::string directory;
    {
      std::lock_guard lock(mu);
      auto found = directories.find(event.wd);
      if (found == directories.end()) return;
      directory = found->second;
      // The system dropped the watch (the directory went away); its number may be reused.
      if ((event.mask & IN_IGNORED) != 0) directories.erase(found);
    }
    std::string entry = event.len > 0 ? directory + "/" + std::string(event.name) : directory;
    for (const FlagAction& row : kFlagActions) {
      if ((event.mask & row.flag) != 0) out.push_back({row.self ? directory : entry, row.action});
    }
    if ((event.mask & IN_IGNORED) != 0) out.push_back({directory, ChangeAction::kRemoved});
  }
};

base::Result<std::unique_ptr<DirectoryChangeWatcher>> DirectoryChangeWatcher::Open() {
  auto impl = std::make_unique<Impl>();
  impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify_fd < 0) return ErrnoError("inotify_init1", errno);
  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) return ErrnoError("eventfd", errno);
  return std::unique_ptr<DirectoryChangeWatcher>(new DirectoryChangeWatcher(std::move(impl)));
}

DirectoryChangeWatcher::DirectoryChangeWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DirectoryChangeWatcher::~DirectoryChangeWatcher() = default;

base::Status DirectoryChangeWatcher::Add(const std::string& directory) {
  struct stat st{};
  if (::lstat(directory.c_str(), &st) != 0) return ErrnoError("watch directory", directory, errno);
  if (S_ISLNK(st.st_mode)) return PathError("watch directory", directory, kIsLink);
  if (!S_ISDIR(st.st_mode)) return PathError("watch directory", directory, kNotDirectory);
  // IN_DONT_FOLLOW with IN_ONLYDIR refuses a link put there since the check.
  std::lock_guard lock(impl_->mu);
  int wd = ::inotify_add_watch(impl_->inotify_fd, directory.c_str(), kWatchMask);
  if (wd < 0) return ErrnoError("watch directory", directory, errno);
  impl_->directories[wd] = directory;
  return base::Ok();
}

base::Result<std::vector<DirectoryChange>> DirectoryChangeWatcher::Read() {
  std::vector<DirectoryChange> changes;
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  while (changes.empty()) {
    if (impl_->closed.load() || impl_->broken) return changes;
    pollfd fds[2] = {{impl_->inotify_fd, POLLIN, 0}, {impl_->wake_fd, POLLIN, 0}};
    if (RetryOnEintr([&] { return ::poll(fds, 2, -1); }) < 0) {
      impl_->broken = true;
      return ErrnoError("poll inotify", errno);
    }
    if (impl_->closed.load()) return changes;
    ssize_t n = RetryOnEintr([&] { return ::read(impl_->inotify_fd, buffer, sizeof buffer); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      impl_->broken = true;
      return ErrnoError("read inotify", n < 0 ? errno : EIO);
    }
    bool lost = false;
    for (char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      if ((event->mask & IN_Q_OVERFLOW) != 0) lost = true;
      impl_->Translate(*event, changes);
      p += sizeof(inotify_event) + event->len;
    }
    if (lost) return base::Error(kChangesLost);
  }
  return changes;
}

base::Status DirectoryChangeWatcher::Close() {
  if (impl_->closed.exchange(true)) return base::Ok();
  std::uint64_t one = 1;
  posix::WriteIgnoringFailure(impl_->wake_fd, &one, sizeof one);
  return base::Ok();
}

}  // namespace platform
