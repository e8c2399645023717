// Who owns the other end of a loopback TCP connection, read from the system's TCP table.
#pragma once

#include <winsock2.h>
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

// The owner of the client socket at the other end of the accepted IPv4 connection `socket`.
PeerOwner OwnerOfLoopbackPeer(SOCKET socket);

}  // namespace platform::windows
