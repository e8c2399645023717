// The directory watcher on the platform's change notification: the tree walk that places one
// watch per directory, and the reader thread that turns the platform's changes into the one
// pending signal and the rebuild requests.
#include "localsync/watch_directory.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>

#include "localpublish/protected_path.h"
#include "localsync/errors.h"
#include "platform/dir_watch.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/path_policy.h"

namespace localsync {
namespace {

using platform::ChangeAction;

class FSNotifyDirectoryWatcher final : public DirectoryWatcher {
 public:
  FSNotifyDirectoryWatcher(std::string root, std::unique_ptr<platform::DirectoryChangeWatcher> native)
      : root_(std::move(root)), native_(std::move(native)) {}
  ~FSNotifyDirectoryWatcher() override { base::ConsumeError(Close()); }  // nothing is left to report to

  // Adds a watch on `directory` (the root or below it) and on every directory under it.
  base::Status AddTree(const std::string& directory) {
    const platform::PathPolicy& policy = platform::NativePolicy();
    std::string relative;
    if (directory != root_) {
      // Changes name their entries in the system's own spelling ("\\" between names on Windows).
      if (!directory.starts_with(root_) || directory.size() <= root_.size() || !policy.IsSeparator(directory[root_.size()])) {
        return kErrControlUnavailable;
      }
      relative = directory.substr(root_.size() + 1);
      std::replace_if(relative.begin(), relative.end(), [&](char c) { return policy.IsSeparator(c); }, '/');
    }
    return Walk(directory, relative);
  }

  void Start() {
    reader_ = std::thread([this] { Read(); });
  }

  base::Status Close() override {
    std::call_once(close_once_, [this] {
      close_status_ = native_->Close();
      if (reader_.joinable()) reader_.join();
      // A watcher whose reader never started closes its queues itself.
      errors_.Close();
      events_.Close();
    });
    return close_status_;
  }

  Slot<base::Error>& Errors() override { return errors_; }
  Slot<Signal>& Events() override { return events_; }

 private:
  // The entry itself is checked before anything else, so a link is refused wherever it is,
  // protected or not; a directory gets its watch before its entries are walked.
  base::Status Walk(const std::string& path, const std::string& relative) {
    auto info = platform::Lstat(path);
    if (!info.ok() || platform::IsReparsePoint(*info)) return kErrControlUnavailable;
    if (!platform::IsRealDirectory(*info)) return base::Ok();
    if (relative == "." || relative == ".." || relative.starts_with("../")) return kErrControlUnavailable;
    if (!relative.empty() && localpublish::IsProtectedPath(relative, true)) return base::Ok();
    if (!native_->Add(path).ok()) return kErrControlUnavailable;
    auto entries = platform::ReadDir(path);
    if (!entries.ok()) return kErrControlUnavailable;
    for (const platform::DirEntry& entry : *entries) {
      RETURN_IF_ERROR(Walk(platform::NativePolicy().Join({path, entry.name}),
                           relative.empty() ? entry.name : relative + "/" + entry.name));
    }
    return base::Ok();
  }

  // A created entry that is a directory gets its watches; one already gone is no matter.
  base::Status AddCreatedDirectory(const std::string& path) {
    auto info = platform::Lstat(path);
    if (!info.ok() && info.error().Is(platform::kNotExist)) return base::Ok();
    if (!info.ok() || platform::IsReparsePoint(*info)) return kErrWatcherRebuild;
    if (!platform::IsRealDirectory(*info)) return base::Ok();
    return AddTree(path);
  }

  void Read() {
    while (true) {
      auto batch = native_->Read();
      if (!batch.ok()) {
        errors_.Offer(batch.error());
        continue;
      }
      if (batch->empty()) break;
      for (const platform::DirectoryChange& change : *batch) {
        if (change.action == ChangeAction::kAdded || change.action == ChangeAction::kRenamedTo) {
          if (base::Status added = AddCreatedDirectory(change.path); !added.ok()) errors_.Offer(added.error());
        }
        events_.Offer(Signal{});
        if (change.action == ChangeAction::kRemoved || change.action == ChangeAction::kRenamedFrom) {
          errors_.Offer(kErrWatcherRebuild);
        }
      }
    }
    errors_.Close();
    events_.Close();
  }

  const std::string root_;
  const std::unique_ptr<platform::DirectoryChangeWatcher> native_;
  Slot<base::Error> errors_;
  Slot<Signal> events_;
  std::thread reader_;
  std::once_flag close_once_;
  base::Status close_status_ = base::Ok();
};

}  // namespace

base::Result<std::unique_ptr<DirectoryWatcher>> FSNotifyWatcherFactory::New(std::string_view root) const {
  auto native = platform::DirectoryChangeWatcher::Open();
  if (!native.ok()) return kErrControlUnavailable;
  auto watcher = std::make_unique<FSNotifyDirectoryWatcher>(std::string(root), std::move(native).value());
  // On failure the watcher's destruction closes the platform watcher.
  RETURN_IF_ERROR(watcher->AddTree(std::string(root)));
  watcher->Start();
  return std::unique_ptr<DirectoryWatcher>(std::move(watcher));
}

}  // namespace localsync
