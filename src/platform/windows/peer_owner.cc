// The system's TCP table names the process that owns each connection's socket; the user is that
// process's token's. The table of connections (listening sockets left out) is read whole: Windows
// offers no lookup of one row. The client's row is found by its address and port, with the
// accepted socket's as its remote end.
//
// The person's token may open any process of the person's for a limited query: that right is
// granted to the process's own user, and to every caller on a protected process. A process the
// token is refused that right on is therefore not the person's own (another user's, or the
// system's), without the process being opened. The calls that name a process's user without a
// handle (the session service's process enumeration) answer only for the caller's own processes
// unless it is an administrator, so they name no other account either. A process that was opened
// but whose token could not be read, and a row that names no process (Wine names none), prove
// nothing: the client is unknown. iphlpapi is bound when first needed, so that no program maps it
// before it serves a connection.
#include "platform/windows/peer_owner.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/windows/handle.h"
#include "platform/windows/peer_process.h"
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

PeerOwner OwnerOfPeerProcess(const PeerProcess& peer, DWORD self_process, const std::string& self_user) {
  if (peer.id == 0) return PeerOwner::kUnknown;
  if (peer.id == self_process) return PeerOwner::kCurrentUser;
  if (peer.denied) return PeerOwner::kOtherUser;
  if (!peer.user || self_user.empty()) return PeerOwner::kUnknown;
  return *peer.user == self_user ? PeerOwner::kCurrentUser : PeerOwner::kOtherUser;
}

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
  PeerProcess process;
  process.id = OwningProcess(peer, local);
  const DWORD self = ::GetCurrentProcessId();
  if (process.id != 0 && process.id != self) {
    UniqueHandle opened(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process.id));
    if (!opened) {
      process.denied = ::GetLastError() == ERROR_ACCESS_DENIED;
    } else {
      HANDLE token = nullptr;
      if (::OpenProcessToken(opened.get(), TOKEN_QUERY, &token)) {
        UniqueHandle owned(token);
        auto user = TokenUserSid(owned.get());
        if (user.ok()) process.user = std::move(*user);
      }
    }
  }
  return OwnerOfPeerProcess(process, self, CurrentUserId());
}

}  // namespace platform::windows
