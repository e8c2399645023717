#include "localsync/control_cleanup.h"

#include <string>

#include "localsync/errors.h"
#include "localsync/journal.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace localsync {
namespace {

bool TreeName(std::string_view name) { return name == kStagingRootName || name == kOldRootName || name == kBackupName; }

Control WithPath(Control control, std::string path) {
  control.path = std::move(path);
  return control;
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

base::Status CleanupDetachedControl(const Control& detached) {
  auto info = platform::Lstat(detached.path);
  if (!info.ok()) return info.error().Is(platform::kNotExist) ? base::Ok() : base::Status(kErrRecoveryRequired);
  if (!platform::IsRealDirectory(*info)) return kErrRecoveryRequired;
  RETURN_IF_ERROR(CheckKnownEntries(detached));
  for (std::string_view tree : {kOldRootName, kStagingRootName, kBackupName}) {
    RETURN_IF_ERROR(RemoveControlledTree(detached, tree));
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
  return platform::RemoveAll(path);
}

base::Status CleanupPreparedControl(const Control& control) {
  if (Present(control, kOldRootName)) return kErrRecoveryRequired;
  RETURN_IF_ERROR(RemoveControlledTree(control, kStagingRootName));
  RETURN_IF_ERROR(RemoveControlledTree(control, kBackupName));
  return RemoveJournal(control);
}

base::Status RemoveJournal(const Control& control) {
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

base::Status CleanupCompletedResidue(const Control& control) {
  if (!ControlConsistent(control)) return kErrRecoveryRequired;
  return CleanupDetachedControl(WithPath(control, control.path + std::string(kCompletedSuffix)));
}

base::Status CleanupCompletedControl(const Control& control) {
  RETURN_IF_ERROR(CleanupCompletedResidue(control));
  RETURN_IF_ERROR(ValidateControl(control));
  std::string completed = control.path + std::string(kCompletedSuffix);
  RETURN_IF_ERROR(platform::RenameNoReplace(control.path, completed));
  return CleanupDetachedControl(WithPath(control, completed));
}

}  // namespace localsync
