// The system's TCP table names the process that owns each connection's socket; the user is that
// process's token's. The table of connections (listening sockets left out) is read whole: Windows
// offers no lookup of one row. The client's row is found by its address and port, with the
// accepted socket's as its remote end. A process whose token this one may not read (another
// user's, most often, but also a protected process of this user's) proves nothing: its client is
// unknown, as is one whose row names no process (Wine names none). iphlpapi is bound when first
// needed, so that no program maps it before it serves a connection.
#include "platform/windows/peer_owner.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/windows/security.h"
#include "platform/windows/system_library.h"

namespace platform::windows {
namespace {

using GetExtendedTcpTableFunction = DWORD WINAPI(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);

// Connections come and go while the table is read; a table that outgrew its buffer is asked for
// again a few times.
constexpr int kTableReads = 4;

// The process that owns the socket at `local` connected to `remote`; 0 when the table has none.
DWORD OwningProcess(const sockaddr_in& local, const sockaddr_in& remote) {
  auto read_table = SystemFunction<GetExtendedTcpTableFunction>("iphlpapi.dll", "GetExtendedTcpTable");
  if (!read_table.ok()) return 0;
  std::vector<char> buffer(64 * 1024);
  for (int i = 0; i < kTableReads; ++i) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD code = (*read_table)(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (code == ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(static_cast<std::size_t>(size) + 16 * sizeof(MIB_TCPROW_OWNER_PID));
      continue;
    }
    if (code != NO_ERROR) return 0;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD row = 0; row < table->dwNumEntries; ++row) {
      const MIB_TCPROW_OWNER_PID& entry = table->table[row];
      // Ports sit in the low 16 bits, in network order as in a sockaddr.
      if (entry.dwLocalAddr == local.sin_addr.s_addr && static_cast<u_short>(entry.dwLocalPort) == local.sin_port &&
          entry.dwRemoteAddr == remote.sin_addr.s_addr && static_cast<u_short>(entry.dwRemotePort) == remote.sin_port) {
        return entry.dwOwningPid;
      }
    }
    return 0;
  }
  return 0;
}

}  // namespace

PeerOwner OwnerOfLoopbackPeer(SOCKET socket) {
  sockaddr_in local{};
  sockaddr_in peer{};
  int length = sizeof local;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) {
    return PeerOwner::kUnknown;
  }
  length = sizeof peer;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) {
    return PeerOwner::kUnknown;
  }
  const DWORD process = OwningProcess(peer, local);
  if (process == 0) return PeerOwner::kUnknown;
  if (process == ::GetCurrentProcessId()) return PeerOwner::kCurrentUser;
  auto user = ProcessUserSid(process);
  const std::string& self = CurrentUserId();
  if (!user.ok() || self.empty()) return PeerOwner::kUnknown;
  return *user == self ? PeerOwner::kCurrentUser : PeerOwner::kOtherUser;
}

}  // namespace platform::windows
