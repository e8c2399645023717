// TCP on the loopback interface: a listener on 127.0.0.1 with a port the system grants, the
// connections it accepts, and a client connection for tests and tools. Nothing here listens on
// another address. Blocking calls can be ended from another thread: Close of the listener ends
// an Accept, Shutdown of a connection ends its reads and writes, and StopWaiting ends a
// WaitPeerClosed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/result.h"

namespace platform {

// The listener was closed, or the connection was shut down.
inline constexpr base::Sentinel kSocketClosed{"socket_closed", "socket closed"};
// A read or write did not finish before its deadline.
inline constexpr base::Sentinel kSocketTimeout{"socket_timeout", "socket operation timed out"};

using SocketDeadline = std::chrono::steady_clock::time_point;

// What one connection holds of the process's descriptors where the system limits them
// (platform/descriptors.h): its socket and the two ends of the pipe that wakes its waits.
inline constexpr std::size_t kDescriptorsPerConnection = 3;

// One accepted (or dialled) TCP connection, closed when destroyed. Read, WriteAll and Close
// belong to one owner thread; Shutdown, WaitPeerClosed and StopWaiting may be called from others.
class TcpConnection {
 public:
  TcpConnection();
  TcpConnection(TcpConnection&&) noexcept;
  TcpConnection& operator=(TcpConnection&&) noexcept;
  ~TcpConnection();

  bool is_open() const;
  // Reads what is available, waiting until `deadline`; 0 means the peer closed its side.
  // kSocketTimeout when nothing arrived in time, kSocketClosed after Shutdown.
  base::Result<std::size_t> Read(std::span<char> buffer, SocketDeadline deadline);
  // Writes every byte before `deadline` or fails.
  base::Status WriteAll(std::string_view data, SocketDeadline deadline);
  // Writes what the connection takes at once, without waiting: the count written, 0 when the
  // peer has not taken what was written before.
  base::Result<std::size_t> TryWrite(std::string_view data);
  // Ends both directions at once; reads and writes in progress on other threads return.
  void Shutdown();
  // Tells the peer that nothing more will be written; reading goes on.
  void CloseWrite();
  // Blocks until the peer has closed the connection (true) or StopWaiting was called (false).
  // Data the peer sends meanwhile is left unread.
  bool WaitPeerClosed();
  void StopWaiting();
  base::Status Close();

  struct Impl;

 private:
  explicit TcpConnection(std::unique_ptr<Impl> impl);
  friend class TcpListener;
  friend base::Result<TcpConnection> ConnectLoopback(int port);
  std::unique_ptr<Impl> impl_;
};

struct ListenOptions {
#if defined(MORVANE_TEST_HOOKS)
  // Asked before each system call that takes or sets up an accepted connection, with its name
  // ("accept", then "wake pipe"); a non-zero errno it answers fails that call as the system
  // would have. Tests only.
  std::function<int(std::string_view call)> fail_call;
#endif
};

// A listening socket on 127.0.0.1. Accept belongs to one thread; Close may come from any other.
class TcpListener {
 public:
  TcpListener();
  TcpListener(TcpListener&&) noexcept;
  TcpListener& operator=(TcpListener&&) noexcept;
  ~TcpListener();

  // Listens on 127.0.0.1 on a port the system grants.
  static base::Result<TcpListener> ListenLoopback(ListenOptions options = {});

  int port() const;
  // Waits for the next connection; kSocketClosed once Close was called. kExhausted when the
  // process has no descriptor (or the system no memory) left to take the waiting connection, or
  // to set up the one it took, which is then closed: that one client is refused, and a later
  // call may succeed.
  base::Result<TcpConnection> Accept();
  // Stops listening and ends a waiting Accept. Later calls do nothing.
  void Close();

  struct Impl;

 private:
  explicit TcpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A connection to 127.0.0.1:`port`.
base::Result<TcpConnection> ConnectLoopback(int port);

}  // namespace platform
