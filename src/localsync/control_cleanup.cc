#include "localsync/control_cleanup.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/random.h"
#include "encoding/base64.h"
#include "localsync/completed_form.h"
#include "localsync/errors.h"
#include "localsync/folder_exchange.h"
#include "localsync/journal.h"
#include "localsync/metadata_file.h"
#include "platform/directory.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/path_policy.h"

namespace localsync {
namespace {

bool TreeName(std::string_view name) { return name == kStagingRootName || name == kOldRootName || name == kBackupName; }

// A tree moved here from the workspace may hold folders its owner made read-only; their entries
// cannot be unlinked until the owner may write the folder again. Links are never followed.
base::Status RestoreDirectoryWriteAccess(const std::string& dir) {
  ASSIGN_OR_RETURN(platform::FileInfo info, platform::Lstat(dir));
  if (!platform::IsRealDirectory(info)) return base::Ok();
  if ((info.mode & 0700) != 0700) RETURN_IF_ERROR(platform::Chmod(dir, info.mode | 0700));
  ASSIGN_OR_RETURN(auto entries, platform::ReadDir(dir));
  for (const platform::DirEntry& entry : entries) {
    if (entry.type == platform::FileType::kDirectory) {
      RETURN_IF_ERROR(RestoreDirectoryWriteAccess(platform::NativePolicy().Join({dir, entry.name})));
    }
  }
  return base::Ok();
}

// Whether `name` exists in the control directory (a failed query other than absence counts as
// present, so nothing is removed on a guess).
bool Present(const Control& control, std::string_view name) {
  auto info = platform::Lstat(ControlEntry(control, name));
  return info.ok() || !info.error().Is(platform::kNotExist);
}

// Nothing is ever removed from a directory another account made or may change (CheckControlOwner);
// what cannot be examined is left to the checks below.
base::Status RefuseForeign(const std::string& path) {
  base::Status owner = CheckControlOwner(path);
  return owner.ok() || !owner.error().Is(kErrControlUnavailable) ? base::Ok() : owner;
}

// Removes a present tree and then asks the hook; an absent tree is no step.
base::Status RemoveTreeAtStep(const Control& control, std::string_view name, const FaultHook& fault) {
  if (!Present(control, name)) return base::Ok();
  RETURN_IF_ERROR(RemoveControlledTree(control, name));
  return AtStep(fault, "tree_removed");
}

// RestoreDirectoryWriteAccess through a held directory.
base::Status RestoreHeldWriteAccess(const platform::Directory& dir) {
  ASSIGN_OR_RETURN(platform::FileInfo info, dir.Stat());
  if ((info.mode & 0700) != 0700) RETURN_IF_ERROR(dir.Chmod(info.mode | 0700));
  ASSIGN_OR_RETURN(auto entries, dir.Entries());
  for (const platform::DirEntry& entry : entries) {
    if (entry.type != platform::FileType::kDirectory) continue;
    ASSIGN_OR_RETURN(platform::Directory child, dir.OpenChild(entry.name));
    RETURN_IF_ERROR(RestoreHeldWriteAccess(child));
  }
  return base::Ok();
}

// Removes what a completed form holds through `held`, the directory as it was judged (or renamed),
// so that a name another account renamed meanwhile leads nowhere else: only the journal, a journal
// write's leftovers and the trees, each of its kind; anything else stops it with
// kErrRecoveryRequired. The emptied directory then goes by its path, where nothing but an empty
// directory gives way.
base::Status RemoveHeldForm(platform::Directory held, const std::string& path, const FaultHook& fault) {
  auto entries = held.Entries();
  if (!entries.ok()) return kErrRecoveryRequired;
  for (const platform::DirEntry& entry : *entries) {
    auto info = held.StatChild(entry.name);
    if (!info.ok() || platform::IsReparsePoint(*info)) return kErrRecoveryRequired;
    const bool file = entry.name == kJournalFileName || IsMetadataTemporary(entry.name, kJournalFileName);
    if (!(file ? platform::IsRegular(*info) : TreeName(entry.name) && platform::IsRealDirectory(*info))) {
      return kErrRecoveryRequired;
    }
  }
  for (const platform::DirEntry& entry : *entries) {
    if (IsMetadataTemporary(entry.name, kJournalFileName)) RETURN_IF_ERROR(held.RemoveChild(entry.name));
  }
  for (std::string_view tree : {kOldRootName, kStagingRootName, kBackupName}) {
    auto child = held.OpenChild(tree);
    if (!child.ok()) {
      if (child.error().Is(platform::kNotExist)) continue;
      return kErrRecoveryRequired;
    }
    RETURN_IF_ERROR(RestoreHeldWriteAccess(*child));
    *child = platform::Directory();
    RETURN_IF_ERROR(held.RemoveChildTree(tree));
    RETURN_IF_ERROR(AtStep(fault, "tree_removed"));
  }
  if (held.StatChild(kJournalFileName).ok()) RETURN_IF_ERROR(held.RemoveChild(kJournalFileName));
  held = platform::Directory();
  return platform::RemoveDir(path);
}

}  // namespace

base::Status RemoveControlledTree(const Control& control, std::string_view name) {
  if (!TreeName(name)) return kErrRecoveryRequired;
  std::string path = ControlEntry(control, name);
  auto info = platform::Lstat(path);
  if (!info.ok()) return info.error().Is(platform::kNotExist) ? base::Ok() : base::Status(kErrRecoveryRequired);
  if (!platform::IsRealDirectory(*info)) return kErrRecoveryRequired;
  // What the program stages and backs up is its own all the way down: anything of another
  // account's in it came from elsewhere, and is theirs, not removed. (`old-root` is the person's
  // folder as it stood, whatever it held.)
  if (name != kOldRootName) RETURN_IF_ERROR(CheckTreeOwner(path));
  RETURN_IF_ERROR(RestoreDirectoryWriteAccess(path));
  return platform::RemoveAll(path);
}

base::Status CleanupPreparedControl(const Control& control, const FaultHook& fault) {
  RETURN_IF_ERROR(RefuseForeign(control.path));
  // A placeholder made for a move of the root that never happened holds nothing of the person's.
  RETURN_IF_ERROR(RemovePlaceholder(ControlEntry(control, kOldRootName)));
  if (Present(control, kOldRootName)) return kErrRecoveryRequired;
  RETURN_IF_ERROR(RemoveTreeAtStep(control, kStagingRootName, fault));
  RETURN_IF_ERROR(RemoveTreeAtStep(control, kBackupName, fault));
  return RemoveJournal(control);
}

base::Status RemoveJournal(const Control& control) {
  RETURN_IF_ERROR(RefuseForeign(control.path));
  std::string journal = ControlEntry(control, kJournalFileName);
  auto info = platform::Lstat(journal);
  bool present = info.ok();
  if (!present && !info.error().Is(platform::kNotExist)) return info.error();
  if (present && !platform::IsRegular(*info)) return kErrRecoveryRequired;
  ASSIGN_OR_RETURN(auto entries, platform::ReadDir(control.path));
  for (const platform::DirEntry& entry : entries) {
    if (entry.name != kJournalFileName) return kErrRecoveryRequired;
  }
  if (present) RETURN_IF_ERROR(platform::Remove(journal));
  return platform::RemoveDir(control.path);
}

base::Status CleanupCompletedResidue(const Control& control, const FaultHook& fault) {
  if (!ControlConsistent(control)) return kErrRecoveryRequired;
  std::optional<base::Error> displaced;
  for (CompletedForm& form : CompletedFormsOf(control)) {
    if (!IsResidue(form.content)) {
      if (!displaced) displaced = DisplacedControl(form);
      continue;
    }
    RETURN_IF_ERROR(RemoveHeldForm(std::move(form.held), form.path, fault));
  }
  if (displaced) return *displaced;
  return base::Ok();
}

base::Status CleanupCompletedResidueLocked(const LockManager& locks, std::string_view origin,
                                           std::string_view workspace_id, const Control& control) {
  ASSIGN_OR_RETURN(std::unique_ptr<WorkspaceLock> lock, locks.Acquire(origin, workspace_id));
  return CleanupCompletedResidue(control);
}

base::Status CleanupCompletedControl(const Control& control, const FaultHook& fault) {
  // No step needs the name of an earlier completed form: one that is not residue, or cannot be
  // removed now, is named by the next operation and holds up none that has finished.
  base::ConsumeError(CleanupCompletedResidue(control, fault));
  // Held while it is judged, so that what is removed below is known for the directory judged here.
  platform::FileInfo judged;
  {
    auto held = platform::Directory::OpenLastNoFollow(control.path);
    if (!held.ok()) return held.error().Is(platform::kNotExist) ? base::Status(kErrJournalMissing) : kErrJournalInvalid;
    RETURN_IF_ERROR(ValidateControl(control));
    ASSIGN_OR_RETURN(judged, held->Stat());
  }
  ASSIGN_OR_RETURN(encoding::Bytes random, crypto::RandomBytes(6));
  const std::string completed = control.path + std::string(kCompletedSuffix) + "-" +
                                encoding::Base64Encode(random, encoding::Base64Variant::kURLSafeUnpadded);
  RETURN_IF_ERROR(platform::RenameNoReplace(control.path, completed));
  // From here on nothing is pending: a removal that fails leaves a residue that the next
  // operation clears, and is no failure of the operation that finished. The completed form is
  // opened again by its new name (a handle may keep the name it was opened by) and emptied only
  // when it is the directory judged.
  auto renamed = platform::Directory::OpenLastNoFollow(completed);
  auto identity = renamed.ok() ? renamed->Stat() : base::Result<platform::FileInfo>(renamed.error());
  if (identity.ok() && platform::SameFile(*identity, judged) && AtStep(fault, "control_completed").ok()) {
    base::ConsumeError(RemoveHeldForm(std::move(renamed).value(), completed, fault));
  }
  return base::Ok();
}

}  // namespace localsync
