// The POSIX side of the standard streams: stdin polled beside a wake-up pipe, SIGPIPE ignored,
// isatty for the terminal questions; a terminal here takes the UTF-8 bytes of a person's text.
#include "platform/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>

#include "platform/posix/system_error.h"

namespace platform {

using posix::ErrnoError;
using posix::RetryOnEintr;

struct InterruptibleStdin::Impl {
  int wake_read = -1;
  int wake_write = -1;
  // Set by Wake, possibly while another thread is inside Read, and never cleared.
  std::atomic<bool> woken{false};

  // A descriptor still at -1 was never opened, as when pipe2 fails in Open.
  ~Impl() {
    if (wake_read >= 0) ::close(wake_read);
    if (wake_write >= 0) ::close(wake_write);
  }
};

InterruptibleStdin::InterruptibleStdin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InterruptibleStdin::~InterruptibleStdin() = default;

base::Result<std::unique_ptr<InterruptibleStdin>> InterruptibleStdin::Open() {
  auto impl = std::make_unique<Impl>();
  int fds[2];
  // Non-blocking, so that Wake cannot hang on a full pipe.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return ErrnoError("pipe", errno);
  impl->wake_read = fds[0];
  impl->wake_write = fds[1];
  return std::unique_ptr<InterruptibleStdin>(new InterruptibleStdin(std::move(impl)));
}

// Blocks until there is input, the end of input or a Wake. The last two both answer 0. A wake is
// permanent: its byte is never drained and the flag stays set, so every later Read answers 0 too.
base::Result<std::size_t> InterruptibleStdin::Read(std::span<char> buffer) {
  for (;;) {
    if (impl_->woken) return std::size_t{0};
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {impl_->wake_read, POLLIN, 0}};
    if (RetryOnEintr([&] { return ::poll(fds, 2, -1); }) < 0) return ErrnoError("poll", "stdin", errno);
    // Checked before stdin, so a wake wins when both are ready, and the pending input stays
    // unread.
    if (fds[1].revents != 0 || impl_->woken) return std::size_t{0};
    if (fds[0].revents == 0) continue;
    ssize_t n = RetryOnEintr([&] { return ::read(STDIN_FILENO, buffer.data(), buffer.size()); });
    if (n < 0) {
      // Stdin may be non-blocking, and another process sharing it can take the bytes between poll
      // and read; wait again.
      if (errno == EAGAIN) continue;
      return ErrnoError("read", "stdin", errno);
    }
    return static_cast<std::size_t>(n);
  }
}

void InterruptibleStdin::Wake() {
  // The flag stops a Read that has yet to poll; the byte ends a poll that is already blocking.
  impl_->woken = true;
  const char byte = 1;
  posix::WriteIgnoringFailure(impl_->wake_write, &byte, 1);
}

base::Result<std::size_t> ReadStdin(const base::Context& ctx, std::span<char> buffer) {
  if (auto ended = ctx.Err()) return *ended;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return ErrnoError("pipe", errno);
  struct WakePipe {
    int read_end, write_end;
    ~WakePipe() {
      ::close(read_end);
      ::close(write_end);
    }
  } wake{fds[0], fds[1]};
  // Declared after the pipe, so it is unregistered (and waited for) before the pipe closes.
  base::Context::Registration cancelled = ctx.OnCancel([&wake] {
    // Only ends the poll; the reason for the cancellation is read from the context at the top of
    // the loop.
    const char byte = 1;
    posix::WriteIgnoringFailure(wake.write_end, &byte, 1);
  });
  for (;;) {
    if (auto ended = ctx.Err()) return *ended;
    // A deadline runs no callback: the wait is cut at it instead.
    int timeout_ms = -1;
    if (auto deadline = ctx.Deadline()) {
      // Rounded up, since 0.4 ms cut to 0 would make the loop spin until the deadline. A passed
      // deadline clamps to 0, and an hour (3,600,000 ms) to 60,000, after which the loop simply
      // polls again; the cap also keeps the cast to int in range.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Context::Clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    pollfd polled[2] = {{STDIN_FILENO, POLLIN, 0}, {wake.read_end, POLLIN, 0}};
    if (RetryOnEintr([&] { return ::poll(polled, 2, timeout_ms); }) < 0) return ErrnoError("poll", "stdin", errno);
    // After a wake or a timeout the context is asked again before any read, so input that arrived
    // together with a cancellation is not consumed.
    if (polled[1].revents != 0 || polled[0].revents == 0) continue;
    ssize_t n = RetryOnEintr([&] { return ::read(STDIN_FILENO, buffer.data(), buffer.size()); });
    if (n < 0) {
      if (errno == EAGAIN) continue;
      return ErrnoError("read", "stdin", errno);
    }
    return static_cast<std::size_t>(n);
  }
}

// Process-wide: a write to a pipe without a reader then fails with EPIPE instead of ending the
// process. An ignored signal stays ignored across exec, which is why the spawn code sets SIGPIPE
// back to its default in children.
base::Status IgnoreBrokenPipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGPIPE, &action, nullptr) != 0) return ErrnoError("sigaction", "SIGPIPE", errno);
  return base::Ok();
}

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }
bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

std::string_view EndOfInputKeys() { return "Ctrl-D"; }

std::ostream& TextStdout() { return std::cout; }
std::ostream& TextStderr() { return std::cerr; }

}  // namespace platform
