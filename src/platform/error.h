// Errors of the OS layer. Every failure names the operation and the path and keeps the system's
// own text ("open /x: No such file or directory"); the sentinels below are attached where callers
// must tell cases apart, so they test `Is(kNotExist)` instead of reading texts.
#pragma once

#include "base/error.h"

namespace platform {

inline constexpr base::Sentinel kNotExist{"path_not_exist", "file does not exist"};
inline constexpr base::Sentinel kExist{"path_exists", "file already exists"};
inline constexpr base::Sentinel kNotRegular{"not_regular_file", "not a regular file"};
inline constexpr base::Sentinel kNotDirectory{"not_directory", "not a directory"};
inline constexpr base::Sentinel kIsLink{"path_is_link", "symbolic link or reparse point"};
inline constexpr base::Sentinel kNotEmpty{"directory_not_empty", "directory not empty"};
inline constexpr base::Sentinel kPermission{"permission_denied", "permission denied"};
// A lock, or on Windows a share mode or a locked range, that another handle holds: the entry is
// in use elsewhere, and a later attempt may succeed.
inline constexpr base::Sentinel kLocked{"lock_held", "lock is held elsewhere"};
inline constexpr base::Sentinel kStorageFull{"storage_full", "no space left on the device"};
inline constexpr base::Sentinel kTooLarge{"file_too_large", "file exceeds the size limit"};
inline constexpr base::Sentinel kUnsupported{"operation_unsupported", "operation not supported"};
inline constexpr base::Sentinel kInvalidArgument{"invalid_platform_argument", "invalid argument"};
inline constexpr base::Sentinel kReadBackMismatch{"read_back_mismatch", "file read back differs from what was written"};
inline constexpr base::Sentinel kChanged{"file_changed", "file changed while it was read"};
inline constexpr base::Sentinel kUnavailable{"platform_unavailable", "not available on this system"};
// The process or the system is out of descriptors, buffers or memory: a later attempt may work.
inline constexpr base::Sentinel kExhausted{"resources_exhausted", "out of descriptors or memory"};

}  // namespace platform
