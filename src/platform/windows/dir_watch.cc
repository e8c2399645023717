// Directory change notification with ReadDirectoryChangesW. Each watched directory is a handle of
// its own (its direct entries only, never the subtree) with one request outstanding, and every
// request completes on one I/O completion port, which Read waits on; Close posts a wake-up to the
// same port. A request is issued again by Read as soon as it completed. Requests on a completion
// port do not end with the thread that issued them, so Add may run on any thread.
#include "platform/dir_watch.h"

#include <windows.h>

#include <map>
#include <mutex>

#include "platform/error.h"
#include "platform/path_policy.h"
#include "platform/windows/handle.h"
#include "platform/windows/stat_info.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide_text.h"

namespace platform {

using windows::LastError;
using windows::PathError;
using windows::UniqueHandle;

namespace {

constexpr DWORD kWatchFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                               FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                               FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION |
                               FILE_NOTIFY_CHANGE_SECURITY;
// The key Close posts; watches are numbered from 1.
constexpr ULONG_PTR kWakeKey = 0;

struct ActionRow {
  DWORD action;
  ChangeAction change;
};
constexpr ActionRow kActions[] = {
    {FILE_ACTION_ADDED, ChangeAction::kAdded},
    {FILE_ACTION_REMOVED, ChangeAction::kRemoved},
    {FILE_ACTION_MODIFIED, ChangeAction::kModified},
    {FILE_ACTION_RENAMED_OLD_NAME, ChangeAction::kRenamedFrom},
    {FILE_ACTION_RENAMED_NEW_NAME, ChangeAction::kRenamedTo},
};

}  // namespace

struct DirectoryChangeWatcher::Impl {
  struct Watch {
    std::string directory;
    UniqueHandle handle;
    // Set when the request in flight is done with the buffer. The directory handle's own state
    // cannot tell: it is signalled by any request on it, and may be before the system has
    // written the last of this one.
    UniqueHandle done;
    OVERLAPPED overlapped{};
    bool pending = false;
    // Records of FILE_NOTIFY_INFORMATION, which are DWORD-aligned.
    alignas(DWORD) char buffer[64 * 1024];
  };

  UniqueHandle port;
  std::mutex mu;
  std::map<ULONG_PTR, std::unique_ptr<Watch>> watches;  // by completion key, guarded by mu
  ULONG_PTR next_key = 1;                               // guarded by mu
  bool closed = false;                                  // guarded by mu
  bool broken = false;                                  // used by Read only

  ~Impl() {
    // Every outstanding request writes into its watch's buffer until it completes: cancelled and
    // waited for before the buffers go. One that completed just before the cancel may still be
    // filling the buffer; the wait covers it too.
    for (auto& [key, watch] : watches) {
      if (!watch->pending) continue;
      ::CancelIoEx(watch->handle.get(), &watch->overlapped);
      DWORD bytes = 0;
      ::GetOverlappedResult(watch->handle.get(), &watch->overlapped, &bytes, TRUE);
    }
  }

  // Issues the watch's next request; false when the directory no longer takes one.
  static bool Issue(Watch& watch) {
    watch.overlapped = OVERLAPPED{};
    watch.overlapped.hEvent = watch.done.get();
    watch.pending = ::ReadDirectoryChangesW(watch.handle.get(), watch.buffer, sizeof watch.buffer, FALSE, kWatchFilter,
                                            nullptr, &watch.overlapped, nullptr) != FALSE;
    return watch.pending;
  }

  void Translate(const Watch& watch, DWORD bytes, std::vector<DirectoryChange>& out) const {
    for (DWORD offset = 0; offset + sizeof(FILE_NOTIFY_INFORMATION) <= bytes;) {
      const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(watch.buffer + offset);
      const std::string name = windows::Narrow(std::wstring_view(record->FileName, record->FileNameLength / sizeof(WCHAR)));
      for (const ActionRow& row : kActions) {
        if (row.action == record->Action) out.push_back({WindowsPolicy().Join({watch.directory, name}), row.change});
      }
      if (record->NextEntryOffset == 0) break;
      offset += record->NextEntryOffset;
    }
  }
};

base::Result<std::unique_ptr<DirectoryChangeWatcher>> DirectoryChangeWatcher::Open() {
  auto impl = std::make_unique<Impl>();
  impl->port = UniqueHandle(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  if (!impl->port) return LastError("watch directories");
  return std::unique_ptr<DirectoryChangeWatcher>(new DirectoryChangeWatcher(std::move(impl)));
}

DirectoryChangeWatcher::DirectoryChangeWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DirectoryChangeWatcher::~DirectoryChangeWatcher() = default;

base::Status DirectoryChangeWatcher::Add(const std::string& directory) {
  ASSIGN_OR_RETURN(std::wstring wide, windows::WidePath("watch directory", directory));
  auto watch = std::make_unique<Impl::Watch>();
  watch->directory = directory;
  // The entry itself, so that a link is seen as one rather than watched through.
  watch->handle = UniqueHandle(::CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                             windows::kShareAll, nullptr, OPEN_EXISTING,
                                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT |
                                                 FILE_FLAG_OVERLAPPED,
                                             nullptr));
  if (!watch->handle) return LastError("watch directory", directory);
  watch->done = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!watch->done) return LastError("watch directory", directory);
  ASSIGN_OR_RETURN(FileInfo info, windows::KindOfHandle(watch->handle.get(), directory));
  if (IsReparsePoint(info)) return PathError("watch directory", directory, kIsLink);
  if (info.type != FileType::kDirectory) return PathError("watch directory", directory, kNotDirectory);
  std::lock_guard lock(impl_->mu);
  const ULONG_PTR key = impl_->next_key++;
  if (::CreateIoCompletionPort(watch->handle.get(), impl_->port.get(), key, 0) == nullptr) {
    return LastError("watch directory", directory);
  }
  if (!Impl::Issue(*watch)) return LastError("watch directory", directory);
  impl_->watches.emplace(key, std::move(watch));
  return base::Ok();
}

base::Result<std::vector<DirectoryChange>> DirectoryChangeWatcher::Read() {
  std::vector<DirectoryChange> changes;
  while (changes.empty()) {
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->closed || impl_->broken) return changes;
    }
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    const BOOL completed = ::GetQueuedCompletionStatus(impl_->port.get(), &bytes, &key, &overlapped, INFINITE);
    const DWORD code = completed ? ERROR_SUCCESS : ::GetLastError();
    if (overlapped == nullptr) {
      if (key == kWakeKey && completed) continue;  // Close: looked at above
      impl_->broken = true;
      return windows::SystemError("read directory changes", code);
    }
    std::lock_guard lock(impl_->mu);
    auto found = impl_->watches.find(key);
    if (found == impl_->watches.end()) continue;
    Impl::Watch& watch = *found->second;
    watch.pending = false;
    if (impl_->closed) return changes;
    if (code == ERROR_SUCCESS && bytes > 0) {
      impl_->Translate(watch, bytes, changes);
      if (Impl::Issue(watch)) continue;
    } else if (code == ERROR_SUCCESS || code == ERROR_NOTIFY_ENUM_DIR) {
      // More changed than the buffer held: they are gone, the watch goes on.
      if (Impl::Issue(watch)) return base::Error(kChangesLost);
    }
    // The directory takes no more requests: it was removed, or its volume went away. Its handle
    // is let go, so that its removal can finish.
    changes.push_back({watch.directory, ChangeAction::kRemoved});
    impl_->watches.erase(found);
  }
  return changes;
}

base::Status DirectoryChangeWatcher::Close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return base::Ok();
    impl_->closed = true;
  }
  if (!::PostQueuedCompletionStatus(impl_->port.get(), 0, kWakeKey, nullptr)) return LastError("close watcher");
  return base::Ok();
}

}  // namespace platform
