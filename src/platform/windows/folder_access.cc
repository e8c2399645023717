// A folder's security descriptor, read and given through one handle of the folder itself.
#include "platform/folder_access.h"

#include <windows.h>

#include "platform/error.h"
#include "platform/windows/handle.h"
#include "platform/windows/security.h"
#include "platform/windows/stat_info.h"
#include "platform/windows/system_error.h"

namespace platform {
namespace {

// The directory at `path` itself, never what a reparse point there leads to.
base::Result<windows::UniqueHandle> OpenDirectoryItself(std::string_view operation, const std::string& path,
                                                        DWORD access, FileInfo& info) {
  ASSIGN_OR_RETURN(std::wstring wide, windows::WidePath(operation, path));
  windows::UniqueHandle handle(::CreateFileW(wide.c_str(), access | FILE_READ_ATTRIBUTES, windows::kShareAll, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                             nullptr));
  if (!handle) return windows::LastError(operation, path);
  ASSIGN_OR_RETURN(info, windows::InfoOfHandle(handle.get(), path));
  if (IsReparsePoint(info)) return windows::PathError(operation, path, kIsLink);
  if (info.type != FileType::kDirectory) return windows::PathError(operation, path, kNotDirectory);
  return handle;
}

}  // namespace

base::Result<FolderAccess> ReadFolderAccess(const std::string& path) {
  FileInfo info;
  ASSIGN_OR_RETURN(windows::UniqueHandle handle, OpenDirectoryItself("read access of", path, READ_CONTROL, info));
  FolderAccess access;
  access.mode = info.mode;
  ASSIGN_OR_RETURN(access.access_list, windows::ReadAccessList(handle.get(), path));
  return access;
}

base::Result<std::string> ApplyFolderAccess(const std::string& path, const FolderAccess& access) {
  FileInfo info;
  ASSIGN_OR_RETURN(windows::UniqueHandle handle,
                   OpenDirectoryItself("set access of", path, READ_CONTROL | WRITE_DAC, info));
  if (info.uid != windows::kOwnerCurrentUser) return windows::PathError("set access of", path, kPermission);
  if (windows::GiveAccessList(handle.get(), path, access.access_list).ok()) return std::string();
  // Whatever the list gave others is not given at all: the folder becomes the owner's alone.
  RETURN_IF_ERROR(windows::ApplyMode(handle.get(), path, 0700, true));
  return std::string("its access list");
}

}  // namespace platform
