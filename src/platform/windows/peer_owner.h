// Who owns the other end of a loopback TCP connection, read from the system's TCP table.
#pragma once

#include <winsock2.h>

#include "platform/socket.h"

namespace platform::windows {

// The owner of the client socket at the other end of the accepted IPv4 connection `socket`.
PeerOwner OwnerOfLoopbackPeer(SOCKET socket);

}  // namespace platform::windows
