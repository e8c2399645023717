#include "localsync/control.h"

#include <string>
#include <utility>
#include <vector>

#include "localpublish/workspace_identity.h"
#include "localsync/errors.h"
#include "localsync/journal.h"
#include "localsync/native_policy.h"
#include "platform/directory.h"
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

// A control directory, or its completed form, held open once it proved the user's own, with the
// status of each entry as seen through it.
struct HeldControl {
  platform::Directory dir;
  std::vector<std::pair<std::string, platform::FileInfo>> entries;
};

// Errors: the platform's kNotExist when nothing is there, kIsLink or kNotDirectory for a link or
// anything else of the user's, ForeignEntry for anything of somebody else's, kErrJournalInvalid when the
// entries cannot be read, else the platform's error.
base::Result<HeldControl> HoldOwnControl(const std::string& path) {
  auto dir = platform::Directory::OpenLastNoFollow(path);
  if (!dir.ok()) {
    // Not a directory that opens: whoever made it is named all the same.
    auto info = platform::Lstat(path);
    if (info.ok()) {
      const std::string cause = platform::IsRealDirectory(*info) || platform::IsRegular(*info)
                                    ? platform::NotUsersOwn(*info)
                                    : NotOwnedByUser(*info);
      if (!cause.empty()) return ForeignEntry(path, cause);
    }
    return dir.error();
  }
  ASSIGN_OR_RETURN(platform::FileInfo info, dir->Stat());
  if (std::string cause = platform::NotUsersOwn(info); !cause.empty()) return ForeignEntry(path, cause);
  HeldControl held{std::move(dir).value(), {}};
  auto entries = held.dir.Entries();
  if (!entries.ok()) return kErrJournalInvalid;
  for (const platform::DirEntry& entry : *entries) {
    auto entry_info = held.dir.StatChild(entry.name);
    if (!entry_info.ok()) return kErrJournalInvalid;
    const std::string cause =
        entry.name == kOldRootName ? std::string() : platform::NotUsersOwn(*entry_info);
    if (!cause.empty()) return ForeignEntry(Policy().Join({path, entry.name}), cause);
    held.entries.emplace_back(entry.name, *entry_info);
  }
  return held;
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

base::Error ForeignEntry(const std::string& path, std::string_view cause) {
  return base::Error::Tagged(kErrControlUnavailable,
                             std::string(kErrControlUnavailable.text) + ": " + path + " " + std::string(cause));
}

std::string NotOwnedByUser(platform::FileInfo info) {
  // The group and other write bits stand for everybody else's say on the entry (its access list on
  // Windows); left out, only the owner is judged.
  info.mode &= ~platform::Mode{022};
  return platform::NotUsersOwn(info);
}

base::Status CheckControlOwner(const std::string& path) {
  auto held = HoldOwnControl(path);
  if (held.ok() || held.error().Is(kErrControlUnavailable)) return held.ok() ? base::Ok() : held.error();
  if (held.error().Is(platform::kNotExist) || held.error().Is(platform::kIsLink) ||
      held.error().Is(platform::kNotDirectory)) {
    return base::Ok();
  }
  return held.error();
}

base::Status CheckControlNames(const Control& control) {
  for (const std::string& path : {control.path, control.path + std::string(kCompletedSuffix)}) {
    base::Status owner = CheckControlOwner(path);
    if (!owner.ok() && owner.error().Is(kErrControlUnavailable)) return owner;
  }
  return base::Ok();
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
  // A name another account took first holds no operation of this user's to recover, and an
  // operation could not end by clearing another account's completed form.
  RETURN_IF_ERROR(CheckControlNames(control));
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
  auto held = HoldOwnControl(control.path);
  if (!held.ok()) {
    const base::Error& error = held.error();
    if (error.Is(platform::kIsLink) || error.Is(platform::kNotDirectory)) return kErrJournalInvalid;
    return error;
  }
  for (const auto& [name, info] : held->entries) {
    if (!ControlEntryAllowed(name, info)) return kErrJournalInvalid;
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
