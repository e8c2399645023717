// The Windows side of Directory: each name is opened relative to the handle held
// (entry_handle.h), naming the entry itself, and a reparse point met where a directory or file is
// expected is refused as a link. Removal and renaming act on a handle of the entry, so the entry
// acted on is the one that was looked at.
#include "platform/directory.h"

#include <windows.h>

#include <utility>

#include "platform/error.h"
#include "platform/path_policy.h"
#include "platform/windows/entry_handle.h"
#include "platform/windows/security.h"
#include "platform/windows/stat_info.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide_text.h"

namespace platform {

using windows::kCreateNew;
using windows::kDirectoryOnly;
using windows::kNonDirectoryOnly;
using windows::OpenRelative;
using windows::PathError;
using windows::UniqueHandle;

namespace {

// What a held directory may do: list, pass through, and tell its own status and owner.
constexpr ACCESS_MASK kDirectoryAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL;

// One component: not empty, neither "." nor "..", no separator, no stream (":") and no NUL.
std::optional<std::wstring> ChildName(std::string_view name) {
  // The view's length, 4, is given because a view made from the bare literal would end before the
  // NUL and let names holding one through. The empty name must be refused as well: OpenRelative
  // given an empty name reopens the directory itself, which Entries and Chmod rely on.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\:\0", 4)) != name.npos) {
    return std::nullopt;
  }
  return windows::Widen(name);
}

}  // namespace

// Takes ownership of the handle: callers pass what UniqueHandle::release() gave up, and the
// destructor closes it.
Directory::Directory(NativeHandle handle, std::string path) : handle_(handle), path_(std::move(path)) {}

// The source is left with kInvalid, so its destructor does not close the handle now held here.
// volume_ goes along because KeptVolume is given it together with that handle.
Directory::Directory(Directory&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)), path_(std::move(other.path_)), volume_(other.volume_) {}

Directory& Directory::operator=(Directory&& other) noexcept {
  // Without this test a self-move would close the handle and then store the closed value back.
  if (this != &other) {
    if (handle_ != kInvalid) ::CloseHandle(handle_);
    handle_ = std::exchange(other.handle_, kInvalid);
    path_ = std::move(other.path_);
    volume_ = other.volume_;
  }
  return *this;
}

Directory::~Directory() {
  if (handle_ != kInvalid) ::CloseHandle(handle_);
}

bool Directory::is_open() const { return handle_ != kInvalid; }

// Names the child in errors and becomes the path of an opened child. The opens below go by handle
// and single name instead, so this text does not decide which entry is reached.
std::string Directory::ChildPath(std::string_view name) const { return WindowsPolicy().Join({path_, name}); }

// Walks down from the volume root and opens one component at a time with OpenChild, so a link at
// any level below the root is refused. OpenLastNoFollow checks just the final entry. With the root
// "C:\", the path "C:\a\b" starts at offset 3, opens "a", goes on at 5, opens "b", and stops at 7,
// past the end.
base::Result<Directory> Directory::OpenNoFollow(const std::string& path) {
  const PathPolicy& policy = WindowsPolicy();
  if (!policy.IsAbsolute(path)) return PathError("open directory", path, kInvalidArgument);
  const std::string root = policy.VolumeRoot(path);
  ASSIGN_OR_RETURN(std::wstring wide_root, windows::WidePath("open directory", root));
  // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS.
  UniqueHandle handle(::CreateFileW(wide_root.c_str(), kDirectoryAccess | SYNCHRONIZE, windows::kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return windows::LastError("open directory", root);
  Directory current(handle.release(), root);
  std::size_t start = root.size();
  while (start < path.size()) {
    std::size_t end = start;
    while (end < path.size() && !policy.IsSeparator(path[end])) ++end;
    std::string_view name(path.data() + start, end - start);
    // Doubled or trailing separators give empty components, which are skipped: "C:\a\\b\" opens
    // "a" and "b".
    if (!name.empty()) {
      // OpenChild would refuse these names too, but its error would name the partial path; this
      // one names the path the caller gave.
      if (name == "." || name == "..") return PathError("open directory", path, kInvalidArgument);
      // The child is opened relative to the current handle first; the move assignment then closes
      // that handle, so the walk does not pile up handles.
      ASSIGN_OR_RETURN(current, current.OpenChild(name));
    }
    start = end + 1;
  }
  return current;
}

// Opens the whole path in one call. The system follows links in the leading components; just the
// last entry is opened as itself and checked.
base::Result<Directory> Directory::OpenLastNoFollow(const std::string& path) {
  if (!WindowsPolicy().IsAbsolute(path)) return PathError("open directory", path, kInvalidArgument);
  ASSIGN_OR_RETURN(std::wstring wide, windows::WidePath("open directory", path));
  UniqueHandle handle(::CreateFileW(wide.c_str(), kDirectoryAccess | SYNCHRONIZE, windows::kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return windows::LastError("open directory", path);
  ASSIGN_OR_RETURN(FileInfo info, windows::KindOfHandle(handle.get(), path));
  // Tested before the type, so that a link is reported as a link and not as something that is no
  // directory.
  if (IsReparsePoint(info)) return PathError("open directory", path, kIsLink);
  if (info.type != FileType::kDirectory) return PathError("open directory", path, kNotDirectory);
  return Directory(handle.release(), path);
}

base::Result<Directory> Directory::OpenChild(std::string_view name) const {
  std::string child = ChildPath(name);
  auto wide = ChildName(name);
  if (!wide) return PathError("open directory", child, kInvalidArgument);
  auto opened = OpenRelative(handle_, *wide, {.access = kDirectoryAccess, .options = kDirectoryOnly},
                             "open directory", child);
  // The open has failed already; this second look at the entry just picks a clearer error. If the
  // entry cannot be examined, or is a real directory (one closed to this user, say), the error of
  // the open is returned.
  if (!opened.ok()) {
    // A file, or a link to one, is no directory; some systems answer that it is absent.
    auto volume = windows::KeptVolume(handle_, volume_, path_);
    if (!volume.ok()) return volume.error();
    auto seen = windows::StatRelative(handle_, *volume, *wide, child);
    if (seen.ok() && IsReparsePoint(*seen)) return PathError("open directory", child, kIsLink);
    if (seen.ok() && seen->type != FileType::kDirectory) return PathError("open directory", child, kNotDirectory);
    return opened.error();
  }
  ASSIGN_OR_RETURN(FileInfo info, windows::KindOfHandle(opened->get(), child));
  // A junction or directory link passes the open, since OpenRelative opens the reparse point
  // itself, so it has to be refused here.
  if (IsReparsePoint(info)) return PathError("open directory", child, kIsLink);
  return Directory(opened->release(), std::move(child));
}

base::Result<File> Directory::OpenRegularChild(std::string_view name) const {
  std::string child = ChildPath(name);
  auto wide = ChildName(name);
  if (!wide) return PathError("open", child, kInvalidArgument);
  // No type is demanded in this open; what was opened is judged below from its own handle, so the
  // entry cannot be swapped between check and use.
  ASSIGN_OR_RETURN(UniqueHandle handle, OpenRelative(handle_, *wide, {.access = GENERIC_READ}, "open", child));
  File file(handle.release(), child);
  // The file is given its directory's volume instead of being asked for its own.
  ASSIGN_OR_RETURN(file.volume_, windows::KeptVolume(handle_, volume_, path_));
  ASSIGN_OR_RETURN(FileInfo info, file.Stat());
  if (IsReparsePoint(info)) return PathError("open", child, kIsLink);
  if (info.type != FileType::kRegular) return PathError("open", child, kNotRegular);
  return file;
}

base::Result<File> Directory::CreateChildExclusive(std::string_view name, Mode mode) const {
  std::string child = ChildPath(name);
  auto wide = ChildName(name);
  if (!wide) return PathError("create", child, kInvalidArgument);
  // The security descriptor goes into the creating call itself, so the file does not exist for a
  // moment with other permissions.
  ASSIGN_OR_RETURN(UniqueHandle handle,
                   OpenRelative(handle_, *wide,
                                {.access = GENERIC_READ | GENERIC_WRITE,
                                 .disposition = kCreateNew,
                                 .options = kNonDirectoryOnly,
                                 .attributes = windows::AttributesWithMode(FILE_ATTRIBUTE_NORMAL, mode),
                                 .security = windows::CreationSecurity(mode, false)},
                                "create", child));
  RETURN_IF_ERROR(windows::KeepReadOnly(handle.get(), child, mode));
  File file(handle.release(), std::move(child));
  ASSIGN_OR_RETURN(file.volume_, windows::KeptVolume(handle_, volume_, path_));
  return file;
}

base::Status Directory::MakeChild(std::string_view name, Mode mode) const {
  std::string child = ChildPath(name);
  auto wide = ChildName(name);
  if (!wide) return PathError("mkdir", child, kInvalidArgument);
  // The handle is needed just for the creation and is closed on return; a caller who wants the
  // directory open calls OpenChild.
  ASSIGN_OR_RETURN(UniqueHandle made, OpenRelative(handle_, *wide,
                                                   {.access = FILE_LIST_DIRECTORY,
                                                    .disposition = kCreateNew,
                                                    .options = kDirectoryOnly,
                                                    .security = windows::CreationSecurity(mode, true)},
                                                   "mkdir", child));
  return base::Ok();
}

// Describes the entry itself, so a link is reported as a link. For a real directory StatRelative
// puts in that directory's own volume in place of the one passed here.
base::Result<FileInfo> Directory::StatChild(std::string_view name) const {
  std::string child = ChildPath(name);
  auto wide = ChildName(name);
  if (!wide) return PathError("lstat", child, kInvalidArgument);
  ASSIGN_OR_RETURN(DWORD volume, windows::KeptVolume(handle_, volume_, path_));
  return windows::StatRelative(handle_, volume, *wide, child);
}

base::Result<std::vector<DirEntry>> Directory::Entries() const {
  // A listing of its own: the held handle's place in a listing is not shared between callers.
  ASSIGN_OR_RETURN(UniqueHandle listing, OpenRelative(handle_, L"",
                                                      {.access = FILE_LIST_DIRECTORY, .options = kDirectoryOnly},
                                                      "read directory", path_));
  // The list comes back sorted by name. Types are derived from the attributes alone: a reparse
  // point is listed as kSymlink even when it also has the directory attribute.
  return windows::ListOpenDirectory(listing.get(), path_);
}

namespace {

// Renames `from` to `to`, both children of `directory`; `source` names `from` in an error.
base::Status RenameChild(HANDLE directory, const std::string& source, std::string_view from,
                         std::string_view to, bool replace) {
  auto wide_from = ChildName(from);
  auto wide_to = ChildName(to);
  // A bad `to` is reported under the source path as well.
  if (!wide_from || !wide_to) return PathError("rename", source, kInvalidArgument);
  // Renaming by handle needs DELETE access to the entry. The new name is resolved against the same
  // directory handle, so both names stay in this directory even if it is itself renamed meanwhile.
  ASSIGN_OR_RETURN(UniqueHandle entry, OpenRelative(directory, *wide_from, {.access = DELETE}, "rename", source));
  return windows::RenameOpenEntry(entry.get(), directory, *wide_to, replace, source);
}

}  // namespace

base::Status Directory::RenameChildNoReplace(std::string_view from, std::string_view to) const {
  return RenameChild(handle_, ChildPath(from), from, to, false);
}

base::Status Directory::RenameChildReplacing(std::string_view from, std::string_view to) const {
  return RenameChild(handle_, ChildPath(from), from, to, true);
}

// Removes a file or a link. A link to a directory is no real directory, so it passes the test
// below and the link goes, not its target.
base::Status Directory::RemoveChild(std::string_view name) const {
  std::string child = ChildPath(name);
  auto wide = ChildName(name);
  if (!wide) return PathError("remove", child, kInvalidArgument);
  ASSIGN_OR_RETURN(UniqueHandle entry, OpenRelative(handle_, *wide, {.access = windows::kRemoveAccess}, "remove", child));
  ASSIGN_OR_RETURN(FileInfo info, windows::KindOfHandle(entry.get(), child));
  if (IsRealDirectory(info)) return base::Error::New("remove " + child + ": is a directory");
  return windows::DeleteOpenEntry(entry.get(), child);
}

// Unlike RemoveChild, this succeeds when the name does not exist. Links inside the tree are
// removed without being entered. The first error ends the work, and what was removed before it
// stays removed.
base::Status Directory::RemoveChildTree(std::string_view name) const {
  std::string child = ChildPath(name);
  auto wide = ChildName(name);
  if (!wide) return PathError("remove", child, kInvalidArgument);
  return windows::RemoveTreeBelow(handle_, *wide, child);
}

// Asks the held handle, not the path, so the answer is about the directory that was opened even if
// its name now leads elsewhere.
base::Result<FileInfo> Directory::Stat() const {
  ASSIGN_OR_RETURN(DWORD volume, windows::KeptVolume(handle_, volume_, path_));
  return windows::InfoOnVolume(handle_, volume, path_);
}

base::Status Directory::Chmod(Mode mode) const {
  // The held handle was opened without the right to change security, so the empty name reopens the
  // same directory with it.
  auto opened = OpenRelative(handle_, L"", {.access = READ_CONTROL | WRITE_DAC | WRITE_OWNER, .options = kDirectoryOnly},
                             "chmod", path_);
  // A user may be allowed to change the access list but not the owner, so a refusal is tried again
  // without WRITE_OWNER. Other errors are returned as they are.
  if (!opened.ok() && opened.error().Is(kPermission)) {
    opened = OpenRelative(handle_, L"", {.access = READ_CONTROL | WRITE_DAC, .options = kDirectoryOnly}, "chmod", path_);
  }
  if (!opened.ok()) return opened.error();
  return windows::ApplyMode(opened->get(), path_, mode, true);
}

base::Status Directory::Sync() const {
  // FlushDirectory reports nothing back, so success here does not prove that a flush took place.
  windows::FlushDirectory(handle_);
  return base::Ok();
}

}  // namespace platform
