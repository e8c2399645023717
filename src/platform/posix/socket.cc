// Loopback TCP with BSD sockets. Every descriptor is non-blocking and close-on-exec; waits are
// poll() calls. A connection's wait ends when another thread shuts the connection down; a
// poller's wait also watches a pipe that another thread writes to, so it ends without a
// descriptor being closed under it.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/posix/peer_owner.h"
#include "platform/posix/system_error.h"

namespace platform {

using posix::ErrnoError;
using posix::RetryOnEintr;

namespace posix {

// A pipe whose write end wakes a poll() on its read end.
struct WakePipe {
  // There is no destructor: the owner calls CloseBoth, and -1 marks an end that is not open.
  int read_fd = -1;
  int write_fd = -1;

  base::Status Open() {
    int fds[2];
    // Both helpers below rely on O_NONBLOCK: Signal must not hang on a full pipe, and Drain's loop
    // ends when an empty pipe makes read() fail.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return ErrnoError("pipe", errno);
    read_fd = fds[0];
    write_fd = fds[1];
    return base::Ok();
  }
  void Signal() const {
    const char byte = 1;
    // A full pipe already wakes the reader; nothing else can fail here that matters.
    [[maybe_unused]] ssize_t n = RetryOnEintr([&] { return ::write(write_fd, &byte, 1); });
  }
  void Drain() const {
    char buffer[64];
    while (RetryOnEintr([&] { return ::read(read_fd, buffer, sizeof buffer); }) > 0) {
    }
  }
  void CloseBoth() {
    if (read_fd >= 0) ::close(read_fd);
    if (write_fd >= 0) ::close(write_fd);
    read_fd = write_fd = -1;
  }
};

}  // namespace posix

namespace {

// Milliseconds left until `deadline` for poll(), at least 0.
int PollTimeout(SocketDeadline deadline) {
  // The result is capped at 1,000,000 ms, which fits an int; a caller with a later deadline has to
  // poll again, as the Wait of a connection does.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // Round up so that a wait never ends just before its deadline.
  return static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1'000'000));
}

// Errors of accept() that belong to one client, not to the listener: the peer gave up between
// poll() and accept(), or a network error pending on the new connection was passed on.
bool AcceptRetries(int err) {
  // EMFILE and ENFILE are not in the list: with no descriptor free, a retry at once would fail
  // again and Accept would spin.
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Address and port go in network byte order. The cast keeps only 16 bits, so the port must lie
  // within 0 to 65535; 65616 would become 80.
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

struct TcpConnection::Impl {
  int fd = -1;
  // Atomic because Shutdown sets it on one thread while another waits or reads. The descriptor
  // above is a plain int, so Close must not run beside other calls on the connection; Shutdown is
  // the one that may.
  std::atomic<bool> shut{false};

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  // Waits for `events` on the socket until `deadline`.
  base::Status Wait(short events, SocketDeadline deadline) const {
    for (;;) {
      if (shut) return kSocketClosed;
      pollfd entry{fd, events, 0};
      int timeout = PollTimeout(deadline);
      int n = RetryOnEintr([&] { return ::poll(&entry, 1, timeout); });
      if (n < 0) return ErrnoError("poll", errno);
      // Whatever event came counts, a hang-up or an error too: the recv() or send() that follows
      // finds out which it was.
      if (n > 0) return base::Ok();
      // poll() may run out before the deadline because PollTimeout caps it: with 2,500,000 ms
      // left, the loop waits 1,000,000 ms twice and then the rest.
      if (std::chrono::steady_clock::now() >= deadline) return kSocketTimeout;
    }
  }
};

TcpConnection::TcpConnection() = default;
TcpConnection::TcpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpConnection::TcpConnection(TcpConnection&&) noexcept = default;
TcpConnection& TcpConnection::operator=(TcpConnection&&) noexcept = default;
TcpConnection::~TcpConnection() = default;

// False for a default-made or moved-from connection, which has no Impl, and after Close, which
// leaves -1; the other methods start with this test.
bool TcpConnection::is_open() const { return impl_ != nullptr && impl_->fd >= 0; }

base::Result<std::size_t> TcpConnection::Read(std::span<char> buffer, SocketDeadline deadline) {
  if (!is_open()) return kSocketClosed;
  for (;;) {
    RETURN_IF_ERROR(impl_->Wait(POLLIN, deadline));
    // poll() may report a socket ready and recv() still find nothing; the empty result then leads
    // to another wait with the same deadline.
    ASSIGN_OR_RETURN(std::optional<std::size_t> n, TryRead(buffer));
    if (n) return *n;
  }
}

base::Result<std::optional<std::size_t>> TcpConnection::TryRead(std::span<char> buffer) {
  if (!is_open()) return kSocketClosed;
  ssize_t n = RetryOnEintr([&] { return ::recv(impl_->fd, buffer.data(), buffer.size(), MSG_DONTWAIT); });
  if (n >= 0) {
    // After a local Shutdown recv() can return 0 just as at the peer's end of stream, and the flag
    // tells the two apart. Otherwise 0 goes to the caller as the end of the stream, while an empty
    // optional means nothing has come yet.
    if (n == 0 && impl_->shut) return kSocketClosed;
    return std::optional<std::size_t>(static_cast<std::size_t>(n));
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
  return ErrnoError("recv", errno);
}

base::Status TcpConnection::WriteAll(std::string_view data, SocketDeadline deadline) {
  if (!is_open()) return kSocketClosed;
  while (!data.empty()) {
    // A failure here can come after part of the data has gone out, and the caller does not learn
    // how much, so it cannot resume the message.
    RETURN_IF_ERROR(impl_->Wait(POLLOUT, deadline));
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // would by default end the process.
    ssize_t n = RetryOnEintr([&] { return ::send(impl_->fd, data.data(), data.size(), MSG_NOSIGNAL); });
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return ErrnoError("send", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

base::Result<std::size_t> TcpConnection::TryWrite(std::string_view data) {
  if (!is_open() || impl_->shut) return kSocketClosed;
  ssize_t n = RetryOnEintr([&] { return ::send(impl_->fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  return ErrnoError("send", errno);
}

void TcpConnection::Shutdown() {
  if (!is_open()) return;
  // The flag goes first, so that a reader woken by shutdown() already sees it and reports closed
  // rather than the end of the stream.
  impl_->shut = true;
  ::shutdown(impl_->fd, SHUT_RDWR);
}

void TcpConnection::CloseWrite() {
  if (is_open()) ::shutdown(impl_->fd, SHUT_WR);
}

base::Status TcpConnection::Close() {
  if (!is_open()) return base::Ok();
  // The descriptor is given up before close(), even if that fails, so the destructor cannot close
  // the same number again after it has been reused.
  int fd = std::exchange(impl_->fd, -1);
  if (::close(fd) != 0) return ErrnoError("close socket", errno);
  return base::Ok();
}

PeerOwner TcpConnection::OwnerOfPeer() const {
  return is_open() ? posix::OwnerOfLoopbackPeer(impl_->fd) : PeerOwner::kUnknown;
}

bool TcpConnection::PeerEnded() const {
  if (!is_open()) return true;
  // POLLRDHUP: the peer's FIN has come, with or without bytes before it still queued.
  pollfd entry{impl_->fd, POLLIN | POLLRDHUP, 0};
  if (RetryOnEintr([&] { return ::poll(&entry, 1, 0); }) < 0) return false;
  return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

struct TcpListener::Impl {
  int fd = -1;
  int port = 0;
  bool closed = false;
  ListenOptions options;

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  // The errno a test makes `call` fail with, or 0.
  int InjectedFailure([[maybe_unused]] std::string_view call) const {
#if defined(MORVANE_TEST_HOOKS)
    if (options.fail_call) return options.fail_call(call);
#endif
    return 0;
  }
};

TcpListener::TcpListener() = default;
TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&&) noexcept = default;
TcpListener::~TcpListener() = default;

base::Result<TcpListener> TcpListener::ListenLoopback(ListenOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (impl->fd < 0) return ErrnoError("socket", errno);
  // Port 0 lets the system choose a free port, which getsockname() reads back below.
  sockaddr_in address = LoopbackAddress(0);
  if (::bind(impl->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return ErrnoError("bind 127.0.0.1", errno);
  }
  if (::listen(impl->fd, SOMAXCONN) != 0) return ErrnoError("listen", errno);
  socklen_t length = sizeof address;
  if (::getsockname(impl->fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return ErrnoError("getsockname", errno);
  }
  impl->port = ntohs(address.sin_port);
  return TcpListener(std::move(impl));
}

int TcpListener::port() const { return impl_ == nullptr ? 0 : impl_->port; }

base::Result<std::optional<TcpConnection>> TcpListener::Accept() {
  if (impl_ == nullptr || impl_->closed) return kSocketClosed;
  for (;;) {
    int fd = -1;
    if (int injected = impl_->InjectedFailure("accept"); injected != 0) {
      errno = injected;
    } else {
      fd = RetryOnEintr([&] { return ::accept4(impl_->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); });
    }
    if (fd < 0) {
      // This has to come before AcceptRetries, which also lists EAGAIN: an empty queue would
      // otherwise spin here instead of returning.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<TcpConnection>();
      if (AcceptRetries(errno)) continue;
      return ErrnoError("accept", errno);
    }
    // Owning the descriptor from here on, so a failed set-up closes it: that client is refused.
    auto connection = std::make_unique<TcpConnection::Impl>();
    connection->fd = fd;
    if (int injected = impl_->InjectedFailure("set up"); injected != 0) return ErrnoError("set up", injected);
    return std::optional<TcpConnection>(TcpConnection(std::move(connection)));
  }
}

void TcpListener::Close() {
  if (impl_ == nullptr || impl_->closed) return;
  // From here on Accept reports closed and a poller's Wait leaves the listener out, while port()
  // still gives the old number.
  impl_->closed = true;
  // Refuses further connections at once; the descriptor itself goes with the listener.
  ::shutdown(impl_->fd, SHUT_RDWR);
}

struct SocketPoller::Impl {
  posix::WakePipe wake;
  // Kept between waits so that its memory is reused. Slot 0 is the wake pipe, slot 1 the listener,
  // and entry i sits at slot i + 2.
  std::vector<pollfd> entries;

  ~Impl() { wake.CloseBoth(); }
};

SocketPoller::SocketPoller() = default;
SocketPoller::SocketPoller(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SocketPoller::SocketPoller(SocketPoller&&) noexcept = default;
SocketPoller& SocketPoller::operator=(SocketPoller&&) noexcept = default;
SocketPoller::~SocketPoller() = default;

base::Result<SocketPoller> SocketPoller::Open() {
  auto impl = std::make_unique<Impl>();
  RETURN_IF_ERROR(impl->wake.Open());
  return SocketPoller(std::move(impl));
}

base::Result<bool> SocketPoller::Wait(TcpListener* listener, std::span<PollEntry> entries,
                                      std::optional<SocketDeadline> deadline) {
  if (impl_ == nullptr) return kSocketClosed;
  std::vector<pollfd>& polled = impl_->entries;
  polled.clear();
  polled.push_back({impl_->wake.read_fd, POLLIN, 0});
  const bool listening = listener != nullptr && listener->impl_ != nullptr && !listener->impl_->closed;
  // poll() skips a negative descriptor and sets its revents to 0, so an absent listener or entry
  // keeps its slot and the numbering holds.
  polled.push_back({listening ? listener->impl_->fd : -1, POLLIN, 0});
  for (PollEntry& entry : entries) {
    entry.readable = entry.writable = false;
    const short events = static_cast<short>((entry.read ? POLLIN : 0) | (entry.write ? POLLOUT : 0));
    // Without any interest an entry is left out: its hang-up alone would end every wait at once.
    const bool watched = events != 0 && entry.connection != nullptr && entry.connection->is_open();
    polled.push_back({watched ? entry.connection->impl_->fd : -1, events, 0});
  }
  const int timeout = deadline ? PollTimeout(*deadline) : -1;
  int n = ::poll(polled.data(), polled.size(), timeout);
  if (n < 0) {
    // A signal only ends this wait early; the caller looks again.
    if (errno == EINTR) return false;
    return ErrnoError("poll", errno);
  }
  // A Wake that came between two waits is still in the pipe and ends the next one at once, so none
  // is lost; several of them cost a single early return.
  if (polled[0].revents != 0) impl_->wake.Drain();
  constexpr short kEnded = POLLHUP | POLLERR;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const short revents = polled[i + 2].revents;
    // A hang-up or error counts as ready for whatever was asked, so that the caller's next read or
    // write meets it.
    entries[i].readable = entries[i].read && (revents & (POLLIN | kEnded)) != 0;
    entries[i].writable = entries[i].write && (revents & (POLLOUT | kEnded)) != 0;
  }
  // False can mean a timeout, a wake or only connections being ready; the flags set in the entries
  // tell the last case.
  return listening && (polled[1].revents & (POLLIN | kEnded)) != 0;
}

void SocketPoller::Wake() {
  if (impl_ != nullptr) impl_->wake.Signal();
}

base::Result<TcpConnection> ConnectLoopback(int port) {
  auto impl = std::make_unique<TcpConnection::Impl>();
  // Left blocking for connect(), which then returns with the connection made or failed;
  // non-blocking mode is set afterwards.
  impl->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->fd < 0) return ErrnoError("socket", errno);
  sockaddr_in address = LoopbackAddress(port);
  if (RetryOnEintr([&] { return ::connect(impl->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address); }) !=
      0) {
    return ErrnoError("connect 127.0.0.1", errno);
  }
  int flags = ::fcntl(impl->fd, F_GETFL);
  if (flags < 0 || ::fcntl(impl->fd, F_SETFL, flags | O_NONBLOCK) != 0) return ErrnoError("fcntl", errno);
  return TcpConnection(std::move(impl));
}

base::Result<bool> DeferAcceptUntilData(std::intptr_t native, std::chrono::seconds wait) {
  // At least 1, because 0 would turn the option off: a wait of 0 seconds becomes 1.
  const int seconds = static_cast<int>(std::max<std::chrono::seconds::rep>(1, wait.count()));
  if (::setsockopt(static_cast<int>(native), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) != 0) {
    return ErrnoError("setsockopt", errno);
  }
  return true;
}

}  // namespace platform
