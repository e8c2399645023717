// Child processes with CreateProcessW: the command line quoted so that the child's runtime splits
// it back into exactly the arguments given, a prepared environment block, no window, and only
// the three standard handles inherited. A program given by its open file (SpawnOptions::
// program_file) is started from its path while that file is held: the held file is the one the
// path names, and a file held without write or delete sharing (SealedCopy) cannot change or be
// replaced until the child has started. Detached programs are not written yet (kUnsupported).
// Windows has no copy of a running process: ForkChild has no Windows form.
#include <windows.h>

#include <mutex>
#include <utility>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "platform/process.h"
#include "platform/windows/handle.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide_text.h"

namespace platform {

using windows::LastError;
using windows::PathError;
using windows::UniqueHandle;

// The exit code a killed child ends with, as KillCurrentProcess ends this process.
constexpr UINT kKilledExitCode = 137;

struct Child::State {
  std::mutex mu;
  UniqueHandle process;
  int pid = -1;
  std::optional<ExitStatus> status;
};

namespace {

// One argument as the C runtime's parser reads it back: quoted when it is empty or holds a
// space, a tab or a quote; a quote escaped with a backslash, and the backslashes before a quote
// or the closing quote doubled.
void AppendArgument(std::wstring& line, const std::wstring& argument) {
  if (!line.empty()) line += L' ';
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(2 * backslashes + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

base::Result<std::wstring> CommandLine(const SpawnOptions& options) {
  std::wstring line;
  const std::vector<std::string> argv = options.argv.empty() ? std::vector<std::string>{options.program} : options.argv;
  for (const std::string& argument : argv) {
    std::optional<std::wstring> wide = windows::Widen(argument);
    if (!wide.has_value()) return PathError("start", options.program, kInvalidArgument);
    AppendArgument(line, *wide);
  }
  return line;
}

// "NAME=value" entries, each ended by a NUL, and one more NUL.
base::Result<std::wstring> EnvironmentBlock(const SpawnOptions& options) {
  std::wstring block;
  for (const std::string& entry : *options.environment) {
    std::optional<std::wstring> wide = windows::Widen(entry);
    if (!wide.has_value() || entry.find('=') == std::string::npos) return PathError("start", options.program, kInvalidArgument);
    block += *wide;
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// The child's end of one standard stream, inheritable, and for a pipe the parent's end.
base::Result<UniqueHandle> ChildStream(DWORD which, Stdio mode, File& parent_end) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  switch (mode) {
    case Stdio::kNull: {
      UniqueHandle null(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, windows::kShareAll, &inheritable,
                                      OPEN_EXISTING, 0, nullptr));
      if (!null) return LastError("open", "NUL");
      return null;
    }
    case Stdio::kInherit: {
      HANDLE own = ::GetStdHandle(which);
      HANDLE copy = nullptr;
      if (own == nullptr || own == INVALID_HANDLE_VALUE ||
          !::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        return ChildStream(which, Stdio::kNull, parent_end);
      }
      return UniqueHandle(copy);
    }
    case Stdio::kPipe: {
      HANDLE read = nullptr;
      HANDLE write = nullptr;
      if (!::CreatePipe(&read, &write, &inheritable, 0)) return LastError("pipe");
      UniqueHandle child(which == STD_INPUT_HANDLE ? read : write);
      HANDLE parent = which == STD_INPUT_HANDLE ? write : read;
      ::SetHandleInformation(parent, HANDLE_FLAG_INHERIT, 0);
      parent_end = File(parent, "pipe");
      return child;
    }
  }
  return PathError("start", "stream", kInvalidArgument);
}

// The file a caller holds must be the one its path names.
base::Status CheckHeldFile(const SpawnOptions& options) {
  if (!options.program_file->is_open()) return PathError("start", options.program, kInvalidArgument);
  ASSIGN_OR_RETURN(FileInfo held, options.program_file->Stat());
  ASSIGN_OR_RETURN(FileInfo named, Lstat(options.program));
  if (!SameFile(held, named) || !IsRegular(named)) return PathError("start", options.program, kChanged);
  return base::Ok();
}

}  // namespace

Child::Child() = default;

Child::Child(Child&& other) noexcept
    : state_(std::move(other.state_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      cancel_(std::move(other.cancel_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child discarded(std::move(*this));
    state_ = std::move(other.state_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    cancel_ = std::move(other.cancel_);
  }
  return *this;
}

Child::~Child() {
  cancel_ = {};
  if (state_ == nullptr) return;
  base::ConsumeError(Kill());
  base::ConsumeError(Wait());
}

int Child::pid() const { return state_ ? state_->pid : -1; }
File& Child::stdin_pipe() { return stdin_; }
File& Child::stdout_pipe() { return stdout_; }
File& Child::stderr_pipe() { return stderr_; }

base::Result<ExitStatus> Child::Wait() {
  if (state_ == nullptr) return PathError("wait", "child", kInvalidArgument);
  // The handle stays open until the child is dropped, so its id is never another process's.
  if (::WaitForSingleObject(state_->process.get(), INFINITE) != WAIT_OBJECT_0) {
    return LastError("wait", std::to_string(state_->pid));
  }
  std::lock_guard lock(state_->mu);
  if (!state_->status.has_value()) {
    DWORD code = 0;
    if (!::GetExitCodeProcess(state_->process.get(), &code)) return LastError("wait", std::to_string(state_->pid));
    state_->status = ExitStatus{static_cast<int>(code), std::nullopt};
  }
  return *state_->status;
}

base::Status Child::Kill() {
  if (state_ == nullptr) return base::Ok();
  std::lock_guard lock(state_->mu);
  if (state_->status.has_value() || ::WaitForSingleObject(state_->process.get(), 0) == WAIT_OBJECT_0) return base::Ok();
  if (!::TerminateProcess(state_->process.get(), kKilledExitCode)) return LastError("kill", std::to_string(state_->pid));
  return base::Ok();
}

base::Status Child::Interrupt() { return base::Ok(); }

void Child::AdoptPid(int pid) {
  state_ = std::make_shared<State>();
  state_->pid = pid;
}

void KillCurrentProcess() {
  ::TerminateProcess(::GetCurrentProcess(), kKilledExitCode);
  ::ExitProcess(kKilledExitCode);  // not reached: the process ended with the call before
}

base::Result<Child> Spawn(const SpawnOptions& options) {
  if (options.program.empty() || !NativePolicy().IsAbsolute(options.program)) {
    return PathError("start", options.program, kInvalidArgument);
  }
  ASSIGN_OR_RETURN(std::wstring program, windows::WidePath("start", options.program));
  ASSIGN_OR_RETURN(std::wstring line, CommandLine(options));
  std::optional<std::wstring> environment;
  if (options.environment) {
    ASSIGN_OR_RETURN(environment, EnvironmentBlock(options));
  }
  std::optional<std::wstring> directory;
  if (options.working_directory) {
    ASSIGN_OR_RETURN(directory, windows::WidePath("start", *options.working_directory));
  }
  if (options.program_file != nullptr) RETURN_IF_ERROR(CheckHeldFile(options));

  Child child;
  ASSIGN_OR_RETURN(UniqueHandle input, ChildStream(STD_INPUT_HANDLE, options.stdin_mode, child.stdin_));
  ASSIGN_OR_RETURN(UniqueHandle output, ChildStream(STD_OUTPUT_HANDLE, options.stdout_mode, child.stdout_));
  ASSIGN_OR_RETURN(UniqueHandle error, ChildStream(STD_ERROR_HANDLE, options.stderr_mode, child.stderr_));

  // Only the three standard handles are inherited, whatever else is inheritable.
  HANDLE inherited[3] = {input.get(), output.get(), error.get()};
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::string list_memory(list_size, '\0');
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size)) return LastError("start", options.program);
  const bool listed = ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                  sizeof inherited, nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output.get();
  startup.StartupInfo.hStdError = error.get();
  startup.lpAttributeList = list;
  PROCESS_INFORMATION started{};
  const BOOL created = listed && ::CreateProcessW(
      program.c_str(), line.data(), nullptr, nullptr, TRUE,
      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW,
      environment ? environment->data() : nullptr, directory ? directory->c_str() : nullptr, &startup.StartupInfo,
      &started);
  const DWORD code = ::GetLastError();
  ::DeleteProcThreadAttributeList(list);
  if (!created) return windows::SystemError("start", options.program, code);
  ::CloseHandle(started.hThread);
  child.state_ = std::make_shared<Child::State>();
  child.state_->process = UniqueHandle(started.hProcess);
  child.state_->pid = static_cast<int>(started.dwProcessId);
  return child;
}

base::Result<Child> Spawn(const base::Context& ctx, const SpawnOptions& options) {
  if (auto err = ctx.Err()) return *err;
  ASSIGN_OR_RETURN(Child child, Spawn(options));
  std::weak_ptr<Child::State> weak = child.state_;
  child.cancel_ = ctx.OnCancel([weak] {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mu);
      if (!state->status.has_value()) ::TerminateProcess(state->process.get(), kKilledExitCode);
    }
  });
  return child;
}

base::Result<Child> ForkChild(const std::function<int()>&) { return windows::NotYetSupported("fork"); }

base::Status StartDetached(const SpawnOptions& options) {
  return windows::NotYetSupported("start " + options.program);
}

}  // namespace platform
