// Who besides its owner may use a folder, as a whole: what an exchange of the folder for a new
// tree (a pull's) must carry over so that the new tree gives nobody more than the folder gave, and
// takes from nobody what it gave. POSIX keeps it in the permission bits, the owning group and the
// access lists (the `system.posix_acl_access` and `system.posix_acl_default` attributes: with an
// access list, the group bits are its mask, so the bits alone cannot tell what the group had);
// Windows in the folder's security descriptor, whose access list is carried as it is, with its
// protection from what the folder above hands down.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "platform/file_info.h"

namespace platform {

struct FolderAccess {
  Mode mode = 0;              // permission bits, the set-group-id and sticky bits included
  std::uint32_t group = 0;    // the owning group (POSIX; unused on Windows)
  std::string access_list;    // the system's own form of the access list; empty when there is none
  std::string default_list;   // what it hands to new entries (POSIX); empty when none or on Windows
};

// The access of the directory at `path` itself (not followed: a link gives kIsLink).
base::Result<FolderAccess> ReadFolderAccess(const std::string& path);

// Gives the directory at `path` (not followed), which must be the user's own (kPermission
// otherwise), exactly `access`: the group, the access lists (an access list it has that `access`
// has not is removed) and the mode. Where any of it cannot be given (the user is not a member of
// the group, say), the directory is made the owner's alone instead, so that nobody gets what
// `access` did not give them: the answer then names, without a path, what was left out; empty
// when everything was carried. An error only when not even that could be done.
base::Result<std::string> ApplyFolderAccess(const std::string& path, const FolderAccess& access);

}  // namespace platform
