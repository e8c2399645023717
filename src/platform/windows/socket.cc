// Loopback TCP with Winsock: not written yet. Listening or connecting answers kUnsupported, so no
// connection exists to call the rest on.
#include "platform/socket.h"

#include "platform/windows/system_error.h"

namespace platform {

struct TcpConnection::Impl {};

TcpConnection::TcpConnection() = default;
TcpConnection::TcpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpConnection::TcpConnection(TcpConnection&&) noexcept = default;
TcpConnection& TcpConnection::operator=(TcpConnection&&) noexcept = default;
TcpConnection::~TcpConnection() = default;

bool TcpConnection::is_open() const { return false; }

base::Result<std::size_t> TcpConnection::Read(std::span<char>, SocketDeadline) { return kSocketClosed; }

base::Status TcpConnection::WriteAll(std::string_view, SocketDeadline) { return kSocketClosed; }

void TcpConnection::Shutdown() {}

void TcpConnection::CloseWrite() {}

bool TcpConnection::WaitPeerClosed() { return false; }

void TcpConnection::StopWaiting() {}

base::Status TcpConnection::Close() { return base::Ok(); }

struct TcpListener::Impl {};

TcpListener::TcpListener() = default;
TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&&) noexcept = default;
TcpListener::~TcpListener() = default;

base::Result<TcpListener> TcpListener::ListenLoopback(ListenOptions) { return windows::NotYetSupported("listen on 127.0.0.1"); }

int TcpListener::port() const { return 0; }

base::Result<TcpConnection> TcpListener::Accept() { return kSocketClosed; }

void TcpListener::Close() {}

base::Result<TcpConnection> ConnectLoopback(int port) {
  return windows::NotYetSupported("connect to 127.0.0.1:" + std::to_string(port));
}

}  // namespace platform
