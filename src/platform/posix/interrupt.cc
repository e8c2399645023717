// Signals reach the context through a self-pipe: the handler only writes the signal number into a
// non-blocking pipe (async-signal-safe), and an owned thread reads it and cancels the context. The
// pipe lives as long as the process, so a handler still running on another thread while an
// InterruptContext ends never writes into a descriptor that was closed and reused.
#include "platform/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/error.h"
#include "platform/posix/system_error.h"

namespace platform {

using posix::ErrnoError;

namespace {

constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> g_signal_write_fd{-1};
std::atomic<bool> g_active{false};

extern "C" void OnSignal(int sig) {
  int saved_errno = errno;
  int fd = g_signal_write_fd.load();
  if (fd >= 0) {
    auto byte = static_cast<unsigned char>(sig);
    posix::WriteIgnoringFailure(fd, &byte, 1);
  }
  errno = saved_errno;
}

struct SignalPipe {
  int read_fd = -1;
  int write_fd = -1;
  int err = 0;
};

// Created once, never closed.
const SignalPipe& ProcessSignalPipe() {
  static const SignalPipe pipe = [] {
    SignalPipe p;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      p.err = errno;
      return p;
    }
    p.read_fd = fds[0];
    p.write_fd = fds[1];
    return p;
  }();
  return pipe;
}

void Drain(int fd) {
  unsigned char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

struct InterruptContext::Impl {
  int stop_fd = -1;
  std::array<struct sigaction, kSignals.size()> previous{};
  std::atomic<int> first_signal{0};
  std::thread thread;

  void Run(int signal_fd, base::Context context) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      unsigned char byte = 0;
      while (::read(signal_fd, &byte, 1) == 1) {
        int expected = 0;
        first_signal.compare_exchange_strong(expected, byte);
        context.Cancel();
      }
    }
  }
};

InterruptContext::InterruptContext(base::Context context, std::unique_ptr<Impl> impl)
    : context_(std::move(context)), impl_(std::move(impl)) {}

base::Result<std::unique_ptr<InterruptContext>> InterruptContext::Start(const base::Context& parent) {
  const SignalPipe& pipe = ProcessSignalPipe();
  if (pipe.err != 0) return ErrnoError("pipe", pipe.err);
  if (g_active.exchange(true)) {
    return base::Error::Tagged(kUnavailable, "interrupt handling is already active");
  }
  auto impl = std::make_unique<Impl>();
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->stop_fd < 0) {
    g_active = false;
    return ErrnoError("eventfd", errno);
  }
  Drain(pipe.read_fd);
  base::Context context = parent.WithCancel();
  // The thread starts before any handler is installed, so a failure leaves nothing behind.
  try {
    impl->thread = std::thread([raw = impl.get(), fd = pipe.read_fd, context] { raw->Run(fd, context); });
  } catch (const std::system_error& e) {
    ::close(impl->stop_fd);
    g_active = false;
    return base::Error::New(std::string("start interrupt thread: ") + e.what());
  }
  g_signal_write_fd = pipe.write_fd;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &impl->previous[i]);
  return std::unique_ptr<InterruptContext>(new InterruptContext(std::move(context), std::move(impl)));
}

InterruptContext::~InterruptContext() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &impl_->previous[i], nullptr);
  g_signal_write_fd = -1;
  std::uint64_t one = 1;
  posix::WriteIgnoringFailure(impl_->stop_fd, &one, sizeof one);
  impl_->thread.join();
  ::close(impl_->stop_fd);
  g_active = false;
}

std::optional<int> InterruptContext::signal() const {
  int sig = impl_->first_signal.load();
  if (sig == 0) return std::nullopt;
  return sig;
}

}  // namespace platform
