// Owner-only access for the program's private folders and files (managed source sets, and the
// task tools' private files): only the current user may use them. Here that is mode 0700 or 0600
// with the entry owned by the process's user; a Windows back end sets a protected access list.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace localpublish {

base::Status SecureManagedPrivateDirectory(const std::string& path);
base::Status SecureManagedPrivateFile(const std::string& path);
// A real directory (no link) with exactly owner-only access.
bool ValidManagedPrivateDirectory(const std::string& path);
// A regular file (no link) with exactly owner-only access.
bool ValidManagedPrivateFile(const std::string& path);

// Replaces `path` with `bytes` through the new temporary file `temp` beside it: created
// exclusively and owner-only, written, flushed and closed (a failure there is `write_failed`),
// then moved over `path`, which is made owner-only again. A crash leaves the old file or the new
// one, and at worst `temp`; on a failure before the move `temp` is deleted.
base::Status ReplaceManagedPrivateFile(const std::string& temp, const std::string& path, std::string_view bytes,
                                       const base::Sentinel& write_failed);

// Moves the entry `name` of `directory` into the owner-only directory `aside` (made when
// missing), under its own name and a fresh UUID, where it is kept for someone to look at. The
// path it now has; empty when the entry was already gone (nothing to set aside). `aside` that is
// no real directory fails with `not_directory`, one that cannot be made owner-only with
// `not_private`.
base::Result<std::string> MoveIntoPrivateAside(const std::string& directory, const std::string& name,
                                               const std::string& aside, const base::Sentinel& not_directory,
                                               const base::Sentinel& not_private);

}  // namespace localpublish
