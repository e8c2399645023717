// The Windows side of the standard streams. A blocked read of standard input (ReadFile, or
// ReadConsoleW at a console) is ended by cancelling the reading thread's synchronous I/O; a cancel that comes before the read has
// started finds nothing to cancel, so Wake repeats it until the reader has left. Windows raises no
// signal for a write to a closed pipe (the write fails), and a person is watching standard error
// when it is a console, where a person's text goes as the console's own characters.
#include "platform/stdio.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "platform/windows/console_text.h"
#include "platform/windows/system_error.h"

namespace platform {

namespace {

// One read of standard input into `buffer`: `read` bytes, or false with the system's `code`. A
// person at a console ends the input with the keys EndOfInputKeys names, whether or not the
// console's own file reads would (Wine's hand the Ctrl-Z on as a character), and what they type
// arrives as UTF-8, as the watch's questions read it.
bool ReadInput(HANDLE input, std::span<char> buffer, std::size_t& read, DWORD& code) {
  if (windows::IsConsole(input)) return windows::ReadConsoleText(input, buffer, read, code);
  DWORD got = 0;
  const DWORD size = buffer.size() > 0x10000 ? 0x10000 : static_cast<DWORD>(buffer.size());
  const bool ok = ::ReadFile(input, buffer.data(), size, &got, nullptr) != 0;
  code = ok ? ERROR_SUCCESS : ::GetLastError();
  read = got;
  return ok;
}

}  // namespace

struct InterruptibleStdin::Impl {
  std::mutex mu;
  HANDLE reader = nullptr;  // the thread inside ReadFile, while one is
  std::atomic<bool> woken{false};
};

InterruptibleStdin::InterruptibleStdin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InterruptibleStdin::~InterruptibleStdin() = default;

base::Result<std::unique_ptr<InterruptibleStdin>> InterruptibleStdin::Open() {
  return std::unique_ptr<InterruptibleStdin>(new InterruptibleStdin(std::make_unique<Impl>()));
}

base::Result<std::size_t> InterruptibleStdin::Read(std::span<char> buffer) {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return std::size_t{0};  // no input at all
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->woken) return std::size_t{0};
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &impl_->reader, 0,
                           FALSE, DUPLICATE_SAME_ACCESS)) {
      return windows::LastError("read", "stdin");
    }
  }
  std::size_t read = 0;
  DWORD code = ERROR_SUCCESS;
  const bool ok = ReadInput(input, buffer, read, code);
  {
    std::lock_guard lock(impl_->mu);
    ::CloseHandle(impl_->reader);
    impl_->reader = nullptr;
  }
  if (impl_->woken) return std::size_t{0};
  if (!ok) {
    // The writer closed its end of the pipe: the end of input.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::size_t{0};
    return windows::SystemError("read", "stdin", code);
  }
  return read;
}

void InterruptibleStdin::Wake() {
  impl_->woken = true;
  for (;;) {
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->reader == nullptr) return;
      // ERROR_NOT_FOUND: the reader has not entered ReadFile yet, or has just left it.
      if (!::CancelSynchronousIo(impl_->reader) && ::GetLastError() != ERROR_NOT_FOUND) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

base::Status IgnoreBrokenPipe() { return base::Ok(); }

bool StdinIsTerminal() { return windows::IsConsole(::GetStdHandle(STD_INPUT_HANDLE)); }

// A console line that begins with Ctrl-Z reads as the end of input.
std::string_view EndOfInputKeys() { return "Ctrl-Z Enter"; }

namespace {

// A ReadStdin call's reading thread, as the context's cancellation sees it.
struct StdinReader {
  std::mutex mu;
  HANDLE thread = nullptr;
  bool inside = false;     // in ReadFile, or about to enter it
  bool cancelled = false;  // no read starts any more
  ~StdinReader() {
    if (thread != nullptr) ::CloseHandle(thread);
  }
};

}  // namespace

// The read happens on the calling thread, straight into the caller's buffer, so nothing is read
// ahead; an ended context cancels it as Wake does, repeating the cancel until the read has begun.
base::Result<std::size_t> ReadStdin(const base::Context& ctx, std::span<char> buffer) {
  if (auto err = ctx.Err()) return *err;
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return std::size_t{0};  // no input at all
  auto reader = std::make_shared<StdinReader>();
  if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &reader->thread, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
    return windows::LastError("read", "stdin");
  }
  base::Context::Registration registration = ctx.OnCancel([reader] {
    for (;;) {
      {
        std::lock_guard lock(reader->mu);
        reader->cancelled = true;
        if (!reader->inside) return;
        // ERROR_NOT_FOUND: the reader has not entered ReadFile yet.
        if (::CancelSynchronousIo(reader->thread) || ::GetLastError() != ERROR_NOT_FOUND) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  {
    std::lock_guard lock(reader->mu);
    if (reader->cancelled) return *ctx.Err();
    reader->inside = true;
  }
  std::size_t read = 0;
  DWORD code = ERROR_SUCCESS;
  const bool ok = ReadInput(input, buffer, read, code);
  {
    std::lock_guard lock(reader->mu);
    reader->inside = false;
  }
  if (!ok) {
    if (code == ERROR_OPERATION_ABORTED && ctx.Done()) return *ctx.Err();
    // The writer closed its end of the pipe: the end of input.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::size_t{0};
    return windows::SystemError("read", "stdin", code);
  }
  return read;
}

bool StderrIsTerminal() { return windows::IsConsole(::GetStdHandle(STD_ERROR_HANDLE)); }

namespace {

// A person's text on one standard handle: through the console when the handle is one, else the
// runtime's own stream, which writes the bytes unchanged (binary mode). Lives until the process
// ends, when what is left in it is shown. An error stream flushes `tied` before each write and
// keeps nothing back.
class TextStream {
 public:
  TextStream(DWORD which, std::ostream& bytes, std::ostream* tied = nullptr) : stream_(&bytes) {
    const HANDLE handle = ::GetStdHandle(which);
    if (windows::IsConsole(handle)) {
      console_ = windows::NewConsoleTextBuffer(handle);
      stream_ = &own_.emplace(console_.get());
    }
    if (tied != nullptr) {
      stream_->tie(tied);
      stream_->setf(std::ios::unitbuf);
    }
  }
  TextStream(const TextStream&) = delete;
  TextStream& operator=(const TextStream&) = delete;

  std::ostream& stream() { return *stream_; }

 private:
  std::unique_ptr<std::streambuf> console_;
  std::optional<std::ostream> own_;  // over console_, destroyed before it
  std::ostream* stream_;
};

}  // namespace

std::ostream& TextStdout() {
  static TextStream out(STD_OUTPUT_HANDLE, std::cout);
  return out.stream();
}

std::ostream& TextStderr() {
  static TextStream err(STD_ERROR_HANDLE, std::cerr, &TextStdout());
  return err.stream();
}

}  // namespace platform
