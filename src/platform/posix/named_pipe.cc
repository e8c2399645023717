// Named pipes as Unix domain sockets. The socket of "\\.\pipe\<name>" is "<name>.sock" in the
// user's runtime directory, which must be a real directory owned by the user and closed to
// everyone else; "<name>.lock" beside it, locked by the one server that holds the name, stands
// in for the rule that a pipe name has one instance, and lets a server replace the socket file a
// killed predecessor left behind.
//
// The runtime directory is XDG_RUNTIME_DIR. Without it, it is a directory in the user's home
// rather than a name in /tmp, where another user could make that name first and so keep the user
// from ever having a private one. The home is the one the user database gives the user, not
// HOME: like the name in /tmp, it is the same for every process of the user, whatever
// environment each was started with.
#include "platform/named_pipe.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "platform/posix/system_error.h"

namespace platform {

using posix::ErrnoError;
using posix::PathError;
using posix::RetryOnEintr;

namespace {

// The runtime directory cannot be used, for `cause`, which names what a person can mend.
base::Error RuntimeDirectoryError(const std::string& dir, std::string_view cause) {
  return base::Error::Tagged(kUnavailable, "runtime directory " + dir + ": " + std::string(cause));
}

// A directory the user owns and nobody else may use; links are refused.
base::Status CheckPrivateDirectory(const std::string& dir) {
  auto info = Lstat(dir);
  if (!info.ok()) {
    return RuntimeDirectoryError(dir, info.error().Is(kNotExist) ? "does not exist" : info.error().message());
  }
  if (IsReparsePoint(*info)) return RuntimeDirectoryError(dir, "is a symbolic link");
  if (!IsRealDirectory(*info)) return RuntimeDirectoryError(dir, "is not a directory");
  if (info->uid != ::geteuid()) return RuntimeDirectoryError(dir, "is owned by user " + std::to_string(info->uid));
  if ((info->mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info->mode & 07777));
    return RuntimeDirectoryError(dir, std::string("is open to other users (mode ") + mode + ")");
  }
  return base::Ok();
}

// The fallback runtime directory below the user's home.
constexpr std::string_view kFallbackRuntimeDir = ".local/state/morvane-runtime";

// The user's home directory as the user database records it.
base::Result<std::string> UserHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  int err = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
  if (err != 0) return ErrnoError("user database", CurrentUserId(), err);
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return PathError("user database", CurrentUserId(), kNotExist);
  }
  return std::string(found->pw_dir);
}

base::Result<std::string> RuntimeDirectory() {
  auto xdg = Getenv("XDG_RUNTIME_DIR");
  if (xdg.has_value() && !xdg->empty()) {
    if (xdg->front() != '/') return RuntimeDirectoryError(*xdg, "is not an absolute path");
    RETURN_IF_ERROR(CheckPrivateDirectory(*xdg));
    return *xdg;
  }
  auto home = UserHome();
  if (!home.ok()) return base::Error::Tagged(kUnavailable, "runtime directory: " + home.error().message());
  const std::string dir = NativePolicy().Join({*home, kFallbackRuntimeDir});
  if (auto made = EnsureDirectory(dir, 0700); !made.ok()) {
    // What stands in the way, when something does; else why it could not be made.
    RETURN_IF_ERROR(CheckPrivateDirectory(dir));
    return RuntimeDirectoryError(dir, made.error().message());
  }
  RETURN_IF_ERROR(CheckPrivateDirectory(dir));
  return dir;
}

// The runtime path of the pipe's socket without its extension.
base::Result<std::string> PipeBasePath(const std::string& name) {
  if (!IsPipeName(name)) return PathError("pipe", name, kInvalidArgument);
  ASSIGN_OR_RETURN(std::string dir, RuntimeDirectory());
  return dir + "/" + name.substr(kPipeNamePrefix.size());
}

// The address of the socket file `path`. A path too long for an address is reached through its
// directory, opened (no link) and held with the address: /proc/self/fd/<n>/<file name>.
struct SocketAddress {
  sockaddr_un address{};
  File directory;
};

base::Result<SocketAddress> AddressOf(const std::string& path) {
  SocketAddress socket_address;
  socket_address.address.sun_family = AF_UNIX;
  std::string usable = path;
  if (usable.size() >= sizeof socket_address.address.sun_path) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = path.substr(0, slash);
    int fd = RetryOnEintr([&] { return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) return ErrnoError("open", dir, errno);
    socket_address.directory = File(fd, dir);
    usable = "/proc/self/fd/" + std::to_string(fd) + path.substr(slash);
    if (usable.size() >= sizeof socket_address.address.sun_path) return PathError("pipe", path, kInvalidArgument);
  }
  std::memcpy(socket_address.address.sun_path, usable.c_str(), usable.size() + 1);
  return socket_address;
}

base::Result<File> NewSocket(const std::string& label) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError("socket", label, errno);
  return File(fd, label);
}

base::Result<PipePeer> PeerOf(const File& socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return ErrnoError("peer credentials", socket.path(), errno);
  }
  return PipePeer{credentials.pid, std::to_string(credentials.uid)};
}

// Takes the name's lock and makes sure the lock file is still the one under the name (a
// server that was just leaving may have removed it between our open and our lock).
base::Result<FileLock> LockInstance(const std::string& path, const std::string& name) {
  auto lock = TryLock(path);
  if (!lock.ok()) {
    if (lock.error().Is(kLocked)) return PathError("create pipe", name, kExist);
    return lock.error();
  }
  auto held = lock->file().Stat();
  auto named = Lstat(path);
  if (!held.ok() || !named.ok() || !SameFile(*held, *named)) return PathError("create pipe", name, kExist);
  return lock;
}

// Removes the lock file while the lock is still held, then lets the lock go.
void ReleaseInstance(FileLock& lock, const std::string& path) {
  if (!lock.held()) return;
  // A lock file left behind is not held by anyone: the next server takes it over.
  base::ConsumeError(Remove(path));
  base::ConsumeError(lock.Close());
}

}  // namespace

PipeConnection::PipeConnection(PipeConnection&& other) noexcept
    : socket_(std::move(other.socket_)),
      peer_(std::move(other.peer_)),
      instance_(std::move(other.instance_)),
      instance_path_(std::move(other.instance_path_)) {}

PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
  if (this != &other) {
    base::ConsumeError(Close());
    socket_ = std::move(other.socket_);
    peer_ = std::move(other.peer_);
    instance_ = std::move(other.instance_);
    instance_path_ = std::move(other.instance_path_);
  }
  return *this;
}

PipeConnection::~PipeConnection() { base::ConsumeError(Close()); }

base::Result<std::size_t> PipeConnection::Read(std::span<char> buffer) {
  if (!socket_.is_open()) return PathError("read", "pipe", kNotExist);
  ssize_t n = RetryOnEintr([&] { return ::recv(socket_.native_handle(), buffer.data(), buffer.size(), 0); });
  if (n < 0) return ErrnoError("read", socket_.path(), errno);
  return static_cast<std::size_t>(n);
}

base::Result<std::size_t> PipeConnection::Write(std::string_view data) {
  if (!socket_.is_open()) return PathError("write", "pipe", kNotExist);
  ssize_t n = RetryOnEintr([&] { return ::send(socket_.native_handle(), data.data(), data.size(), MSG_NOSIGNAL); });
  if (n < 0) return ErrnoError("write", socket_.path(), errno);
  return static_cast<std::size_t>(n);
}

void PipeConnection::Shutdown() {
  if (socket_.is_open()) ::shutdown(socket_.native_handle(), SHUT_RDWR);
}

base::Status PipeConnection::Close() {
  Shutdown();
  base::Status closed = socket_.Close();
  ReleaseInstance(instance_, instance_path_);
  return closed;
}

base::Result<PipeConnection> OpenPipe(const std::string& name) {
  ASSIGN_OR_RETURN(std::string base, PipeBasePath(name));
  const std::string path = base + ".sock";
  ASSIGN_OR_RETURN(File socket, NewSocket(name));
  ASSIGN_OR_RETURN(SocketAddress address, AddressOf(path));
  if (RetryOnEintr([&] {
        return ::connect(socket.native_handle(), reinterpret_cast<const sockaddr*>(&address.address),
                         sizeof address.address);
      }) != 0) {
    // A socket file without a listener is a server that has gone: nobody serves the name.
    if (errno == ENOENT || errno == ECONNREFUSED) return PathError("open pipe", name, kNotExist);
    return ErrnoError("open pipe", name, errno);
  }
  PipeConnection connection;
  ASSIGN_OR_RETURN(connection.peer_, PeerOf(socket));
  connection.socket_ = std::move(socket);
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

void PipeServer::Release() {
  if (socket_.is_open()) {
    base::ConsumeError(socket_.Close());
    // A socket file left behind is replaced by the next server holding the name.
    base::ConsumeError(Remove(socket_path_));
  }
  ReleaseInstance(instance_, instance_path_);
}

base::Result<PipeServer> PipeServer::Create(const std::string& name) {
  ASSIGN_OR_RETURN(std::string base, PipeBasePath(name));
  PipeServer server;
  server.instance_path_ = base + ".lock";
  ASSIGN_OR_RETURN(server.instance_, LockInstance(server.instance_path_, name));
  server.socket_path_ = base + ".sock";
  // Holding the name, whatever socket file is there was left by a server that is gone.
  if (::unlink(server.socket_path_.c_str()) != 0 && errno != ENOENT) {
    return ErrnoError("create pipe", server.socket_path_, errno);
  }
  ASSIGN_OR_RETURN(server.socket_, NewSocket(name));
  ASSIGN_OR_RETURN(SocketAddress address, AddressOf(server.socket_path_));
  if (::bind(server.socket_.native_handle(), reinterpret_cast<const sockaddr*>(&address.address),
             sizeof address.address) != 0) {
    return ErrnoError("create pipe", server.socket_path_, errno);
  }
  if (::chmod(server.socket_path_.c_str(), 0600) != 0 || ::listen(server.socket_.native_handle(), 1) != 0) {
    int err = errno;
    return ErrnoError("create pipe", server.socket_path_, err);
  }
  return server;
}

base::Result<PipeConnection> PipeServer::Accept() {
  if (!socket_.is_open()) return PathError("accept", "pipe", kNotExist);
  int fd = RetryOnEintr([&] { return ::accept4(socket_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC); });
  if (fd < 0) return ErrnoError("accept", socket_path_, errno);
  File socket(fd, socket_.path());
  ASSIGN_OR_RETURN(PipePeer peer, PeerOf(socket));
  // No second client: the socket goes; the name stays with the connection.
  base::ConsumeError(socket_.Close());
  // Nobody can connect to a closed socket; a file left behind is replaced by the next server.
  base::ConsumeError(Remove(socket_path_));
  PipeConnection connection;
  connection.socket_ = std::move(socket);
  connection.peer_ = std::move(peer);
  connection.instance_ = std::move(instance_);
  connection.instance_path_ = std::move(instance_path_);
  return connection;
}

}  // namespace platform
