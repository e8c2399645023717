// Child processes with CreateProcessW (a prepared environment block, no window, only the standard
// handles inherited): not written yet. Starting one answers kUnsupported. Windows has no copy of
// a running process: ForkChild has no Windows form.
#include <windows.h>

#include <utility>

#include "platform/error.h"
#include "platform/process.h"
#include "platform/windows/system_error.h"

namespace platform {

struct Child::State {
  int pid = -1;
};

Child::Child() = default;

Child::Child(Child&& other) noexcept
    : state_(std::move(other.state_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      cancel_(std::move(other.cancel_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    state_ = std::move(other.state_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    cancel_ = std::move(other.cancel_);
  }
  return *this;
}

Child::~Child() = default;

int Child::pid() const { return state_ ? state_->pid : -1; }
File& Child::stdin_pipe() { return stdin_; }
File& Child::stdout_pipe() { return stdout_; }
File& Child::stderr_pipe() { return stderr_; }

base::Result<ExitStatus> Child::Wait() { return windows::NotYetSupported("wait for child"); }

base::Status Child::Kill() { return base::Ok(); }

base::Status Child::Interrupt() { return base::Ok(); }

void Child::AdoptPid(int pid) {
  state_ = std::make_shared<State>();
  state_->pid = pid;
}

void KillCurrentProcess() {
  ::TerminateProcess(::GetCurrentProcess(), 137);
  ::ExitProcess(137);  // not reached: the process ended with the call before
}

base::Result<Child> Spawn(const SpawnOptions& options) { return windows::NotYetSupported("start " + options.program); }

base::Result<Child> Spawn(const base::Context&, const SpawnOptions& options) { return Spawn(options); }

base::Result<Child> ForkChild(const std::function<int()>&) { return windows::NotYetSupported("fork"); }

base::Status StartDetached(const SpawnOptions& options) {
  return windows::NotYetSupported("start " + options.program);
}

}  // namespace platform
