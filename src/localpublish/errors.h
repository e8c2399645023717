// The errors of the workspace scanner and of managed source sets, compared by identity.
#pragma once

#include "base/error.h"

namespace localpublish {

inline constexpr base::Sentinel kErrInvalidRoot{"invalid_workspace_root", "invalid workspace root"};
inline constexpr base::Sentinel kErrUnsafeFile{"unsafe_workspace_file", "unsafe workspace file"};
// The workspace was being written to; scanning again later may succeed.
inline constexpr base::Sentinel kErrFileChanged{"workspace_file_changed", "workspace file changed during scan"};
// Another program holds a workspace file so that it cannot be read now (a share mode or a locked
// range); reading it again once that program lets go may succeed. It comes with kErrUnsafeFile,
// so a caller that does not tell the two apart answers as for any unreadable file.
inline constexpr base::Sentinel kErrFileInUse{"workspace_file_in_use", "workspace file is in use by another program"};

inline constexpr base::Sentinel kErrInvalidManagedFile{"invalid_managed_publish_file", "invalid managed publish file"};
inline constexpr base::Sentinel kErrManagedSetMissing{"managed_publish_set_missing",
                                                      "managed publish source set is missing"};
inline constexpr base::Sentinel kErrManagedSetExpired{"managed_publish_set_expired",
                                                      "managed publish source set is expired"};

}  // namespace localpublish
