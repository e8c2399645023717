// Console control events reach the context through an event: the handler, which the system runs
// on a thread of its own, records the event and sets it, and an owned thread waiting on it cancels
// the context. Closing the console, logging off and shutting down end the process as soon as the
// handler returns, so for those the handler then waits until the InterruptContext ends, which is
// when the program's orderly end is over (the system still ends the process when the time it
// gives runs out). The events live as long as the process, so a handler still running while an
// InterruptContext ends never uses a handle that was closed and reused.
#include "platform/windows/interrupt.h"

#include "platform/interrupt.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <string>
#include <system_error>
#include <thread>

#include "platform/error.h"
#include "platform/windows/system_error.h"

namespace platform {

namespace {

std::atomic<HANDLE> g_signal_event{nullptr};
std::atomic<HANDLE> g_ended_event{nullptr};
std::atomic<int> g_pending_signal{0};
std::atomic<bool> g_active{false};

// Created once, never closed: the signal (auto-reset) and the end of an InterruptContext (manual).
HANDLE ProcessSignalEvent() {
  static const HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return event;
}

HANDLE ProcessEndedEvent() {
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

}  // namespace

namespace windows {

// Ctrl-C and Ctrl-Break read as an interrupt, closing the console, logging off and shutting down
// as a request to terminate.
BOOL WINAPI OnConsoleControl(DWORD event) {
  const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
  int expected = 0;
  g_pending_signal.compare_exchange_strong(expected, interrupt ? SIGINT : SIGTERM);
  if (HANDLE signal_event = g_signal_event.load()) ::SetEvent(signal_event);
  if (HANDLE ended = g_ended_event.load(); !interrupt && ended != nullptr) ::WaitForSingleObject(ended, INFINITE);
  return TRUE;
}

}  // namespace windows

struct InterruptContext::Impl {
  HANDLE stop = nullptr;
  std::atomic<int> first_signal{0};
  std::thread thread;

  void Run(HANDLE signal_event, base::Context context) {
    const HANDLE handles[2] = {signal_event, stop};
    for (;;) {
      const DWORD woken = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      if (woken != WAIT_OBJECT_0) return;
      if (int sig = g_pending_signal.exchange(0); sig != 0) {
        int expected = 0;
        first_signal.compare_exchange_strong(expected, sig);
        context.Cancel();
      }
    }
  }
};

InterruptContext::InterruptContext(base::Context context, std::unique_ptr<Impl> impl)
    : context_(std::move(context)), impl_(std::move(impl)) {}

base::Result<std::unique_ptr<InterruptContext>> InterruptContext::Start(const base::Context& parent) {
  const HANDLE signal_event = ProcessSignalEvent();
  const HANDLE ended_event = ProcessEndedEvent();
  if (signal_event == nullptr || ended_event == nullptr) return windows::LastError("create event");
  if (g_active.exchange(true)) {
    return base::Error::Tagged(kUnavailable, "interrupt handling is already active");
  }
  auto impl = std::make_unique<Impl>();
  impl->stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (impl->stop == nullptr) {
    g_active = false;
    return windows::LastError("create event");
  }
  ::ResetEvent(signal_event);
  ::ResetEvent(ended_event);
  g_ended_event = ended_event;
  g_pending_signal = 0;
  base::Context context = parent.WithCancel();
  // The thread starts before the handler is installed, so a failure leaves nothing behind.
  try {
    impl->thread = std::thread([raw = impl.get(), signal_event, context] { raw->Run(signal_event, context); });
  } catch (const std::system_error& e) {
    ::CloseHandle(impl->stop);
    g_active = false;
    return base::Error::New(std::string("start interrupt thread: ") + e.what());
  }
  g_signal_event = signal_event;
  if (!::SetConsoleCtrlHandler(windows::OnConsoleControl, TRUE)) {
    auto error = windows::LastError("set console control handler");
    g_signal_event = nullptr;
    ::SetEvent(ended_event);
    ::SetEvent(impl->stop);
    impl->thread.join();
    ::CloseHandle(impl->stop);
    g_active = false;
    return error;
  }
  return std::unique_ptr<InterruptContext>(new InterruptContext(std::move(context), std::move(impl)));
}

InterruptContext::~InterruptContext() {
  // The orderly end is over: a handler holding the system off lets it go on, before the handler is
  // taken out (which may wait for running handlers to return).
  ::SetEvent(g_ended_event.load());
  ::SetConsoleCtrlHandler(windows::OnConsoleControl, FALSE);
  g_signal_event = nullptr;
  ::SetEvent(impl_->stop);
  impl_->thread.join();
  ::CloseHandle(impl_->stop);
  g_active = false;
}

std::optional<int> InterruptContext::signal() const {
  int sig = impl_->first_signal.load();
  if (sig == 0) return std::nullopt;
  return sig;
}

}  // namespace platform
