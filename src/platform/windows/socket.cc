// Loopback TCP with Winsock. Every socket is non-blocking and not inheritable. A connection's call
// is tried first and waits only when the socket would block, on the socket's network event (armed
// with WSAEventSelect for what the call needs, which records at once a condition that already
// holds) together with the event Shutdown sets, so no wait needs a socket to be closed under it.
// A poller waits with WSAPoll, which has no limit on the sockets it waits for; another thread
// ends its wait through a datagram the poller's own socket sends to itself.
#include "platform/socket.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/windows/peer_owner.h"
#include "platform/windows/system_error.h"

namespace platform {

namespace windows {

// A manual-reset event, or an auto-reset one.
struct WinsockEvent {
  HANDLE handle = nullptr;
  WinsockEvent() = default;
  WinsockEvent(const WinsockEvent&) = delete;
  WinsockEvent& operator=(const WinsockEvent&) = delete;
  ~WinsockEvent() {
    if (handle != nullptr) ::CloseHandle(handle);
  }
  base::Status Open(bool manual_reset) {
    handle = ::CreateEventW(nullptr, manual_reset ? TRUE : FALSE, FALSE, nullptr);
    if (handle == nullptr) return windows::LastError("event");
    return base::Ok();
  }
};

}  // namespace windows

namespace {

// Winsock's own codes answered as the sentinels the rest of the system knows.
base::Error SocketError(std::string_view call, int code) {
  switch (code) {
    case WSAEMFILE:
    case WSAENOBUFS:
      return base::Error(kExhausted).Wrap(std::string(call) + ": winsock error " + std::to_string(code));
    case WSAEACCES:
      return base::Error(kPermission).Wrap(std::string(call) + ": winsock error " + std::to_string(code));
    case WSAECONNREFUSED:
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETDOWN:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAETIMEDOUT:
      return base::Error(kUnavailable).Wrap(std::string(call) + ": winsock error " + std::to_string(code));
    default:
      return windows::SystemError(call, "127.0.0.1", static_cast<DWORD>(code));
  }
}

base::Error LastSocketError(std::string_view call) { return SocketError(call, ::WSAGetLastError()); }

// Winsock is started once for the process and never cleaned up: sockets may live until exit.
base::Status StartWinsock() {
  static const int started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return SocketError("WSAStartup", started);
  return base::Ok();
}

// Milliseconds left until `deadline` for a wait, at least 0.
DWORD WaitTimeout(SocketDeadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // Rounded up so that a wait never ends just before its deadline.
  return static_cast<DWORD>(std::min<std::int64_t>(left.count() + 1, 1'000'000));
}

// How long a poller waits on a listener before it says to look at its queue again. Under Wine, on
// a loaded machine, a listener was seen to stop taking clients while they queued (7 of 73 taken,
// then none); a look every few seconds takes them even when a connection's notification went
// missing. Where every connection is signalled, this costs one empty accept() per interval.
constexpr std::chrono::milliseconds kAcceptLookAgain{2000};

// Errors of accept() that belong to one client, not to the listener: the peer gave up between
// the wait and accept(), or the connection was reset meanwhile.
bool AcceptRetries(int code) {
  return code == WSAEWOULDBLOCK || code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAEINTR ||
         code == WSAENETDOWN;
}

SOCKET NewSocket(int type, int protocol) {
  return ::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

base::Status MakeNonBlocking(SOCKET s) {
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) return LastSocketError("ioctlsocket");
  return base::Ok();
}

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  return address;
}

// What ends a wait: the socket's condition (kOk), the stop event, or the deadline.
enum class Woken { kSocket, kStop, kTimeout, kFailed };

Woken WaitForSocket(SOCKET s, HANDLE network, long events, HANDLE stop, DWORD timeout) {
  if (::WSAEventSelect(s, network, events) != 0) return Woken::kFailed;
  const HANDLE handles[2] = {stop, network};
  const DWORD woken = ::WaitForMultipleObjects(2, handles, FALSE, timeout);
  if (woken == WAIT_OBJECT_0) return Woken::kStop;
  if (woken == WAIT_OBJECT_0 + 1) {
    WSANETWORKEVENTS happened;
    ::WSAEnumNetworkEvents(s, network, &happened);  // resets the event
    return Woken::kSocket;
  }
  if (woken == WAIT_TIMEOUT) return Woken::kTimeout;
  return Woken::kFailed;
}

}  // namespace

struct TcpConnection::Impl {
  SOCKET socket = INVALID_SOCKET;
  windows::WinsockEvent network;     // the socket's network events
  windows::WinsockEvent shut_event;  // set by Shutdown, for good
  std::atomic<bool> shut{false};

  ~Impl() {
    if (socket != INVALID_SOCKET) ::closesocket(socket);
  }

  base::Status Open() {
    RETURN_IF_ERROR(network.Open(false));
    return shut_event.Open(true);
  }

  // Waits for `events` on the socket until `deadline`.
  base::Status Wait(long events, SocketDeadline deadline) const {
    for (;;) {
      if (shut) return kSocketClosed;
      switch (WaitForSocket(socket, network.handle, events, shut_event.handle, WaitTimeout(deadline))) {
        case Woken::kSocket:
          return base::Ok();
        case Woken::kStop:
          return kSocketClosed;
        case Woken::kFailed:
          return LastSocketError("wait on socket");
        case Woken::kTimeout:
          if (std::chrono::steady_clock::now() >= deadline) return kSocketTimeout;
          break;
      }
    }
  }
};

TcpConnection::TcpConnection() = default;
TcpConnection::TcpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpConnection::TcpConnection(TcpConnection&&) noexcept = default;
TcpConnection& TcpConnection::operator=(TcpConnection&&) noexcept = default;
TcpConnection::~TcpConnection() = default;

bool TcpConnection::is_open() const { return impl_ != nullptr && impl_->socket != INVALID_SOCKET; }

base::Result<std::size_t> TcpConnection::Read(std::span<char> buffer, SocketDeadline deadline) {
  if (!is_open()) return kSocketClosed;
  for (;;) {
    ASSIGN_OR_RETURN(std::optional<std::size_t> n, TryRead(buffer));
    if (n) return *n;
    RETURN_IF_ERROR(impl_->Wait(FD_READ | FD_CLOSE, deadline));
  }
}

base::Result<std::optional<std::size_t>> TcpConnection::TryRead(std::span<char> buffer) {
  if (!is_open() || impl_->shut) return kSocketClosed;
  const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  const int n = ::recv(impl_->socket, buffer.data(), size, 0);
  if (n >= 0) {
    if (n == 0 && impl_->shut) return kSocketClosed;
    return std::optional<std::size_t>(static_cast<std::size_t>(n));
  }
  const int code = ::WSAGetLastError();
  if (impl_->shut) return kSocketClosed;
  if (code == WSAEWOULDBLOCK) return std::optional<std::size_t>();
  return SocketError("recv", code);
}

base::Status TcpConnection::WriteAll(std::string_view data, SocketDeadline deadline) {
  if (!is_open()) return kSocketClosed;
  while (!data.empty()) {
    ASSIGN_OR_RETURN(std::size_t n, TryWrite(data));
    if (n > 0) {
      data.remove_prefix(n);
      continue;
    }
    RETURN_IF_ERROR(impl_->Wait(FD_WRITE | FD_CLOSE, deadline));
  }
  return base::Ok();
}

base::Result<std::size_t> TcpConnection::TryWrite(std::string_view data) {
  if (!is_open() || impl_->shut) return kSocketClosed;
  const int size = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
  const int n = ::send(impl_->socket, data.data(), size, 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  const int code = ::WSAGetLastError();
  if (impl_->shut) return kSocketClosed;
  if (code == WSAEWOULDBLOCK) return 0;
  return SocketError("send", code);
}

void TcpConnection::Shutdown() {
  if (!is_open()) return;
  impl_->shut = true;
  ::SetEvent(impl_->shut_event.handle);
  ::shutdown(impl_->socket, SD_BOTH);
}

void TcpConnection::CloseWrite() {
  if (is_open()) ::shutdown(impl_->socket, SD_SEND);
}

base::Status TcpConnection::Close() {
  if (!is_open()) return base::Ok();
  const SOCKET s = std::exchange(impl_->socket, INVALID_SOCKET);
  if (::closesocket(s) != 0) return LastSocketError("close socket");
  return base::Ok();
}

PeerOwner TcpConnection::OwnerOfPeer() const {
  return is_open() ? windows::OwnerOfLoopbackPeer(impl_->socket) : PeerOwner::kUnknown;
}

bool TcpConnection::PeerEnded() const {
  if (!is_open()) return true;
  // WSAPoll tells a stream disconnected (the peer's FIN, or a reset) with POLLHUP, beside
  // POLLRDNORM while bytes it sent before wait to be read.
  WSAPOLLFD entry{impl_->socket, POLLRDNORM, 0};
  if (::WSAPoll(&entry, 1, 0) == SOCKET_ERROR) return false;
  return (entry.revents & (POLLHUP | POLLERR)) != 0;
}

struct TcpListener::Impl {
  SOCKET socket = INVALID_SOCKET;
  int port = 0;
  bool closed = false;
  ListenOptions options;

  ~Impl() {
    if (socket != INVALID_SOCKET) ::closesocket(socket);
  }

  // The errno a test makes `call` fail with, or 0.
  int InjectedFailure([[maybe_unused]] std::string_view call) const {
#if defined(MORVANE_TEST_HOOKS)
    if (options.fail_call) return options.fail_call(call);
#endif
    return 0;
  }
};

namespace {

// An errno a test injected, as the Winsock code the same failure has.
int InjectedSocketCode(int injected) {
  switch (injected) {
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    case ENOMEM:
    case ENOBUFS:
      return WSAENOBUFS;
    default:
      return WSAEINVAL;
  }
}

}  // namespace

TcpListener::TcpListener() = default;
TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&&) noexcept = default;
TcpListener::~TcpListener() = default;

base::Result<TcpListener> TcpListener::ListenLoopback(ListenOptions options) {
  RETURN_IF_ERROR(StartWinsock());
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->socket = NewSocket(SOCK_STREAM, IPPROTO_TCP);
  if (impl->socket == INVALID_SOCKET) return LastSocketError("socket");
  // No other socket may take this port while it is ours.
  BOOL exclusive = TRUE;
  if (::setsockopt(impl->socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive) != 0) {
    return LastSocketError("setsockopt");
  }
  sockaddr_in address = LoopbackAddress(0);
  if (::bind(impl->socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return LastSocketError("bind 127.0.0.1");
  }
  if (::listen(impl->socket, SOMAXCONN) != 0) return LastSocketError("listen");
  int length = sizeof address;
  if (::getsockname(impl->socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return LastSocketError("getsockname");
  }
  impl->port = ::ntohs(address.sin_port);
  RETURN_IF_ERROR(MakeNonBlocking(impl->socket));
  return TcpListener(std::move(impl));
}

int TcpListener::port() const { return impl_ == nullptr ? 0 : impl_->port; }

base::Result<std::optional<TcpConnection>> TcpListener::Accept() {
  if (impl_ == nullptr || impl_->closed) return kSocketClosed;
  for (;;) {
    SOCKET accepted = INVALID_SOCKET;
    int code = 0;
    if (int injected = impl_->InjectedFailure("accept"); injected != 0) {
      // As the system would fail it: the client stays queued for a later call.
      code = InjectedSocketCode(injected);
    } else {
      accepted = ::accept(impl_->socket, nullptr, nullptr);
      if (accepted == INVALID_SOCKET) code = ::WSAGetLastError();
    }
    if (accepted == INVALID_SOCKET) {
      if (code == WSAEWOULDBLOCK) return std::optional<TcpConnection>();
      if (AcceptRetries(code)) continue;
      return SocketError("accept", code);
    }
    // Owning the socket from here on, so a failed set-up closes it: that client is refused.
    auto connection = std::make_unique<TcpConnection::Impl>();
    connection->socket = accepted;
    if (int injected = impl_->InjectedFailure("set up"); injected != 0) {
      return SocketError("event", InjectedSocketCode(injected));
    }
    if (!connection->Open().ok()) return base::Error(kExhausted).Wrap("event for an accepted connection");
    // Should making it non-blocking fail, the fault is this socket's: its client is refused
    // alone, and the listener goes on.
    if (!MakeNonBlocking(accepted).ok()) continue;
    return std::optional<TcpConnection>(TcpConnection(std::move(connection)));
  }
}

void TcpListener::Close() {
  if (impl_ == nullptr || impl_->closed) return;
  impl_->closed = true;
  // Refuses further connections at once.
  const SOCKET s = std::exchange(impl_->socket, INVALID_SOCKET);
  ::closesocket(s);
}

struct SocketPoller::Impl {
  // A datagram socket bound to 127.0.0.1 and connected to itself: what Wake sends, the wait reads.
  SOCKET wake = INVALID_SOCKET;
  std::vector<WSAPOLLFD> entries;
  std::vector<std::size_t> owners;

  ~Impl() {
    if (wake != INVALID_SOCKET) ::closesocket(wake);
  }

  void Drain() const {
    char buffer[64];
    while (::recv(wake, buffer, sizeof buffer, 0) > 0) {
    }
  }
};

SocketPoller::SocketPoller() = default;
SocketPoller::SocketPoller(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SocketPoller::SocketPoller(SocketPoller&&) noexcept = default;
SocketPoller& SocketPoller::operator=(SocketPoller&&) noexcept = default;
SocketPoller::~SocketPoller() = default;

base::Result<SocketPoller> SocketPoller::Open() {
  RETURN_IF_ERROR(StartWinsock());
  auto impl = std::make_unique<Impl>();
  impl->wake = NewSocket(SOCK_DGRAM, IPPROTO_UDP);
  if (impl->wake == INVALID_SOCKET) return LastSocketError("socket");
  sockaddr_in address = LoopbackAddress(0);
  if (::bind(impl->wake, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return LastSocketError("bind 127.0.0.1");
  }
  int length = sizeof address;
  if (::getsockname(impl->wake, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return LastSocketError("getsockname");
  }
  // Connected to its own address, it takes datagrams from nobody else.
  if (::connect(impl->wake, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return LastSocketError("connect 127.0.0.1");
  }
  RETURN_IF_ERROR(MakeNonBlocking(impl->wake));
  return SocketPoller(std::move(impl));
}

base::Result<bool> SocketPoller::Wait(TcpListener* listener, std::span<PollEntry> entries,
                                      std::optional<SocketDeadline> deadline) {
  if (impl_ == nullptr) return kSocketClosed;
  // Only sockets waited for are handed to WSAPoll, each with where its entry is.
  std::vector<WSAPOLLFD>& polled = impl_->entries;
  std::vector<std::size_t>& owners = impl_->owners;
  polled.clear();
  owners.clear();
  polled.push_back({impl_->wake, POLLRDNORM, 0});
  const bool listening = listener != nullptr && listener->impl_ != nullptr && !listener->impl_->closed;
  if (listening) polled.push_back({listener->impl_->socket, POLLRDNORM, 0});
  const std::size_t first = polled.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    PollEntry& entry = entries[i];
    entry.readable = entry.writable = false;
    const short events = static_cast<short>((entry.read ? POLLRDNORM : 0) | (entry.write ? POLLWRNORM : 0));
    // Without any interest an entry is left out: its hang-up alone would end every wait at once.
    if (events == 0 || entry.connection == nullptr || !entry.connection->is_open()) continue;
    polled.push_back({entry.connection->impl_->socket, events, 0});
    owners.push_back(i);
  }
  std::optional<SocketDeadline> until = deadline;
  const SocketDeadline look_again = std::chrono::steady_clock::now() + kAcceptLookAgain;
  if (listening && (!until || look_again < *until)) until = look_again;
  const INT timeout = until ? static_cast<INT>(WaitTimeout(*until)) : -1;
  const int n = ::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeout);
  if (n == SOCKET_ERROR) return LastSocketError("WSAPoll");
  if (polled[0].revents != 0) impl_->Drain();
  constexpr short kEnded = POLLHUP | POLLERR;
  for (std::size_t k = 0; k < owners.size(); ++k) {
    const short revents = polled[first + k].revents;
    PollEntry& entry = entries[owners[k]];
    entry.readable = entry.read && (revents & (POLLRDNORM | kEnded)) != 0;
    entry.writable = entry.write && (revents & (POLLWRNORM | kEnded)) != 0;
  }
  if (!listening) return false;
  // At the end of a wait bounded by the look at the queue, the queue is looked at.
  const bool looked_again = n == 0 && (!deadline || look_again < *deadline);
  return (polled[1].revents & (POLLRDNORM | kEnded)) != 0 || looked_again;
}

void SocketPoller::Wake() {
  if (impl_ == nullptr) return;
  const char byte = 1;
  // A wake already waiting (or a full queue of them) wakes the wait as well.
  ::send(impl_->wake, &byte, 1, 0);
}

base::Result<TcpConnection> ConnectLoopback(int port) {
  RETURN_IF_ERROR(StartWinsock());
  auto impl = std::make_unique<TcpConnection::Impl>();
  RETURN_IF_ERROR(impl->Open());
  impl->socket = NewSocket(SOCK_STREAM, IPPROTO_TCP);
  if (impl->socket == INVALID_SOCKET) return LastSocketError("socket");
  sockaddr_in address = LoopbackAddress(port);
  if (::connect(impl->socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return LastSocketError("connect 127.0.0.1");
  }
  RETURN_IF_ERROR(MakeNonBlocking(impl->socket));
  return TcpConnection(std::move(impl));
}

// Winsock hands out a connection as soon as it is made; only AcceptEx can wait for its first
// bytes, and that takes the accepting over.
base::Result<bool> DeferAcceptUntilData(std::intptr_t, std::chrono::seconds) { return false; }

}  // namespace platform
