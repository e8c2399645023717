// Removing a tree without following links: the entry given is opened itself (a reparse point as
// what it is) and everything below it is removed through handles relative to its directory.
#include <windows.h>

#include <string>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/windows/entry_handle.h"
#include "platform/windows/system_error.h"

namespace platform {

base::Status RemoveAll(const std::string& path) {
  ASSIGN_OR_RETURN(std::wstring wide, windows::WidePath("remove", path));
  windows::UniqueHandle entry(::CreateFileW(wide.c_str(), windows::kRemoveAccess, windows::kShareAll, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                            nullptr));
  if (!entry) {
    auto error = windows::LastError("remove", path);
    return error.Is(kNotExist) ? base::Ok() : base::Status(error);
  }
  return windows::RemoveOpenTree(entry.get(), path);
}

}  // namespace platform
