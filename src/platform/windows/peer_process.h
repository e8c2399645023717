// Whose the client of a loopback connection is, decided from what was learnt of the process that
// owns its socket.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "platform/socket.h"

namespace platform::windows {

// What this process learnt of the process that owns the client's socket.
struct PeerProcess {
  DWORD id = 0;                     // 0: the TCP table names none
  bool denied = false;              // this user's token may not open it for a limited query
  std::optional<std::string> user;  // its token's user (a SID's text form), when it was read
};

// Whose the client is, from what was learnt of its process: this process's and one of this
// user's (`self_user`, as CurrentUserId names it) are the current user's; one the token may not
// open, and one of another user, another account's; anything else unknown.
PeerOwner OwnerOfPeerProcess(const PeerProcess& peer, DWORD self_process, const std::string& self_user);

}  // namespace platform::windows
