// Named pipes with CreateNamedPipeW. The server end is created as the first and only instance of
// its name (FILE_FLAG_FIRST_PIPE_INSTANCE and one instance at most), with a protected access list
// that gives the system and the current user, and nobody else, every right, refusing clients on
// other machines. The client opens the pipe for identification only, so a server that is not
// who the client expects cannot act in the client's name. Each end learns the other's process
// from the system and its user from that process's token.
//
// Both ends do overlapped input and output, so that a Read or Write waits on its own operation and
// on the connection's shutdown event: Shutdown from another thread sets the event and cancels
// what is pending, and a Read or Write begun afterwards ends at once. The server end's Close
// waits until the client has read everything written (a disconnect would discard it), then
// disconnects and closes.
#include "platform/named_pipe.h"

#include <windows.h>
#include <sddl.h>

#include <utility>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/windows/handle.h"
#include "platform/windows/security.h"
#include "platform/windows/system_error.h"

namespace platform {

using windows::LastError;
using windows::PathError;
using windows::UniqueHandle;

namespace {

// Each direction buffers the largest message the program's pipes carry: a frame of a 4-byte
// length and 4096 bytes.
constexpr DWORD kBufferBytes = 4100;
constexpr DWORD kDefaultTimeoutMs = 2000;

base::Result<File> NewEvent() {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return LastError("create event");
  return File(event, "event");
}

bool IsSet(const File& event) { return ::WaitForSingleObject(event.native_handle(), 0) == WAIT_OBJECT_0; }

// The outcome of one overlapped operation on `handle`, which `start` begins with the given
// OVERLAPPED: the byte count, or the system's code. A set `shutdown` event cancels it.
struct Completion {
  DWORD bytes = 0;
  DWORD code = ERROR_SUCCESS;
};

template <class Start>
Completion Overlapped(HANDLE handle, const File& shutdown, Start start) {
  UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return {0, ::GetLastError()};
  OVERLAPPED overlapped{};
  overlapped.hEvent = done.get();
  if (!start(&overlapped)) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_IO_PENDING) return {0, code};
    HANDLE waits[2] = {done.get(), shutdown.native_handle()};
    const DWORD count = shutdown.is_open() ? 2 : 1;
    if (::WaitForMultipleObjects(count, waits, FALSE, INFINITE) != WAIT_OBJECT_0) ::CancelIoEx(handle, &overlapped);
  }
  Completion completion;
  if (!::GetOverlappedResult(handle, &overlapped, &completion.bytes, TRUE)) completion.code = ::GetLastError();
  return completion;
}

// The peer's user; empty when its token cannot be read, which no caller takes for anyone's.
std::string UserOf(ULONG process_id) {
  auto user = windows::ProcessUserSid(process_id);
  return user.ok() ? *user : std::string();
}

}  // namespace

PipeConnection::PipeConnection(PipeConnection&& other) noexcept
    : socket_(std::move(other.socket_)),
      peer_(std::move(other.peer_)),
      instance_(std::move(other.instance_)),
      instance_path_(std::move(other.instance_path_)),
      shutdown_event_(std::move(other.shutdown_event_)) {}

PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
  if (this != &other) {
    base::ConsumeError(Close());
    socket_ = std::move(other.socket_);
    peer_ = std::move(other.peer_);
    instance_ = std::move(other.instance_);
    instance_path_ = std::move(other.instance_path_);
    shutdown_event_ = std::move(other.shutdown_event_);
  }
  return *this;
}

PipeConnection::~PipeConnection() { base::ConsumeError(Close()); }

base::Result<std::size_t> PipeConnection::Read(std::span<char> buffer) {
  if (!socket_.is_open() || IsSet(shutdown_event_)) return std::size_t{0};
  const DWORD size = buffer.size() > kBufferBytes ? kBufferBytes : static_cast<DWORD>(buffer.size());
  HANDLE handle = socket_.native_handle();
  Completion read = Overlapped(handle, shutdown_event_, [&](OVERLAPPED* overlapped) {
    return ::ReadFile(handle, buffer.data(), size, nullptr, overlapped);
  });
  switch (read.code) {
    case ERROR_SUCCESS:
      return std::size_t{read.bytes};
    // The other end went away, or this end was shut down: the end of what arrives.
    case ERROR_BROKEN_PIPE:
    case ERROR_PIPE_NOT_CONNECTED:
    case ERROR_OPERATION_ABORTED:
      return std::size_t{0};
    default:
      return windows::SystemError("read pipe", socket_.path(), read.code);
  }
}

base::Result<std::size_t> PipeConnection::Write(std::string_view data) {
  if (!socket_.is_open() || IsSet(shutdown_event_)) return PathError("write pipe", socket_.path(), kUnavailable);
  const DWORD size = data.size() > kBufferBytes ? kBufferBytes : static_cast<DWORD>(data.size());
  HANDLE handle = socket_.native_handle();
  Completion written = Overlapped(handle, shutdown_event_, [&](OVERLAPPED* overlapped) {
    return ::WriteFile(handle, data.data(), size, nullptr, overlapped);
  });
  if (written.code != ERROR_SUCCESS) return windows::SystemError("write pipe", socket_.path(), written.code);
  return std::size_t{written.bytes};
}

void PipeConnection::Shutdown() {
  if (shutdown_event_.is_open()) ::SetEvent(shutdown_event_.native_handle());
  if (socket_.is_open()) ::CancelIoEx(socket_.native_handle(), nullptr);
}

base::Status PipeConnection::Close() {
  if (socket_.is_open() && !instance_path_.empty()) {
    // The server end: once the client has read what was written (or gone), the instance is
    // disconnected, and its name is free again when the handle closes.
    ::FlushFileBuffers(socket_.native_handle());
    ::DisconnectNamedPipe(socket_.native_handle());
  }
  instance_path_.clear();
  base::ConsumeError(shutdown_event_.Close());
  return socket_.Close();
}

base::Result<PipeConnection> OpenPipe(const std::string& name) {
  if (!IsPipeName(name)) return PathError("open pipe", name, kInvalidArgument);
  ASSIGN_OR_RETURN(std::wstring wide, windows::WidePath("open pipe", name));
  ASSIGN_OR_RETURN(File shutdown, NewEvent());
  HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // The one instance serves another client: nobody offers the pipe to this one.
    if (code == ERROR_PIPE_BUSY) return PathError("open pipe", name, kNotExist);
    return windows::SystemError("open pipe", name, code);
  }
  PipeConnection connection;
  connection.socket_ = File(handle, name);
  connection.shutdown_event_ = std::move(shutdown);
  ULONG server = 0;
  if (!::GetNamedPipeServerProcessId(handle, &server) || server == 0) return LastError("pipe server", name);
  connection.peer_ = {static_cast<std::int64_t>(server), UserOf(server)};
  return connection;
}

PipeServer::PipeServer(PipeServer&& other) noexcept
    : socket_(std::move(other.socket_)),
      socket_path_(std::move(other.socket_path_)),
      instance_(std::move(other.instance_)),
      instance_path_(std::move(other.instance_path_)) {}

PipeServer& PipeServer::operator=(PipeServer&& other) noexcept {
  if (this != &other) {
    Release();
    socket_ = std::move(other.socket_);
    socket_path_ = std::move(other.socket_path_);
    instance_ = std::move(other.instance_);
    instance_path_ = std::move(other.instance_path_);
  }
  return *this;
}

PipeServer::~PipeServer() { Release(); }

void PipeServer::Release() { base::ConsumeError(socket_.Close()); }

base::Result<PipeServer> PipeServer::Create(const std::string& name) {
  if (!IsPipeName(name)) return PathError("create pipe", name, kInvalidArgument);
  ASSIGN_OR_RETURN(std::wstring wide, windows::WidePath("create pipe", name));
  const std::string user = CurrentUserId();
  if (user.empty()) return PathError("create pipe", name, kUnavailable);
  const std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;" + std::wstring(user.begin(), user.end()) + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return LastError("create pipe", name);
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  HANDLE handle = ::CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                     kBufferBytes, kBufferBytes, kDefaultTimeoutMs, &attributes);
  const DWORD code = ::GetLastError();
  ::LocalFree(descriptor);
  if (handle == INVALID_HANDLE_VALUE) {
    // Another instance holds the name: Windows answers access denied, Wine that all instances
    // are busy.
    if (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY) return PathError("create pipe", name, kExist);
    return windows::SystemError("create pipe", name, code);
  }
  PipeServer server;
  server.socket_ = File(handle, name);
  server.socket_path_ = name;
  return server;
}

base::Result<PipeConnection> PipeServer::Accept() {
  if (!socket_.is_open()) return PathError("accept pipe client", socket_path_, kInvalidArgument);
  ASSIGN_OR_RETURN(File shutdown, NewEvent());
  HANDLE handle = socket_.native_handle();
  Completion connected = Overlapped(handle, File(), [&](OVERLAPPED* overlapped) {
    return ::ConnectNamedPipe(handle, overlapped);
  });
  // A client that connected before the wait began is connected too.
  if (connected.code != ERROR_SUCCESS && connected.code != ERROR_PIPE_CONNECTED) {
    return windows::SystemError("accept pipe client", socket_path_, connected.code);
  }
  PipeConnection connection;
  connection.socket_ = std::move(socket_);
  connection.instance_path_ = socket_path_;
  connection.shutdown_event_ = std::move(shutdown);
  ULONG client = 0;
  if (!::GetNamedPipeClientProcessId(handle, &client) || client == 0) return LastError("pipe client", socket_path_);
  connection.peer_ = {static_cast<std::int64_t>(client), UserOf(client)};
  return connection;
}

}  // namespace platform
