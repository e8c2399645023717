#include "localsync/control.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "localpublish/workspace_identity.h"
#include "localsync/completed_form.h"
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
    // The person's folder keeps the permissions they gave it; whose it is counts all the same.
    const std::string cause =
        entry.name == kOldRootName ? NotOwnedByUser(*entry_info) : platform::NotUsersOwn(*entry_info);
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
  auto detail = std::make_shared<ForeignEntryDetail>();
  detail->path = path;
  detail->phrase = std::string(cause);
  return base::Error::Annotate(
      base::Error::Tagged(kErrControlUnavailable,
                          std::string(kErrControlUnavailable.text) + ": " + path + " " + std::string(cause)),
      std::move(detail));
}

std::string RefusalCause(const base::Error& error, const Control& control) {
  if (std::string displaced = DisplacedCause(error, control); !displaced.empty()) return displaced;
  const ForeignEntryDetail* refused = error.As<ForeignEntryDetail>();
  if (refused == nullptr || !error.Is(kErrControlUnavailable)) return std::string();
  const std::string& path = refused->path;
  const bool owned_elsewhere = refused->phrase.starts_with("is owned by");
  auto inside = [&path](const std::string& dir) {
    return path.size() > dir.size() && path.starts_with(dir) && Policy().IsSeparator(path[dir.size()]);
  };
  auto relative = [&path](const std::string& dir) {
    std::string rest = path.substr(dir.size() + 1);
    for (char& c : rest) {
      if (Policy().IsSeparator(c)) c = '/';
    }
    return rest;
  };
  // The control directory and its completed forms are named beside the folder, as kept folders
  // are; nothing here is a path outside what the folder's own name tells.
  if (path == control.root) {
    return "the folder " + refused->phrase + ": it is another user's folder, which is not pulled into, restored, " +
           "published or watched as yours, so that it does not become yours with their permissions nor their " +
           "changes your revisions";
  }
  if (inside(control.root)) {
    return relative(control.root) + " " + refused->phrase +
           (owned_elsewhere ? ": the folder is bound by another user of this computer, whose state is theirs to change"
                            : ": others may change the folder's state, so it is not used");
  }
  const std::string beside = "../" + (inside(control.parent) ? relative(control.parent) : Policy().Base(path));
  if (inside(control.path)) {
    return beside + " " + refused->phrase + ": what this folder's pending operation holds is not all yours, " +
           "so none of it is used or moved";
  }
  if (!owned_elsewhere) {
    return beside + " " + refused->phrase + ": others may change this folder's pending-operation directory, " +
           "so nothing in it is used";
  }
  return beside + " " + refused->phrase + ": another user of this computer has an unfinished operation on this " +
         "folder, or made the name its operations need; it is theirs to end (their next `artifact pull` of this " +
         "folder ends an unfinished one)";
}

base::Status CheckTreeOwner(const std::string& dir) {
  auto entries = platform::ReadDir(dir);
  if (!entries.ok()) return entries.error();
  for (const platform::DirEntry& entry : *entries) {
    const std::string path = Policy().Join({dir, entry.name});
    ASSIGN_OR_RETURN(platform::FileInfo info, platform::Lstat(path));
    if (std::string cause = NotOwnedByUser(info); !cause.empty()) return ForeignEntry(path, cause);
    if (platform::IsRealDirectory(info)) RETURN_IF_ERROR(CheckTreeOwner(path));
  }
  return base::Ok();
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
  base::Status owner = CheckControlOwner(control.path);
  if (!owner.ok() && owner.error().Is(kErrControlUnavailable)) return owner;
  // What the program backed up there, and what it staged before an exchange carried anything of
  // the folder into the staged tree, is its own all the way down: anything of another account's in
  // it came from elsewhere, and every answer names it as the operation that meets it would.
  auto present = [&control](std::string_view name) {
    auto info = platform::Lstat(ControlEntry(control, name));
    return info.ok() && platform::IsRealDirectory(*info);
  };
  if (owner.ok()) {
    for (std::string_view tree : {kBackupName, kStagingRootName}) {
      if (!present(tree) || (tree == kStagingRootName && present(kOldRootName))) continue;
      base::Status own = CheckTreeOwner(ControlEntry(control, tree));
      if (!own.ok() && own.error().As<ForeignEntryDetail>() != nullptr) return own;
    }
  }
  // Whose the folder's state is, whatever permissions a shared folder gives it.
  const std::string state = Policy().Join({control.root, ".artifact"});
  if (auto info = platform::Lstat(state); info.ok()) {
    if (std::string cause = NotOwnedByUser(*info); !cause.empty()) return ForeignEntry(state, cause);
  }
  return base::Ok();
}

base::Status CheckFolderOwner(const Control& control) {
  auto info = platform::Lstat(control.root);
  if (!info.ok()) return info.error().Is(platform::kNotExist) ? base::Ok() : base::Status(kErrControlUnavailable);
  if (std::string cause = NotOwnedByUser(*info); !cause.empty()) return ForeignEntry(control.root, cause);
  return base::Ok();
}

base::Status CheckOwnFolder(const Control& control) {
  RETURN_IF_ERROR(CheckControlNames(control));
  base::Status folder = CheckFolderOwner(control);
  return folder.ok() || !folder.error().Is(kErrControlUnavailable) || folder.error().As<ForeignEntryDetail>() == nullptr
             ? base::Ok()
             : folder;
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
  // A name another account took first holds no operation of this user's to recover, and a folder
  // another account owns or bound is that account's to work in.
  RETURN_IF_ERROR(CheckOwnFolder(control));
  auto existing = platform::Lstat(control.path);
  if (existing.ok()) return kErrRecoveryRequired;
  if (!existing.error().Is(platform::kNotExist)) return kErrControlUnavailable;
  // Nor may one start while the control directory of one not finished stands under a completed
  // name, where another member of a group's shared folder may have renamed it.
  RETURN_IF_ERROR(CheckDisplacedControl(control));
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
