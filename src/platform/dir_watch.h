// Change notification for directories. One watcher watches any number of directories, each for
// changes of its direct entries only (never recursively: a caller that wants a tree adds each of
// its directories), and never through a link. Changes are read in batches, each change naming
// the entry and what happened to it, as the system reports them; names are not reported in a
// stable order across batches, and bursts may be merged or, past the system's buffer, lost:
// kChangesLost then tells the reader to look at everything again.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform {

inline constexpr base::Sentinel kChangesLost{"directory_changes_lost", "directory changes were lost"};

enum class ChangeAction {
  kAdded,        // an entry was created, or moved in from outside the watched directory
  kRemoved,      // an entry was deleted, or a watched directory itself went away
  kModified,     // contents or attributes changed
  kRenamedFrom,  // an entry was moved away under this name (or a watched directory moved)
  kRenamedTo,    // an entry arrived under this name by a rename
};

struct DirectoryChange {
  std::string path;  // the watched directory joined with the entry's name; the directory itself for its own removal
  ChangeAction action = ChangeAction::kModified;
};

class DirectoryChangeWatcher {
 public:
  static base::Result<std::unique_ptr<DirectoryChangeWatcher>> Open();
  // Destroying the watcher releases it; no Read may still be running.
  ~DirectoryChangeWatcher();
  DirectoryChangeWatcher(const DirectoryChangeWatcher&) = delete;
  DirectoryChangeWatcher& operator=(const DirectoryChangeWatcher&) = delete;

  // Starts watching one directory's entries. A link (even to a directory) gives kIsLink, anything
  // but a directory kNotDirectory. Safe from any thread, also while a Read waits.
  base::Status Add(const std::string& directory);

  // Waits for the next changes. An empty batch means the watcher was closed and no more will
  // come; kChangesLost that changes were dropped (reading may go on); any other error that the
  // watcher broke, after which the next Read gives the empty batch.
  base::Result<std::vector<DirectoryChange>> Read();

  // Ends the stream: a Read waiting now, and every later one, gives the empty batch. Safe to call
  // more than once and from any thread.
  base::Status Close();

  struct Impl;

 private:
  explicit DirectoryChangeWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
