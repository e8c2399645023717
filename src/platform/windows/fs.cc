// The Windows side of the path-based entry operations. Status queries open the entry for its
// attributes alone (which no sharing mode refuses), the entry itself unless following was asked
// for.
#include "platform/fs.h"

#include <windows.h>

#include <algorithm>

#include "platform/error.h"
#include "platform/path_policy.h"
#include "platform/windows/handle.h"
#include "platform/windows/security.h"
#include "platform/windows/stat_info.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide_text.h"

namespace platform {

using windows::kShareAll;
using windows::LastError;
using windows::PathError;
using windows::UniqueHandle;
using windows::WidePath;

namespace {

base::Result<UniqueHandle> OpenEntry(const char* operation, const std::string& path, DWORD access, bool follow) {
  ASSIGN_OR_RETURN(std::wstring wide, WidePath(operation, path));
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  UniqueHandle handle(::CreateFileW(wide.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!handle) return LastError(operation, path);
  return handle;
}

// The entry's status and, when its security descriptor may be read, who owns and may change it.
base::Result<FileInfo> StatWith(const char* operation, const std::string& path, bool follow) {
  auto handle = OpenEntry(operation, path, FILE_READ_ATTRIBUTES | READ_CONTROL, follow);
  if (!handle.ok() && handle.error().Is(kPermission)) handle = OpenEntry(operation, path, FILE_READ_ATTRIBUTES, follow);
  if (!handle.ok()) return handle.error();
  ASSIGN_OR_RETURN(FileInfo info, windows::InfoOfHandle(handle->get(), path));
  if (std::optional<windows::Ownership> ownership = windows::OwnershipOf(handle->get())) {
    info.owned_by_current_user = ownership->owned_by_current_user;
    info.changeable_only_by_user_or_system = ownership->changeable_only_by_user_or_system;
  }
  return info;
}

// What a listing says of an entry's kind. Every reparse point (a symbolic link, a junction, a
// mount point) is reported as a link, so that no walk descends through one.
FileType TypeOfFound(const WIN32_FIND_DATAW& found) {
  if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return FileType::kSymlink;
  if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileType::kDirectory;
  return FileType::kRegular;
}

}  // namespace

base::Result<FileInfo> Lstat(const std::string& path) { return StatWith("lstat", path, false); }

base::Result<FileInfo> Stat(const std::string& path) { return StatWith("stat", path, true); }

base::Result<bool> IsMountRoot(const std::string& path) {
  ASSIGN_OR_RETURN(FileInfo self, Lstat(path));
  if (!IsRealDirectory(self)) return false;
  const PathPolicy& policy = NativePolicy();
  if (policy.IsVolumeRoot(path)) return true;
  ASSIGN_OR_RETURN(std::string real, RealPath(path));
  if (policy.IsVolumeRoot(real)) return true;
  ASSIGN_OR_RETURN(FileInfo parent, Lstat(policy.Dir(real)));
  return self.identity.device != parent.identity.device;
}

base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  ASSIGN_OR_RETURN(FileInfo info, Lstat(path));
  if (IsReparsePoint(info)) return PathError("open directory", path, kIsLink);
  if (info.type != FileType::kDirectory) return PathError("open directory", path, kNotDirectory);
  ASSIGN_OR_RETURN(std::wstring pattern, WidePath("open directory", NativePolicy().Join({path, "*"})));
  WIN32_FIND_DATAW found{};
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return LastError("read directory", path);
  std::vector<DirEntry> entries;
  DWORD code = ERROR_SUCCESS;
  do {
    std::wstring_view name(found.cFileName);
    if (name == L"." || name == L"..") continue;
    entries.push_back({windows::Narrow(name), TypeOfFound(found)});
  } while (::FindNextFileW(find, &found));
  code = ::GetLastError();
  ::FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return windows::SystemError("read directory", path, code);
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

base::Status Chmod(const std::string& path, Mode mode) {
  ASSIGN_OR_RETURN(UniqueHandle handle, OpenEntry("chmod", path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, false));
  ASSIGN_OR_RETURN(FileInfo info, windows::InfoOfHandle(handle.get(), path));
  if (IsReparsePoint(info)) return PathError("chmod", path, kIsLink);
  // The read-only attribute of a directory does not keep anything out of it: nothing to set.
  if (info.type == FileType::kDirectory) return base::Ok();
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(handle.get(), FileBasicInfo, &basic, sizeof basic)) {
    return LastError("chmod", path);
  }
  return windows::SetHandleAttributes(handle.get(), path, windows::AttributesWithMode(basic.FileAttributes, mode));
}

base::Status Mkdir(const std::string& path, Mode) {
  ASSIGN_OR_RETURN(std::wstring wide, WidePath("mkdir", path));
  if (!::CreateDirectoryW(wide.c_str(), nullptr)) return LastError("mkdir", path);
  return base::Ok();
}

base::Status MkdirAll(const std::string& path, Mode mode) {
  if (auto info = Stat(path); info.ok()) {
    if (info->type == FileType::kDirectory) return base::Ok();
    return PathError("mkdir", path, kNotDirectory);
  } else if (!info.error().Is(kNotExist)) {
    return info.error();
  }
  std::string parent = NativePolicy().Dir(path);
  if (parent != path && parent != ".") RETURN_IF_ERROR(MkdirAll(parent, mode));
  auto made = Mkdir(path, mode);
  if (made.ok() || !made.error().Is(kExist)) return made;
  // Somebody else made it in the meantime; that is fine when it is a directory.
  ASSIGN_OR_RETURN(FileInfo info, Stat(path));
  if (info.type != FileType::kDirectory) return PathError("mkdir", path, kNotDirectory);
  return base::Ok();
}

base::Status EnsureDirectory(const std::string& path, Mode mode) {
  RETURN_IF_ERROR(MkdirAll(path, mode));
  ASSIGN_OR_RETURN(FileInfo info, Lstat(path));
  if (IsReparsePoint(info)) return PathError("mkdir", path, kIsLink);
  if (info.type != FileType::kDirectory) return PathError("mkdir", path, kNotDirectory);
  return Chmod(path, mode);
}

// Files and directories get what their folder passes on; the mode reported for either is the
// one an entry without the read-only attribute has.
Mode DefaultCreationMode(FileType type) {
  return windows::ModeOfAttributes(type == FileType::kDirectory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL);
}

Mode StoredMode(Mode mode) { return windows::ModeOfAttributes(windows::AttributesWithMode(0, mode)); }

// NTFS journals its directory changes itself, and Windows offers no flush of a directory's
// entries: the directory need only be one.
base::Status SyncDir(const std::string& path) {
  ASSIGN_OR_RETURN(FileInfo info, Lstat(path));
  if (IsReparsePoint(info)) return PathError("sync", path, kIsLink);
  if (info.type != FileType::kDirectory) return PathError("sync", path, kNotDirectory);
  return base::Ok();
}

base::Status Remove(const std::string& path) {
  ASSIGN_OR_RETURN(FileInfo info, Lstat(path));
  ASSIGN_OR_RETURN(std::wstring wide, WidePath("remove", path));
  if (info.type == FileType::kDirectory) {
    if (!IsReparsePoint(info)) return base::Error::New("remove " + path + ": is a directory");
    // A link to a directory is removed as a directory is; what it leads to is untouched.
    if (!::RemoveDirectoryW(wide.c_str())) return LastError("remove", path);
    return base::Ok();
  }
  // As on POSIX, a file's own permissions do not keep it from being removed.
  if ((info.mode & 0200) == 0) {
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      ::SetFileAttributesW(wide.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
  }
  if (!::DeleteFileW(wide.c_str())) return LastError("remove", path);
  return base::Ok();
}

base::Status RemoveDir(const std::string& path) {
  ASSIGN_OR_RETURN(std::wstring wide, WidePath("remove directory", path));
  if (!::RemoveDirectoryW(wide.c_str())) return LastError("remove directory", path);
  return base::Ok();
}

base::Status Rename(const std::string& from, const std::string& to) {
  ASSIGN_OR_RETURN(std::wstring wide_from, WidePath("rename", from));
  ASSIGN_OR_RETURN(std::wstring wide_to, WidePath("rename", to));
  if (!::MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return LastError("rename", from + " " + to);
  }
  return base::Ok();
}

base::Status RenameNoReplace(const std::string& from, const std::string& to) {
  ASSIGN_OR_RETURN(std::wstring wide_from, WidePath("rename", from));
  ASSIGN_OR_RETURN(std::wstring wide_to, WidePath("rename", to));
  // Without MOVEFILE_REPLACE_EXISTING any entry at `to`, an empty directory too, refuses the move.
  if (!::MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_WRITE_THROUGH)) {
    return LastError("rename", from + " " + to);
  }
  return base::Ok();
}

}  // namespace platform
