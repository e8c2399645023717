// Giving up an operation whose journal cannot be read: the folder is put back where it was, and
// what the control directory held is kept in a backup in the folder.
#include "localsync/unreadable_journal.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "encoding/base64.h"
#include "localpublish/scanner.h"
#include "localsync/control_cleanup.h"
#include "localsync/folder_exchange.h"
#include "localsync/journal.h"
#include "localsync/journal_lock.h"
#include "localsync/kept_folder.h"
#include "localsync/metadata_file.h"
#include "localsync/native_policy.h"
#include "localsync/pull_engine.h"
#include "localsync/state.h"
#include "localsync/staging_tree.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace localsync {
namespace {

constexpr std::string_view kTrees[] = {kOldRootName, kBackupName, kStagingRootName};

bool IsControlTree(std::string_view name) {
  for (std::string_view tree : kTrees) {
    if (name == tree) return true;
  }
  return false;
}

// The protected entries of a tree, as a preserve plan names them: in `staging-root`, what the
// exchange carried across from the old tree (the download itself holds none).
std::optional<std::vector<std::string>> CarriedEntries(const std::string& tree) {
  auto scan = localpublish::Scanner().ScanDigests(tree);
  if (!scan.ok()) return std::nullopt;
  auto plan = PreservePlan(tree, scan->ignored);
  if (!plan.ok()) return std::nullopt;
  return std::move(plan).value();
}

// The previous tree back in the root's place, with every entry the exchange had carried into the
// staged tree that can go back. A stop half-way leaves a state this finds again.
base::Status PutOldRootBack(const Control& control, const FaultHook& fault) {
  const std::string old_root = ControlEntry(control, kOldRootName);
  const std::string staging = ControlEntry(control, kStagingRootName);
  ASSIGN_OR_RETURN(bool staged, PathExists(staging));
  auto carried = staged ? CarriedEntries(staging) : std::nullopt;
  if (carried) {
    for (auto it = carried->rbegin(); it != carried->rend(); ++it) {
      // One that cannot go back (its place in the old tree is taken) stays, and with it the
      // staged tree, which is then kept as a whole.
      base::ConsumeError(RestorePreservedPath(old_root, staging, *it, fault));
    }
  }
  RETURN_IF_ERROR(MoveInto(old_root, control.root));
  return AtStep(fault, "old_root_restored");
}

// Only the journal, its write's leftovers and the trees, each of its own kind.
bool OnlyOwnEntries(const Control& control, bool& journal, bool& trees) {
  auto entries = platform::ReadDir(control.path);
  if (!entries.ok()) return false;
  journal = trees = false;
  for (const platform::DirEntry& entry : *entries) {
    if (IsMetadataTemporary(entry.name, kJournalFileName)) continue;
    auto info = platform::Lstat(ControlEntry(control, entry.name));
    if (!info.ok()) return false;
    if (entry.name == kJournalFileName && platform::IsRegular(*info)) {
      journal = true;
    } else if (IsControlTree(entry.name) && platform::IsRealDirectory(*info)) {
      trees = true;
    } else {
      return false;
    }
  }
  return true;
}

// Moves the root's state files and their writes' leftovers into `destination`, so that the folder
// is one without state; anything else in `.artifact` stays where it is.
base::Status KeepUnfinishedState(const std::string& root, const std::string& destination) {
  const std::string metadata = Policy().Join({root, kMetadataDirName});
  ASSIGN_OR_RETURN(auto entries, platform::ReadDir(metadata));
  for (const platform::DirEntry& entry : entries) {
    bool state_file = false;
    for (std::string_view name : {kStateFileName, kBaselineFileName}) {
      state_file = state_file || entry.name == name || IsMetadataTemporary(entry.name, name);
    }
    if (!state_file || entry.type != platform::FileType::kRegular) continue;
    RETURN_IF_ERROR(
        platform::RenameNoReplace(Policy().Join({metadata, entry.name}), Policy().Join({destination, entry.name})));
  }
  return base::Ok();
}

}  // namespace

bool JournalUnreadable(const Control& control) {
  if (!ControlConsistent(control) || !CheckControlOwner(control.path).ok()) return false;
  bool journal = false;
  bool trees = false;
  if (!OnlyOwnEntries(control, journal, trees)) return false;
  if (!journal) return trees;
  auto bytes = ReadMetadataFile(ControlEntry(control, kJournalFileName), kMaxJournalBytes);
  if (!bytes.ok()) return true;
  auto decoded = DecodeJournal(*bytes);
  return !decoded.ok() || !ValidJournal(*decoded);
}

std::string BackupName(std::chrono::system_clock::time_point at, const encoding::Bytes& random) {
  const std::string suffix = encoding::Base64Encode(random, encoding::Base64Variant::kURLSafeUnpadded);
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(at);
  const auto days = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day ymd(days);
  const std::chrono::hh_mm_ss<std::chrono::nanoseconds> tod(now - days);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d%02u%02uT%02d%02d%02d.%09lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()), static_cast<long long>(tod.subseconds().count()));
  return std::string(stamp) + "-" + suffix;
}

base::Result<std::string> NewBackupName(const base::Clock& clock, crypto::RandomSource& random) {
  ASSIGN_OR_RETURN(encoding::Bytes bytes, crypto::RandomBytes(random, 6));
  return BackupName(clock.Now(), bytes);
}

std::string BackupDestination(std::string_view name) { return ".artifact/backup/" + std::string(name); }

base::Result<std::vector<std::string>> SetAsideUnreadableJournal(const Control& control, std::string_view name,
                                                                 const FaultHook& fault) {
  if (!ControlConsistent(control)) return kErrRecoveryRequired;
  RETURN_IF_ERROR(CheckControlOwner(control.path));
  RETURN_IF_ERROR(RemoveStaleJournalTemporaries(control));
  if (!JournalUnreadable(control)) return kErrRecoveryRequired;
  // A placeholder that held a name for a stopped move stands for nothing; one in the root's place
  // gives way to the previous tree, or is the folder made again.
  RETURN_IF_ERROR(RemovePlaceholder(ControlEntry(control, kOldRootName)));
  RETURN_IF_ERROR(RemovePlaceholder(ControlEntry(control, kStagingRootName)));
  ASSIGN_OR_RETURN(bool root, TreePresent(control.root));
  ASSIGN_OR_RETURN(bool old_root, PathExists(ControlEntry(control, kOldRootName)));
  // The backup is the program's own copy, all the way down: anything of another account's in it
  // came from elsewhere and is not moved into the folder. (The previous tree, and what the
  // exchange carried from it, are the person's folder as it stood, whatever it held.)
  ASSIGN_OR_RETURN(bool backed_up, PathExists(ControlEntry(control, kBackupName)));
  if (backed_up) RETURN_IF_ERROR(CheckTreeOwner(ControlEntry(control, kBackupName)));
  // So is a staged tree before an exchange carried anything of the folder into it.
  ASSIGN_OR_RETURN(bool staged_alone, PathExists(ControlEntry(control, kStagingRootName)));
  if (staged_alone && !old_root) RETURN_IF_ERROR(CheckTreeOwner(ControlEntry(control, kStagingRootName)));
  // Something made in the root's place while the previous tree was away that is no folder (a
  // file, a link) cannot take the backups; it goes aside whole beside the root, and the previous
  // tree comes back.
  auto root_info = platform::Lstat(control.root);
  // Nor is what another account made there, as a parent open to it allows: it neither takes the
  // previous tree's backups nor goes aside as the person's.
  if (root && old_root && root_info.ok()) {
    if (std::string cause = NotOwnedByUser(*root_info); !cause.empty()) return ForeignEntry(control.root, cause);
  }
  const bool aside = root && old_root && !(root_info.ok() && platform::IsRealDirectory(*root_info));
  // What is kept goes into the backups of the tree that will be the root, never through a link
  // out of the folder; nothing moves before they prove to be the folder's own.
  if (root || old_root) {
    RETURN_IF_ERROR(ValidateExistingBackup(root && !aside ? control.root : ControlEntry(control, kOldRootName)));
  }
  std::string kept_aside;
  if (aside) {
    kept_aside = KeptAsidePath(control, name);
    RETURN_IF_ERROR(platform::RenameNoReplace(control.root, kept_aside));
    root = false;
  }
  if (!root && old_root) {
    RETURN_IF_ERROR(PutOldRootBack(control, fault));
  } else if (!root && IsPlaceholder(control.root)) {
    RETURN_IF_ERROR(platform::Chmod(control.root, platform::DefaultCreationMode(platform::FileType::kDirectory)));
  } else if (!root) {
    RETURN_IF_ERROR(platform::Mkdir(control.root, platform::DefaultCreationMode(platform::FileType::kDirectory)));
  }
  // What is left of the download once the carried entries went back is the service's own.
  const std::string staging = ControlEntry(control, kStagingRootName);
  ASSIGN_OR_RETURN(bool staged, PathExists(staging));
  if (staged) {
    auto carried = CarriedEntries(staging);
    if (carried && carried->empty()) RETURN_IF_ERROR(RemoveControlledTree(control, kStagingRootName));
  }

  const std::string backups = Policy().Join({control.root, kMetadataDirName, kBackupName});
  const std::string destination = Policy().Join({backups, name});
  std::vector<std::string_view> kept;
  for (std::string_view tree : kTrees) {
    ASSIGN_OR_RETURN(bool there, PathExists(ControlEntry(control, tree)));
    if (!there) continue;
    if (!BackupTreeValid(ControlEntry(control, tree))) return kErrRecoveryRequired;
    kept.push_back(tree);
  }
  RETURN_IF_ERROR(platform::MkdirAll(backups, 0700));
  RETURN_IF_ERROR(platform::Mkdir(destination, 0700));
  for (std::string_view tree : kept) {
    RETURN_IF_ERROR(platform::RenameNoReplace(ControlEntry(control, tree), Policy().Join({destination, tree})));
    RETURN_IF_ERROR(AtStep(fault, "tree_kept"));
  }
  // A state write the operation never finished leaves files that no longer describe the folder.
  if (auto local = LoadBaseline(control.root); !local.ok() && !local.error().Is(kErrStateMissing)) {
    RETURN_IF_ERROR(KeepUnfinishedState(control.root, destination));
  }
  const std::string journal = ControlEntry(control, kJournalFileName);
  ASSIGN_OR_RETURN(bool journaled, PathExists(journal));
  if (journaled) {
    const std::string kept_journal = Policy().Join({destination, kJournalFileName});
    RETURN_IF_ERROR(platform::RenameNoReplace(journal, kept_journal));
    RETURN_IF_ERROR(platform::Chmod(kept_journal, 0600));
  }
  RETURN_IF_ERROR(platform::RemoveDir(control.path));
  std::vector<std::string> places;
  if (!kept_aside.empty()) places.push_back("../" + Policy().Base(kept_aside));
  places.push_back(BackupDestination(name));
  return places;
}

base::Result<std::vector<std::string>> LockAndSetAsideUnreadableJournal(const Control& control,
                                                                        std::string_view origin,
                                                                        const LockManager& locks,
                                                                        const base::Clock& clock,
                                                                        crypto::RandomSource& random,
                                                                        const FaultHook& fault) {
  ASSIGN_OR_RETURN(std::unique_ptr<WorkspaceLock> lock,
                   LockNamedWorkspace(locks, origin, FolderLockID(control, origin)));
  // Another call may have finished its operation, or written its journal, while this one waited.
  ASSIGN_OR_RETURN(bool present, PathExists(control.path));
  if (!present || !JournalUnreadable(control)) return std::vector<std::string>();
  ASSIGN_OR_RETURN(std::string name, NewBackupName(clock, random));
  return SetAsideUnreadableJournal(control, name, fault);
}

}  // namespace localsync
