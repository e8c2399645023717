// Who a process runs as, and who owns and may change a file, from access tokens and security
// descriptors. Users are named by the text form of their SID, as CurrentUserId names them.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "base/result.h"

namespace platform::windows {

// The user an access token belongs to.
base::Result<std::string> TokenUserSid(HANDLE token);
// The user process `process_id` runs as (PROCESS_QUERY_LIMITED_INFORMATION, TOKEN_QUERY).
base::Result<std::string> ProcessUserSid(DWORD process_id);

struct Ownership {
  bool owned_by_current_user = false;
  // The owner is the user or the system (LocalSystem, the Administrators group, TrustedInstaller),
  // and the access list lets nobody else write, append, delete, or change the list or the owner.
  bool changeable_only_by_user_or_system = false;
};
// From the security descriptor of a handle opened with READ_CONTROL; nothing when it cannot be
// read.
std::optional<Ownership> OwnershipOf(HANDLE handle);

}  // namespace platform::windows
