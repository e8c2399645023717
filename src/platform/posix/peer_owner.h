// Who owns the other end of a loopback TCP connection, read from the kernel's socket diagnostics.
#pragma once

#include "platform/socket.h"

namespace platform::posix {

// The owner of the client socket at the other end of the accepted IPv4 connection `fd`.
PeerOwner OwnerOfLoopbackPeer(int fd);

}  // namespace platform::posix
