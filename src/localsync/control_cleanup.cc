#include "localsync/control_cleanup.h"

#include <memory>
#include <string>
#include <vector>

#include "crypto/random.h"
#include "encoding/base64.h"
#include "localsync/errors.h"
#include "localsync/folder_exchange.h"
#include "localsync/journal.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/path_policy.h"

namespace localsync {
namespace {

bool TreeName(std::string_view name) { return name == kStagingRootName || name == kOldRootName || name == kBackupName; }

Control WithPath(Control control, std::string path) {
  control.path = std::move(path);
  return control;
}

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

// The entries of a control directory (or its completed form) must be the known ones, of their
// kinds, and none a link.
base::Status CheckKnownEntries(const Control& control) {
  auto entries = platform::ReadDir(control.path);
  if (!entries.ok()) return kErrRecoveryRequired;
  for (const platform::DirEntry& entry : *entries) {
    auto info = platform::Lstat(ControlEntry(control, entry.name));
    if (!info.ok() || platform::IsReparsePoint(*info)) return kErrRecoveryRequired;
    bool ok = entry.name == kJournalFileName ? platform::IsRegular(*info)
                                             : TreeName(entry.name) && platform::IsRealDirectory(*info);
    if (!ok) return kErrRecoveryRequired;
  }
  return base::Ok();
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

base::Status CleanupDetachedControl(const Control& detached, const FaultHook& fault) {
  RETURN_IF_ERROR(RefuseForeign(detached.path));
  auto info = platform::Lstat(detached.path);
  if (!info.ok()) return info.error().Is(platform::kNotExist) ? base::Ok() : base::Status(kErrRecoveryRequired);
  if (!platform::IsRealDirectory(*info)) return kErrRecoveryRequired;
  RETURN_IF_ERROR(CheckKnownEntries(detached));
  for (std::string_view tree : {kOldRootName, kStagingRootName, kBackupName}) {
    RETURN_IF_ERROR(RemoveTreeAtStep(detached, tree, fault));
  }
  return RemoveJournal(detached);
}

}  // namespace

base::Status RemoveControlledTree(const Control& control, std::string_view name) {
  if (!TreeName(name)) return kErrRecoveryRequired;
  std::string path = ControlEntry(control, name);
  auto info = platform::Lstat(path);
  if (!info.ok()) return info.error().Is(platform::kNotExist) ? base::Ok() : base::Status(kErrRecoveryRequired);
  if (!platform::IsRealDirectory(*info)) return kErrRecoveryRequired;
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

bool CompletedFormOf(const Control& control, std::string_view name) {
  const std::string form = platform::NativePolicy().Base(control.path) + std::string(kCompletedSuffix);
  return name == form || (name.starts_with(form) && name.size() > form.size() + 1 && name[form.size()] == '-');
}

base::Status CleanupCompletedResidue(const Control& control, const FaultHook& fault) {
  if (!ControlConsistent(control)) return kErrRecoveryRequired;
  std::vector<std::string> forms;
  if (auto entries = platform::ReadDir(control.parent); entries.ok()) {
    for (const platform::DirEntry& entry : *entries) {
      if (CompletedFormOf(control, entry.name)) forms.push_back(entry.name);
    }
  } else {
    // A parent that may be searched but not listed still shows the earlier versions' one name.
    forms.push_back(platform::NativePolicy().Base(control.path) + std::string(kCompletedSuffix));
  }
  for (const std::string& name : forms) {
    const std::string path = platform::NativePolicy().Join({control.parent, name});
    // Another account's entry of such a name is nothing of the user's to clear.
    if (!RefuseForeign(path).ok()) continue;
    RETURN_IF_ERROR(CleanupDetachedControl(WithPath(control, path), fault));
  }
  return base::Ok();
}

base::Status CleanupCompletedResidueLocked(const LockManager& locks, std::string_view origin,
                                           std::string_view workspace_id, const Control& control) {
  ASSIGN_OR_RETURN(std::unique_ptr<WorkspaceLock> lock, locks.Acquire(origin, workspace_id));
  return CleanupCompletedResidue(control);
}

base::Status CleanupCompletedControl(const Control& control, const FaultHook& fault) {
  RETURN_IF_ERROR(CleanupCompletedResidue(control, fault));
  RETURN_IF_ERROR(ValidateControl(control));
  ASSIGN_OR_RETURN(encoding::Bytes random, crypto::RandomBytes(6));
  const std::string completed = control.path + std::string(kCompletedSuffix) + "-" +
                                encoding::Base64Encode(random, encoding::Base64Variant::kURLSafeUnpadded);
  RETURN_IF_ERROR(platform::RenameNoReplace(control.path, completed));
  // From here on nothing is pending: a removal that fails leaves a residue that the next
  // operation clears, and is no failure of the operation that finished.
  if (AtStep(fault, "control_completed").ok()) base::ConsumeError(CleanupDetachedControl(WithPath(control, completed), fault));
  return base::Ok();
}

}  // namespace localsync
