// TCP on the loopback interface: a listener on 127.0.0.1 with a port the system grants, the
// connections it accepts, a poller on which one thread waits for all of them at once, and a
// client connection for tests and tools. Nothing here listens on another address. A blocking
// call can be ended from another thread: Shutdown of a connection ends its reads and writes, and
// Wake of a poller ends its Wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"

namespace platform {

// The listener was closed, or the connection was shut down.
inline constexpr base::Sentinel kSocketClosed{"socket_closed", "socket closed"};
// A read or write did not finish before its deadline.
inline constexpr base::Sentinel kSocketTimeout{"socket_timeout", "socket operation timed out"};

using SocketDeadline = std::chrono::steady_clock::time_point;

// Who owns the other end of a loopback connection, as the system tells it.
enum class PeerOwner {
  kCurrentUser,  // the user this process runs as
  kOtherUser,    // another account of this computer
  kUnknown,      // the system did not tell: the client's socket is gone, or its owner cannot be read
};

// What one connection holds of the process's descriptors where the system limits them
// (platform/descriptors.h): its socket.
inline constexpr std::size_t kDescriptorsPerConnection = 1;
// What a listener and the poller that waits on it hold together: the listening socket and the
// two ends of the pipe that wakes the poller.
inline constexpr std::size_t kDescriptorsPerListener = 3;

// One accepted (or dialled) TCP connection, closed when destroyed. Reads belong to one thread and
// writes to one thread (the same or another); Close to whoever owns the connection once neither
// runs. Shutdown may be called from any thread.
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
  // Reads what is available without waiting: the count read, 0 when the peer closed its side,
  // nothing when no byte is waiting.
  base::Result<std::optional<std::size_t>> TryRead(std::span<char> buffer);
  // Writes every byte before `deadline` or fails.
  base::Status WriteAll(std::string_view data, SocketDeadline deadline);
  // Writes what the connection takes at once, without waiting: the count written, 0 when the
  // peer has not taken what was written before.
  base::Result<std::size_t> TryWrite(std::string_view data);
  // Ends both directions at once; reads and writes in progress on other threads return.
  void Shutdown();
  // Tells the peer that nothing more will be written; reading goes on.
  void CloseWrite();
  base::Status Close();
  // Who owns the socket at the other end of this connection on 127.0.0.1: the system's own record
  // of the connection (Linux: its socket diagnostics; Windows: the owning process of its row in the
  // TCP table, and the user of that process's token). A socket its owner has closed, a process
  // whose user cannot be read, and any connection the system has no record of are kUnknown.
  PeerOwner OwnerOfPeer() const;
  // Whether the other end has already ended its side, or reset the connection: what it sent
  // before may still wait to be read, and nothing more will come. Asked of the system without
  // reading or waiting.
  bool PeerEnded() const;

  struct Impl;

 private:
  explicit TcpConnection(std::unique_ptr<Impl> impl);
  friend class TcpListener;
  friend class SocketPoller;
  friend base::Result<TcpConnection> ConnectLoopback(int port);
  std::unique_ptr<Impl> impl_;
};

struct ListenOptions {
#if defined(MORVANE_TEST_HOOKS)
  // Asked before each system call that takes an accepted connection ("accept") and once one was
  // taken, before it is handed out ("set up": where the Windows back end makes its events); a
  // non-zero errno it answers fails that step as the system would have. Tests only.
  std::function<int(std::string_view call)> fail_call;
#endif
};

// A listening socket on 127.0.0.1. Accept and Close belong to one thread.
class TcpListener {
 public:
  TcpListener();
  TcpListener(TcpListener&&) noexcept;
  TcpListener& operator=(TcpListener&&) noexcept;
  ~TcpListener();

  // Listens on 127.0.0.1 on a port the system grants.
  static base::Result<TcpListener> ListenLoopback(ListenOptions options = {});

  int port() const;
  // Takes the next waiting connection without waiting: nothing when no client is waiting,
  // kSocketClosed once Close was called. kExhausted when the process has no descriptor (or the
  // system no memory) left to take the waiting connection, which then stays queued, or to set up
  // the one it took, which is then closed: that one client is refused, and a later call may
  // succeed.
  base::Result<std::optional<TcpConnection>> Accept();
  // Stops listening: clients still queued are refused. Later calls do nothing.
  void Close();

  struct Impl;

 private:
  explicit TcpListener(std::unique_ptr<Impl> impl);
  friend class SocketPoller;
  std::unique_ptr<Impl> impl_;
};

// One connection a poller waits on: what it waits for, and what it found.
struct PollEntry {
  TcpConnection* connection = nullptr;
  bool read = false;   // bytes to read, or the peer's end (or an error) to read
  bool write = false;  // room to write, or an error to write into
  bool readable = false;
  bool writable = false;
};

// Waits on a listener and many connections at once, on one thread. Wake may come from any other.
class SocketPoller {
 public:
  SocketPoller();
  SocketPoller(SocketPoller&&) noexcept;
  SocketPoller& operator=(SocketPoller&&) noexcept;
  ~SocketPoller();

  static base::Result<SocketPoller> Open();

  // Waits until `listener` (when given) has a client waiting, an entry is ready for what it waits
  // for, Wake was called (since the last Wait), or `deadline` (when given) has passed. Fills in
  // each entry's findings; answers whether a client is waiting on the listener.
  base::Result<bool> Wait(TcpListener* listener, std::span<PollEntry> entries, std::optional<SocketDeadline> deadline);
  // Ends the Wait in progress, or the next one, at once.
  void Wake();

  struct Impl;

 private:
  explicit SocketPoller(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A connection to 127.0.0.1:`port`.
base::Result<TcpConnection> ConnectLoopback(int port);

// Has the system hand out a connection to the listening socket `native` (its descriptor, or its
// SOCKET on Windows) only once the client's first bytes have arrived, waiting up to `wait` for
// them: a server that allows a connection a short time for its request then never drops a client
// that was held up between connecting and writing. Answers whether the system does so; Windows
// has no such option.
base::Result<bool> DeferAcceptUntilData(std::intptr_t native, std::chrono::seconds wait);

}  // namespace platform
