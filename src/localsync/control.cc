#include "localsync/control.h"

#include <string>

#include "localpublish/workspace_identity.h"
#include "localsync/errors.h"
#include "localsync/journal.h"
#include "localsync/native_policy.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace localsync {
namespace {

bool RealDirectory(const std::string& path) {
  auto info = platform::Lstat(path);
  return info.ok() && platform::IsRealDirectory(*info);
}

// Creates and removes a uniquely named file in the parent to prove it is writable.
base::Status ProbeWritable(const std::string& parent) {
  auto temp = platform::CreateTemp(parent, std::string(kControlProbePrefix) + "*", 0600);
  if (!temp.ok()) return kErrControlUnavailable;
  bool ok = temp->file.Chmod(0600).ok();
  ok = temp->file.Close().ok() && ok;
  ok = platform::Remove(temp->path).ok() && ok;
  if (!ok) return kErrControlUnavailable;
  return base::Ok();
}

// Each entry of a control directory, by its own (unfollowed) status.
bool ControlEntryAllowed(const std::string& name, const platform::FileInfo& info) {
  if (platform::IsReparsePoint(info)) return false;
  if (name == kJournalFileName) return platform::IsRegular(info);
  if (name == kStagingRootName || name == kOldRootName || name == kBackupName) {
    return platform::IsRealDirectory(info);
  }
  return false;
}

// A regular file in the backup tree must open without following links and give one byte or end.
bool ReadableBackupFile(const std::string& path) {
  auto file = platform::OpenRegularNoFollow(path);
  if (!file.ok()) return false;
  char byte;
  bool ok = file->Read(std::span<char>(&byte, 1)).ok();
  return file->Close().ok() && ok;
}

}  // namespace

bool BackupTreeValid(const std::string& dir) {
  auto entries = platform::ReadDir(dir);
  if (!entries.ok()) return false;
  for (const platform::DirEntry& entry : *entries) {
    std::string path = Policy().Join({dir, entry.name});
    auto info = platform::Lstat(path);
    if (!info.ok() || platform::IsReparsePoint(*info)) return false;
    if (platform::IsRealDirectory(*info)) {
      if (!BackupTreeValid(path)) return false;
    } else if (!platform::IsRegular(*info) || !ReadableBackupFile(path)) {
      return false;
    }
  }
  return true;
}

std::string ControlEntry(const Control& control, std::string_view name) { return Policy().Join({control.path, name}); }

bool ControlConsistent(const Control& c) {
  if (c.root.empty() || c.parent.empty()) return false;
  std::string expected = Policy().Join({c.parent, std::string(kControlPrefix) + c.identity});
  return c.path == expected && c.identity == localpublish::WorkspaceIdentity(c.root);
}

base::Result<Control> ResolveControl(std::string_view root) {
  if (root.empty()) return kErrControlUnavailable;
  std::string absolute(root);
  if (!Policy().IsAbsolute(absolute)) {
    auto cwd = platform::WorkingDirectory();
    if (!cwd.ok()) return kErrControlUnavailable;
    absolute = Policy().Join({*cwd, absolute});
  }
  Control control;
  control.root = Policy().Clean(absolute);
  control.parent = Policy().Dir(control.root);
  if (control.parent == control.root) return kErrControlUnavailable;
  control.identity = localpublish::WorkspaceIdentity(control.root);
  control.path = Policy().Join({control.parent, std::string(kControlPrefix) + control.identity});
  return control;
}

base::Result<Control> PreflightControl(std::string_view root) {
  ASSIGN_OR_RETURN(Control control, ResolveControl(root));
  if (!RealDirectory(control.root) || !RealDirectory(control.parent)) return kErrControlUnavailable;
  // The root is moved into the control directory beside it by a rename, which cannot cross from
  // one volume to another: a root that is a mount point could never be exchanged.
  auto mount_root = platform::IsMountRoot(control.root);
  if (!mount_root.ok() || *mount_root) return kErrControlUnavailable;
  RETURN_IF_ERROR(ValidateExistingBackup(control.root));
  auto existing = platform::Lstat(control.path);
  if (existing.ok()) return kErrRecoveryRequired;
  if (!existing.error().Is(platform::kNotExist)) return kErrControlUnavailable;
  RETURN_IF_ERROR(ProbeWritable(control.parent));
  return control;
}

base::Result<Control> CreateControl(std::string_view root) {
  ASSIGN_OR_RETURN(Control control, PreflightControl(root));
  auto made = platform::Mkdir(control.path, 0700);
  if (!made.ok()) return made.error().Is(platform::kExist) ? kErrRecoveryRequired : kErrControlUnavailable;
  return control;
}

base::Result<Control> ExistingControl(std::string_view root) {
  ASSIGN_OR_RETURN(Control control, ResolveControl(root));
  auto valid = ValidateControl(control);
  if (!valid.ok()) return valid.error().Is(platform::kNotExist) ? base::Error(kErrJournalMissing) : valid.error();
  return control;
}

base::Status ValidateControl(const Control& control) {
  if (!ControlConsistent(control)) return kErrJournalInvalid;
  auto info = platform::Lstat(control.path);
  if (!info.ok()) return info.error();
  if (!platform::IsRealDirectory(*info)) return kErrJournalInvalid;
  auto entries = platform::ReadDir(control.path);
  if (!entries.ok()) return kErrJournalInvalid;
  for (const platform::DirEntry& entry : *entries) {
    auto entry_info = platform::Lstat(ControlEntry(control, entry.name));
    if (!entry_info.ok() || !ControlEntryAllowed(entry.name, *entry_info)) return kErrJournalInvalid;
  }
  return base::Ok();
}

base::Status ValidateExistingBackup(std::string_view root) {
  // `.artifact` itself must not lead out of the folder either.
  auto metadata = platform::Lstat(Policy().Join({root, ".artifact"}));
  if (!metadata.ok()) return metadata.error().Is(platform::kNotExist) ? base::Ok() : base::Status(kErrRecoveryRequired);
  if (!platform::IsRealDirectory(*metadata)) return kErrRecoveryRequired;
  std::string backup = Policy().Join({root, ".artifact", "backup"});
  auto info = platform::Lstat(backup);
  if (!info.ok()) {
    if (info.error().Is(platform::kNotExist)) return base::Ok();
    return kErrRecoveryRequired;
  }
  if (!platform::IsRealDirectory(*info) || !BackupTreeValid(backup)) return kErrRecoveryRequired;
  return base::Ok();
}

}  // namespace localsync
