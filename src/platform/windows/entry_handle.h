// Entries reached through handles: a name opened relative to a directory already held (the NT
// call that takes a root directory, so nothing above that directory is looked up again), and the
// removal, renaming and listing done on an open handle rather than by path. Every open names the
// entry itself, never what a reparse point leads to.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/file_info.h"
#include "platform/fs.h"
#include "platform/windows/handle.h"

namespace platform::windows {

struct RelativeOpen {
  ACCESS_MASK access = FILE_READ_ATTRIBUTES;
  ULONG disposition = 1;  // FILE_OPEN; FILE_CREATE (2) makes a new entry
  ULONG options = 0;      // FILE_DIRECTORY_FILE, FILE_NON_DIRECTORY_FILE
  ULONG attributes = 0;   // for a creation
  SECURITY_ATTRIBUTES* security = nullptr;  // for a creation; nullptr inherits
};
inline constexpr ULONG kOpenExisting = 1;
inline constexpr ULONG kCreateNew = 2;
inline constexpr ULONG kDirectoryOnly = 0x1;     // FILE_DIRECTORY_FILE
inline constexpr ULONG kNonDirectoryOnly = 0x40;  // FILE_NON_DIRECTORY_FILE
// What a removal needs of the entry it removes.
inline constexpr ACCESS_MASK kRemoveAccess = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;

// Opens `name` (one component; empty for `root` itself) below the directory open at `root`.
// `operation` and `path` name it in an error.
base::Result<UniqueHandle> OpenRelative(HANDLE root, std::wstring_view name, const RelativeOpen& how,
                                        std::string_view operation, std::string_view path);
// The status of `name` below `root`, links not followed. `volume` is the serial number of root's
// volume, which a file opened here lies on: a single name opened without following a reparse
// point is an entry of that very directory. A directory is asked for its own (under Wine a unix
// mount inside a drive is a directory with a volume of its own, and no reparse point).
base::Result<FileInfo> StatRelative(HANDLE root, DWORD volume, std::wstring_view name, std::string_view path);

// Removes the entry open at `handle` (opened with DELETE and FILE_WRITE_ATTRIBUTES): its name goes
// at once even while others hold it open where the file system can, and its read-only attribute
// does not keep it.
base::Status DeleteOpenEntry(HANDLE handle, std::string_view path);
// Removes the entry open at `handle` (opened as for DeleteOpenEntry) and, when it is a real
// directory, everything below it, each entry opened relative to its directory: a link met on the
// way is removed itself, never followed.
base::Status RemoveOpenTree(HANDLE handle, std::string_view path);
// RemoveOpenTree of `name` below the directory open at `parent`; an absent entry is success.
base::Status RemoveTreeBelow(HANDLE parent, std::wstring_view name, std::string_view path);
// Moves the entry open at `handle` (with DELETE) to `to` in the directory open at `root`; an
// existing entry there gives kExist unless `replace`.
base::Status RenameOpenEntry(HANDLE handle, HANDLE root, std::wstring_view to, bool replace, std::string_view path);
// The entries of the directory open at `handle` (with FILE_LIST_DIRECTORY and SYNCHRONIZE),
// without "." and "..", sorted in ascending byte order. A reparse point is listed as a link.
base::Result<std::vector<DirEntry>> ListOpenDirectory(HANDLE handle, std::string_view path);
// Flushes what the directory open at `handle` holds as far as the system lets it.
void FlushDirectory(HANDLE handle);

}  // namespace platform::windows
