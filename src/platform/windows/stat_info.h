// What the system tells of an open handle, as the portable FileInfo. Windows keeps no permission
// bits: the mode stands for what the read-only attribute allows (0600 or 0400 for a file, 0700
// for a directory), and no user id (ownership lives in the security descriptor).
#pragma once

#include <windows.h>

#include "base/result.h"
#include "platform/file_info.h"

namespace platform::windows {

// `path` names the entry in messages.
base::Result<FileInfo> InfoOfHandle(HANDLE handle, std::string_view path);

// The mode an entry with these attributes is reported with.
Mode ModeOfAttributes(DWORD attributes);
// The read-only attribute set or cleared as the owner's write bit of `mode` says.
DWORD AttributesWithMode(DWORD attributes, Mode mode);

// Sets the attributes of an open handle (opened with FILE_WRITE_ATTRIBUTES).
base::Status SetHandleAttributes(HANDLE handle, std::string_view path, DWORD attributes);

}  // namespace platform::windows
