// The task binding store of one app directory. It remembers which root a person confirmed for a
// task, so that a host can later be launched on that task there without asking again; it
// serialises host launches per root; and it writes the task context files launched hosts read.
//
// Files in the data directory: bindings.json (the document, replaced whole), bindings.lock (its
// first byte is locked while bindings.json changes), root-locks/<sha256 of root identity>.lock
// (one launcher per root) and context/<team id>/<contextFileName>. Lock files are never
// removed; only the byte-range locks on them come and go.
//
// A Store holds no mutable state and may be used from any number of threads; every call reads the
// file system afresh. Readers take no lock: the document is only ever replaced whole.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "platform/file_lock.h"
#include "platform/path_policy.h"
#include "taskbinding/binding.h"
#include "taskbinding/document.h"

namespace taskbinding {

inline constexpr std::size_t kMaxContextBytes = 256 * 1024;

// The held writer lock of one root; released by Close or destruction. Close may be called from
// any thread and more than once, also on a default-constructed (absent) lock.
class RootWriterLock {
 public:
  RootWriterLock() = default;
  RootWriterLock(std::string root, platform::FileLock lock);

  // The normalized root the lock guards.
  const std::string& root() const { return root_; }
  base::Status Close();

 private:
  struct Held {
    std::mutex mu;
    platform::FileLock lock;
  };
  std::string root_;
  std::unique_ptr<Held> held_;
};

class Store {
 public:
  // An absent store: every method fails with kErrInvalidArgument.
  Store() = default;

  const std::string& data_directory() const { return data_directory_; }

  // The binding of `key`: kErrBindingNotFound, kErrBindingInvalidated, kErrStateInvalid.
  base::Result<Binding> Resolve(const base::Context& ctx, const Key& key) const;
  // Every binding, in file order (an absent directory or file is an empty list).
  base::Result<std::vector<Binding>> List(const base::Context& ctx) const;
  // Records the first binding of `key` to the normalized `root`, under bindings.lock. A key that
  // is already bound, even by an invalidated record, gives kErrBindingExists and changes nothing.
  base::Result<Binding> ConfirmInitial(const base::Context& ctx, const Key& key, std::string_view root) const;
  // Takes the writer lock of a root without waiting: kErrRootBusy while anyone holds it (this
  // process included). Spellings of one root identity share the lock.
  base::Result<RootWriterLock> AcquireRootWriter(const base::Context& ctx, std::string_view root) const;
  // Replaces the context file of the key's task with `json` exactly (one JSON object, at most
  // kMaxContextBytes) and answers its full path.
  base::Result<std::string> WriteContext(const base::Context& ctx, const Key& key, std::string_view json) const;

 private:
  friend base::Result<Store> NewStore(std::string_view data_directory, const base::Clock& clock);
  Store(std::string data_directory, const base::Clock& clock) : data_directory_(std::move(data_directory)), clock_(&clock) {}

  base::Result<BindingDocument> readDocument() const;
  base::Status writeDocument(BindingDocument document) const;
  base::Result<platform::FileLock> acquireBindingsLock(const base::Context& ctx) const;
  std::string Path(std::string_view name) const;

  std::string data_directory_;
  const base::Clock* clock_ = nullptr;  // source of bound_at and of the pauses waiting for bindings.lock
};

// The name of a task's context file: the task public id and ".json" where the file system keeps
// letter case. Where it folds case, two ids that differ only in case ("t_…a", "t_…A") would share
// one file, so there the name is the 24 hex digits of the id's twelve bytes and ".json". An id that
// does not decode is kErrInvalidArgument.
base::Result<std::string> contextFileName(std::string_view task_public_id,
                                          const platform::PathPolicy& policy = platform::NativePolicy());

// A store on `data_directory`, which must be absolute and clean (kErrInvalidArgument). Touches no
// file. `clock` must outlive the store.
base::Result<Store> NewStore(std::string_view data_directory, const base::Clock& clock = base::SystemClock());

}  // namespace taskbinding
