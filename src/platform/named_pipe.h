// Local named pipes between two processes of one user, Windows-shaped: a pipe is named
// "\\.\pipe\<name>", its server end is the only instance of that name and accepts one client,
// and each end learns which process and which user sits at the other end. On Windows a pipe is
// made by CreateNamedPipeW as the one instance of its name, with an access list that admits only
// the system and the user and refusing remote clients; the peer is the process the system names
// for the other end, and the user of that process's token. Here a pipe is an owner-only Unix
// domain socket in the user's runtime directory (XDG_RUNTIME_DIR, else a private directory in
// the user's home, which no other user can make first), and the peer is what the kernel reports
// for the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file.h"
#include "platform/file_lock.h"

namespace platform {

inline constexpr std::string_view kPipeNamePrefix = R"(\\.\pipe\)";

// Whether `name` is the prefix followed by 1 to 64 letters, digits, ".", "_" or "-".
bool IsPipeName(std::string_view name);

// Who sits at the other end, as the system saw it when the connection was made.
struct PipePeer {
  std::int64_t process_id = 0;
  std::string user_id;  // in the form of CurrentUserId()
};

// One end of a connected pipe. Reads and writes block; Shutdown from another thread ends them.
class PipeConnection {
 public:
  PipeConnection() = default;
  PipeConnection(PipeConnection&& other) noexcept;
  PipeConnection& operator=(PipeConnection&& other) noexcept;
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;
  ~PipeConnection();

  bool is_open() const { return socket_.is_open(); }
  const PipePeer& peer() const { return peer_; }

  // Up to buffer.size() bytes; 0 once the other end closed or this end was shut down.
  base::Result<std::size_t> Read(std::span<char> buffer);
  // How many bytes went out; an error once the other end closed (never a signal).
  base::Result<std::size_t> Write(std::string_view data);
  // Ends both directions, so a Read or Write blocked on another thread returns at once. The
  // connection stays open until Close. Safe from any thread, and more than once.
  void Shutdown();
  // Releases the connection (and, on the server end, the pipe's name). Later calls do nothing.
  // What this end wrote stays readable for the other end (a Windows server end must wait for the
  // client to drain the pipe before it disconnects, which would discard it).
  base::Status Close();

 private:
  friend base::Result<PipeConnection> OpenPipe(const std::string& name);
  friend class PipeServer;
  File socket_;
  PipePeer peer_;
  // Server end only: the lock that makes this the one instance of its name.
  FileLock instance_;
  std::string instance_path_;
  // Windows: the event Shutdown sets, which every Read and Write waits on beside its own
  // operation (a pipe end there cannot be shut down, only its operations cancelled). Unused here.
  File shutdown_event_;
};

// One attempt to open the pipe a server offers under `name`, as a client would open the file of
// a pipe. kNotExist while no server offers it; kInvalidArgument for a malformed name;
// kUnavailable when the runtime directory is not private to the user.
base::Result<PipeConnection> OpenPipe(const std::string& name);

// The server end of one pipe instance.
class PipeServer {
 public:
  PipeServer() = default;
  PipeServer(PipeServer&& other) noexcept;
  PipeServer& operator=(PipeServer&& other) noexcept;
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;
  ~PipeServer();

  // Creates the pipe as the only instance of its name: kExist while another instance (of any
  // process) holds the name; kInvalidArgument for a malformed name; kUnavailable when the
  // runtime directory is not private to the user.
  static base::Result<PipeServer> Create(const std::string& name);

  // Waits, without a time limit, for one client and hands over the connection, which keeps the
  // name until it is closed. The server accepts no second client.
  base::Result<PipeConnection> Accept();

 private:
  void Release();
  File socket_;
  std::string socket_path_;
  FileLock instance_;
  std::string instance_path_;
};

}  // namespace platform
