// The Windows side of the path-based entry operations. Status queries open the entry for its
// attributes alone (which no sharing mode refuses), the entry itself unless following was asked
// for.
#include "platform/fs.h"

#include <windows.h>

#include <algorithm>

#include "platform/error.h"
#include "platform/path_policy.h"
#include "platform/windows/entry_handle.h"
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

base::Result<FileInfo> StatWith(const char* operation, const std::string& path, bool follow) {
  auto handle = OpenEntry(operation, path, FILE_READ_ATTRIBUTES | READ_CONTROL, follow);
  // The owner and its access list may be closed to this user; the rest of the status is not.
  if (!handle.ok() && handle.error().Is(kPermission)) handle = OpenEntry(operation, path, FILE_READ_ATTRIBUTES, follow);
  if (!handle.ok()) return handle.error();
  return windows::InfoOfHandle(handle->get(), path);
}

// The entry itself opened to set its attributes and security descriptor; the right to take it
// over only where the user has it.
base::Result<UniqueHandle> OpenForMode(const std::string& path) {
  constexpr DWORD kAccess = FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | READ_CONTROL | WRITE_DAC;
  auto handle = OpenEntry("chmod", path, kAccess | WRITE_OWNER, false);
  if (!handle.ok() && handle.error().Is(kPermission)) return OpenEntry("chmod", path, kAccess, false);
  return handle;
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
  // The parent as reached: a junction there (which a resolved path keeps) leads to the volume
  // that holds the directory.
  ASSIGN_OR_RETURN(FileInfo parent, Stat(policy.Dir(real)));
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
  ASSIGN_OR_RETURN(UniqueHandle handle, OpenForMode(path));
  ASSIGN_OR_RETURN(FileInfo info, windows::KindOfHandle(handle.get(), path));
  if (IsReparsePoint(info)) return PathError("chmod", path, kIsLink);
  const bool directory = info.type == FileType::kDirectory;
  // The read-only attribute of a directory does not keep anything out of it: only files get it.
  if (!directory) {
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(handle.get(), FileBasicInfo, &basic, sizeof basic)) {
      return LastError("chmod", path);
    }
    RETURN_IF_ERROR(
        windows::SetHandleAttributes(handle.get(), path, windows::AttributesWithMode(basic.FileAttributes, mode)));
  }
  return windows::ApplyMode(handle.get(), path, mode, directory);
}

base::Status Mkdir(const std::string& path, Mode mode) {
  ASSIGN_OR_RETURN(std::wstring wide, WidePath("mkdir", path));
  if (!::CreateDirectoryW(wide.c_str(), windows::CreationSecurity(mode, true))) return LastError("mkdir", path);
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

// Windows has no creation mask: what a person's program creates gets the access list its folder
// passes on, which the kind's default for everyone (a mode that is not private) asks for here.
// Read back, such an entry shows the mode StoredMode gives.
Mode DefaultCreationMode(FileType type) { return type == FileType::kDirectory ? 0777 : 0666; }

Mode StoredMode(Mode mode) { return windows::ModeOfAttributes(windows::AttributesWithMode(0, mode)); }

std::string MakeDirectoriesCommand(const std::string& path) {
  // The prompt splits at spaces and reads these characters as its own (PowerShell some of them
  // too); a name cannot hold a double quote, so quoting never needs an escape.
  const bool bare = !path.empty() && path.find_first_of(" &()[]{}^=;!'+,`~%$@#") == std::string::npos;
  return bare ? "mkdir " + path : "mkdir \"" + path + "\"";
}

base::Status SyncDir(const std::string& path) {
  ASSIGN_OR_RETURN(UniqueHandle handle, OpenEntry("sync", path, FILE_READ_ATTRIBUTES, false));
  ASSIGN_OR_RETURN(FileInfo info, windows::KindOfHandle(handle.get(), path));
  if (IsReparsePoint(info)) return PathError("sync", path, kIsLink);
  if (info.type != FileType::kDirectory) return PathError("sync", path, kNotDirectory);
  windows::FlushDirectory(handle.get());
  return base::Ok();
}

base::Status Remove(const std::string& path) {
  ASSIGN_OR_RETURN(UniqueHandle handle, OpenEntry("remove", path, windows::kRemoveAccess, false));
  ASSIGN_OR_RETURN(FileInfo info, windows::KindOfHandle(handle.get(), path));
  // A link to a directory is removed as a link is; what it leads to is untouched.
  if (IsRealDirectory(info)) return base::Error::New("remove " + path + ": is a directory");
  return windows::DeleteOpenEntry(handle.get(), path);
}

base::Status RemoveDir(const std::string& path) {
  ASSIGN_OR_RETURN(UniqueHandle handle, OpenEntry("remove directory", path, windows::kRemoveAccess, false));
  ASSIGN_OR_RETURN(FileInfo info, windows::KindOfHandle(handle.get(), path));
  if (!IsRealDirectory(info)) return PathError("remove directory", path, kNotDirectory);
  return windows::DeleteOpenEntry(handle.get(), path);
}

base::Status Rename(const std::string& from, const std::string& to) {
  ASSIGN_OR_RETURN(std::wstring wide_from, WidePath("rename", from));
  ASSIGN_OR_RETURN(std::wstring wide_to, WidePath("rename", to));
  // A file that anyone holds open, if only to read it, cannot be replaced: the move is refused with
  // access denied (or a sharing violation while the file moved is held). Readers of a file that is
  // replaced by a write beside it (another thread or process reading a record, an indexer, a virus
  // scanner) hold it for moments, so the move is tried again for about a second before the refusal
  // stands. A directory or a read-only file at `to` refuses it for good.
  DWORD pause_ms = 1;
  for (;;) {
    if (::MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return base::Ok();
    }
    const DWORD code = ::GetLastError();
    if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || pause_ms > 512) {
      return windows::SystemError("rename", from + " " + to, code);
    }
    const DWORD target = ::GetFileAttributesW(wide_to.c_str());
    if (target != INVALID_FILE_ATTRIBUTES && (target & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
      return windows::SystemError("rename", from + " " + to, code);
    }
    ::Sleep(pause_ms);
    pause_ms *= 2;
  }
}

base::Status RenameNoReplace(const std::string& from, const std::string& to) {
  ASSIGN_OR_RETURN(std::wstring wide_from, WidePath("rename", from));
  ASSIGN_OR_RETURN(std::wstring wide_to, WidePath("rename", to));
  // Without MOVEFILE_REPLACE_EXISTING any entry at `to`, an empty directory too, refuses the move.
  if (::MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_WRITE_THROUGH)) return base::Ok();
  const DWORD code = ::GetLastError();
  // A directory with anything below it open elsewhere cannot move, and the system says so with
  // the access denied of a missing right. One this process may open for its removal is held,
  // not forbidden: in use, as a sharing violation says of a directory held itself.
  if (code == ERROR_ACCESS_DENIED) {
    auto held = OpenEntry("rename", from, DELETE | FILE_READ_ATTRIBUTES, false);
    if (held.ok()) {
      auto info = windows::KindOfHandle(held->get(), from);
      if (info.ok() && IsRealDirectory(*info)) return PathError("rename", from + " " + to, kLocked);
    }
  }
  return windows::SystemError("rename", from + " " + to, code);
}

// The system moves one entry at a time; a directory cannot trade places with another in one step.
bool ExchangesEntries() { return false; }

base::Status ExchangeEntries(const std::string& a, const std::string& b) {
  return PathError("exchange", a + " " + b, kUnsupported);
}

}  // namespace platform
