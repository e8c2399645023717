// Child processes with CreateProcessW: the program by its full path (no search), a command line
// quoted so the child's runtime splits it back into exactly the arguments given, a prepared UTF-16
// environment block, and only the three standard handles inherited (an explicit handle list, so
// a handle another thread makes inheritable meanwhile does not leak in).
//
// Where the children's consoles come from decides how one is interrupted. A process with a
// console of its own starts its children on that console (no window appears) in process groups
// of their own, and interrupts one with a Ctrl-Break to its group. A process without a console
// starts each child with a console of its own that has no window; interrupting it means attaching
// to that console for a moment and raising Ctrl-C there, as a person at it would. Both are
// serialised with every start, so no child is started while this process sits on another's
// console. Windows has no copy of a running process: ForkChild has no Windows form.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/file_info.h"
#include "platform/path_policy.h"
#include "platform/process.h"
#include "platform/windows/final_path.h"
#include "platform/windows/handle.h"
#include "platform/windows/stat_info.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide_text.h"

namespace platform {

using windows::LastError;
using windows::PathError;
using windows::UniqueHandle;

namespace {

// What a killed child exits with: as a shell reports a process ended by SIGKILL.
constexpr UINT kKilledExitCode = 137;

// Held across every start and every interrupt: see the file comment.
std::mutex& ConsoleMutex() {
  static std::mutex mu;
  return mu;
}

// Whether this process sits on a console (Wine attaches a console-less program to a stand-in
// without a code page, which no child can share).
bool HasOwnConsole() { return ::GetConsoleCP() != 0; }

}  // namespace

struct Child::State {
  std::mutex mu;
  UniqueHandle process;
  int pid = -1;
  bool own_console = false;  // started with a console of its own, not this process's
  bool reaped = false;       // it ended and its status was taken
  ExitStatus status;
};

namespace {

bool HasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

base::Status CheckOptions(const SpawnOptions& options) {
  bool bad = options.program.empty() || !WindowsPolicy().IsAbsolute(options.program) || HasNul(options.program);
  for (const auto& arg : options.argv) bad = bad || HasNul(arg);
  // The child's runtime reads its program name up to the next quote, with no way to escape one.
  if (!options.argv.empty()) bad = bad || options.argv[0].find('"') != std::string::npos;
  if (options.environment) {
    // A leading "=" belongs to the name ("=C:=C:\dir", the per-drive directories).
    for (const auto& entry : *options.environment) bad = bad || HasNul(entry) || entry.find('=', 1) == std::string::npos;
  }
  if (options.working_directory) bad = bad || HasNul(*options.working_directory);
  if (bad) return PathError("start", options.program, kInvalidArgument);
  return base::Ok();
}

// One argument as the runtime's command-line parser reads it back: quoted when it is empty or
// holds a blank or a quote; inside quotes, backslashes are literal except before a quote, where
// they and the quote are escaped.
void AppendQuoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // The closing quote must not be read as escaped.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The program name is always quoted (it cannot hold a quote), the rest as AppendQuoted says.
std::wstring CommandLine(const std::vector<std::wstring>& argv) {
  std::wstring line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i == 0) {
      line += L'"' + argv[0] + L'"';
    } else {
      line += L' ';
      AppendQuoted(line, argv[i]);
    }
  }
  return line;
}

// "NAME=value\0...\0\0", in the order given.
std::wstring EnvironmentBlock(const std::vector<std::wstring>& entries) {
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// Everything CreateProcessW takes from the options, in UTF-16.
struct StartPlan {
  std::wstring application;
  std::wstring command_line;
  std::optional<std::wstring> environment;
  std::optional<std::wstring> directory;
};

// Only a program image is started: CreateProcessW would hand a batch file to the command
// interpreter, which reads its arguments by rules of its own (and Wine hands a script to the host
// system).
base::Status CheckProgramImage(const std::string& application, const std::string& program) {
  ASSIGN_OR_RETURN(std::wstring wide, windows::WidePath("start", application));
  UniqueHandle file(::CreateFileW(wide.c_str(), GENERIC_READ, windows::kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return LastError("start", program);
  char magic[2] = {};
  DWORD read = 0;
  if (!::ReadFile(file.get(), magic, sizeof magic, &read, nullptr)) return LastError("start", program);
  if (read != sizeof magic || magic[0] != 'M' || magic[1] != 'Z') {
    return PathError("start", program, kInvalidArgument);
  }
  return base::Ok();
}

base::Result<StartPlan> PlanStart(const SpawnOptions& options, const std::string& application) {
  RETURN_IF_ERROR(CheckOptions(options));
  RETURN_IF_ERROR(CheckProgramImage(application, options.program));
  StartPlan plan;
  auto invalid = [&] { return PathError("start", options.program, kInvalidArgument); };
  auto wide_application = windows::Widen(application);
  if (!wide_application) return invalid();
  plan.application = *std::move(wide_application);
  std::vector<std::wstring> argv;
  for (const std::string& arg : options.argv.empty() ? std::vector<std::string>{options.program} : options.argv) {
    auto wide = windows::Widen(arg);
    if (!wide) return invalid();
    argv.push_back(*std::move(wide));
  }
  plan.command_line = CommandLine(argv);
  if (options.environment) {
    std::vector<std::wstring> entries;
    for (const std::string& entry : *options.environment) {
      auto wide = windows::Widen(entry);
      if (!wide) return invalid();
      entries.push_back(*std::move(wide));
    }
    plan.environment = EnvironmentBlock(entries);
  }
  if (options.working_directory) {
    auto wide = windows::Widen(*options.working_directory);
    if (!wide) return invalid();
    plan.directory = *std::move(wide);
  }
  return plan;
}

// The handles a child is started with: its three standard handles, inheritable, and the
// attribute list that names them as the only ones it inherits. Closed once the child started.
class ChildHandles {
 public:
  ChildHandles() = default;
  ChildHandles(const ChildHandles&) = delete;
  ChildHandles& operator=(const ChildHandles&) = delete;
  ~ChildHandles() {
    if (attributes_ != nullptr) ::DeleteProcThreadAttributeList(attributes_);
  }

  // Sets standard handle `index` (0 input, 1 output, 2 error) up as `mode` asks; for a pipe,
  // `parent_end` receives this process's end.
  base::Status SetUp(int index, Stdio mode, File& parent_end) {
    switch (mode) {
      case Stdio::kNull:
        return UseNullDevice(index);
      case Stdio::kInherit: {
        static constexpr DWORD kStd[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
        const HANDLE own = ::GetStdHandle(kStd[index]);
        // A process started without that stream passes the null device on.
        if (own == nullptr || own == INVALID_HANDLE_VALUE) return UseNullDevice(index);
        HANDLE copy = nullptr;
        if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                               DUPLICATE_SAME_ACCESS)) {
          return LastError("duplicate standard handle");
        }
        owned_[index] = UniqueHandle(copy);
        std_[index] = copy;
        return base::Ok();
      }
      case Stdio::kPipe: {
        HANDLE read = nullptr;
        HANDLE write = nullptr;
        if (!::CreatePipe(&read, &write, nullptr, 0)) return LastError("pipe");
        UniqueHandle read_end(read);
        UniqueHandle write_end(write);
        UniqueHandle& child_end = index == 0 ? read_end : write_end;
        if (!::SetHandleInformation(child_end.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
          return LastError("pipe");
        }
        parent_end = File((index == 0 ? write_end : read_end).release(), "pipe");
        std_[index] = child_end.get();
        owned_[index] = std::move(child_end);
        return base::Ok();
      }
    }
    return base::Ok();
  }

  // The start-up record naming the handles; valid while this object lives.
  base::Result<STARTUPINFOEXW*> StartupInfo() {
    if (attributes_ != nullptr) return &info_;
    std::vector<HANDLE> inherited;
    for (HANDLE handle : std_) {
      // The list must not name a handle twice.
      if (std::find(inherited.begin(), inherited.end(), handle) == inherited.end()) inherited.push_back(handle);
    }
    inherited_ = std::move(inherited);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attribute_buffer_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return LastError("start: attribute list");
    attributes_ = list;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited_.data(),
                                     inherited_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return LastError("start: handle list");
    }
    info_ = {};
    info_.StartupInfo.cb = sizeof info_;
    info_.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info_.StartupInfo.hStdInput = std_[0];
    info_.StartupInfo.hStdOutput = std_[1];
    info_.StartupInfo.hStdError = std_[2];
    info_.lpAttributeList = list;
    return &info_;
  }

 private:
  base::Status UseNullDevice(int index) {
    if (!null_device_) {
      SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
      null_device_ = UniqueHandle(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                &inheritable, OPEN_EXISTING, 0, nullptr));
      if (!null_device_) return LastError("open", "NUL");
    }
    std_[index] = null_device_.get();
    return base::Ok();
  }

  UniqueHandle null_device_;
  UniqueHandle owned_[3];
  HANDLE std_[3] = {nullptr, nullptr, nullptr};
  std::vector<HANDLE> inherited_;
  std::vector<char> attribute_buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST attributes_ = nullptr;
  STARTUPINFOEXW info_{};
};

struct Started {
  UniqueHandle process;
  DWORD pid = 0;
};

// Starts the planned program with `handles`; `flags` are the creation flags beyond those every
// start has.
base::Result<Started> StartProcess(StartPlan& plan, ChildHandles& handles, DWORD flags, const std::string& program) {
  ASSIGN_OR_RETURN(STARTUPINFOEXW * info, handles.StartupInfo());
  flags |= CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(plan.application.c_str(), plan.command_line.data(), nullptr, nullptr, TRUE, flags,
                        plan.environment ? plan.environment->data() : nullptr,
                        plan.directory ? plan.directory->c_str() : nullptr, &info->StartupInfo, &started)) {
    return LastError("start", program);
  }
  ::CloseHandle(started.hThread);
  return Started{UniqueHandle(started.hProcess), started.dwProcessId};
}

// The path to start for a program given as an open file: where that file is now, held open
// against writing, renaming and removal until the start is done, and checked to be that file.
// `pinned` keeps it held.
base::Result<std::string> PinnedProgramPath(const SpawnOptions& options, UniqueHandle& pinned) {
  const File& program = *options.program_file;
  if (!program.is_open()) return PathError("start", options.program, kInvalidArgument);
  ASSIGN_OR_RETURN(std::string path, windows::FinalPathOf(program.native_handle(), options.program));
  ASSIGN_OR_RETURN(std::wstring wide, windows::WidePath("start", path));
  pinned = UniqueHandle(::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!pinned) return LastError("start", path);
  ASSIGN_OR_RETURN(FileInfo held, program.Stat());
  ASSIGN_OR_RETURN(FileInfo now, windows::InfoOfHandle(pinned.get(), path));
  if (!SameFile(held, now) || !IsRegular(now)) return PathError("start", options.program, kChanged);
  return path;
}

ExitStatus StatusOf(HANDLE process) {
  DWORD code = 0;
  ExitStatus status;
  if (::GetExitCodeProcess(process, &code)) status.code = static_cast<int>(code);
  return status;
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
  // A child that already ended cannot be killed, and a destructor has no one to tell: what
  // matters is that no child outlives its handle.
  base::ConsumeError(Kill());
  base::ConsumeError(Wait());
}

int Child::pid() const { return state_ ? state_->pid : -1; }
File& Child::stdin_pipe() { return stdin_; }
File& Child::stdout_pipe() { return stdout_; }
File& Child::stderr_pipe() { return stderr_; }

base::Result<ExitStatus> Child::Wait() {
  if (state_ == nullptr) return PathError("wait", "child", kInvalidArgument);
  // The handle stays open until the state goes, so waiting needs no lock and the process id
  // cannot pass to another process meanwhile.
  if (::WaitForSingleObject(state_->process.get(), INFINITE) == WAIT_FAILED) {
    return LastError("wait", std::to_string(state_->pid));
  }
  std::lock_guard lock(state_->mu);
  if (!state_->reaped) {
    state_->status = StatusOf(state_->process.get());
    state_->reaped = true;
  }
  return state_->status;
}

void KillCurrentProcess() {
  ::TerminateProcess(::GetCurrentProcess(), kKilledExitCode);
  ::ExitProcess(kKilledExitCode);  // not reached: the process ended with the call before
}

namespace {

// Ends the process unless it already ended.
base::Status Terminate(HANDLE process, int pid) {
  if (::TerminateProcess(process, kKilledExitCode)) return base::Ok();
  const DWORD code = ::GetLastError();
  if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return base::Ok();
  return windows::SystemError("kill", std::to_string(pid), code);
}

// A handler that takes Ctrl-C from this process's stand-in attachments to its children's
// consoles: such an event reaches every process on that console, this one too, possibly after
// it has left again, and must not end it or cancel its own interrupt handling. A process without
// a console of its own receives no Ctrl-C from anywhere else.
BOOL WINAPI TakeOwnInterrupt(DWORD event) { return event == CTRL_C_EVENT ? TRUE : FALSE; }

// Raises Ctrl-C on the console of child `pid`, which has it to itself. Called with the console
// mutex held, by a process without a console of its own (under Wine, one on a stand-in, which
// it leaves).
base::Status InterruptOnItsConsole(int pid) {
  // Re-registered so that it is the first handler asked, before any installed since.
  ::SetConsoleCtrlHandler(TakeOwnInterrupt, FALSE);
  if (!::SetConsoleCtrlHandler(TakeOwnInterrupt, TRUE)) return LastError("interrupt", std::to_string(pid));
  ::FreeConsole();
  if (!::AttachConsole(static_cast<DWORD>(pid))) return LastError("interrupt: attach console", std::to_string(pid));
  const BOOL raised = ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  const DWORD code = ::GetLastError();
  ::FreeConsole();
  if (!raised) return windows::SystemError("interrupt", std::to_string(pid), code);
  return base::Ok();
}

}  // namespace

base::Status Child::Kill() {
  if (state_ == nullptr) return base::Ok();
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return base::Ok();
  return Terminate(state_->process.get(), state_->pid);
}

base::Status Child::Interrupt() {
  if (state_ == nullptr) return base::Ok();
  std::lock_guard lock(state_->mu);
  if (state_->reaped || ::WaitForSingleObject(state_->process.get(), 0) == WAIT_OBJECT_0) return base::Ok();
  std::lock_guard console(ConsoleMutex());
  if (state_->own_console) return InterruptOnItsConsole(state_->pid);
  if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(state_->pid))) {
    return LastError("interrupt", std::to_string(state_->pid));
  }
  return base::Ok();
}

base::Result<Child> Spawn(const SpawnOptions& options) {
  UniqueHandle pinned;
  std::string application = options.program;
  if (options.program_file != nullptr) {
    RETURN_IF_ERROR(CheckOptions(options));
    ASSIGN_OR_RETURN(application, PinnedProgramPath(options, pinned));
  }
  ASSIGN_OR_RETURN(StartPlan plan, PlanStart(options, application));
  Child child;
  ChildHandles handles;
  RETURN_IF_ERROR(handles.SetUp(0, options.stdin_mode, child.stdin_));
  RETURN_IF_ERROR(handles.SetUp(1, options.stdout_mode, child.stdout_));
  RETURN_IF_ERROR(handles.SetUp(2, options.stderr_mode, child.stderr_));
  auto state = std::make_shared<Child::State>();
  {
    std::lock_guard console(ConsoleMutex());
    state->own_console = !HasOwnConsole();
    const DWORD flags = state->own_console ? CREATE_NO_WINDOW : CREATE_NEW_PROCESS_GROUP;
    ASSIGN_OR_RETURN(Started started, StartProcess(plan, handles, flags, options.program));
    state->process = std::move(started.process);
    state->pid = static_cast<int>(started.pid);
  }
  child.state_ = std::move(state);
  return child;
}

base::Result<Child> ForkChild(const std::function<int()>&) {
  return windows::NotYetSupported("fork (Windows has no copy of a running process)");
}

base::Result<Child> Spawn(const base::Context& ctx, const SpawnOptions& options) {
  if (auto err = ctx.Err()) return *err;
  ASSIGN_OR_RETURN(Child child, Spawn(options));
  std::weak_ptr<Child::State> weak = child.state_;
  child.cancel_ = ctx.OnCancel([weak] {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mu);
      if (!state->reaped) base::ConsumeError(Terminate(state->process.get(), state->pid));
    }
  });
  return child;
}

namespace {

// Starts a program on its own: on a console of its own without a window, so neither this
// process's console nor its end reaches it, and outside this process's job when the job lets it
// go. For up to `watch` the program is looked at, and one that ends with a failure meanwhile is a
// failure to start.
base::Status StartDetachedOn(const SpawnOptions& options, ChildHandles& handles, std::chrono::milliseconds watch) {
  ASSIGN_OR_RETURN(StartPlan plan, PlanStart(options, options.program));
  Started started;
  {
    std::lock_guard console(ConsoleMutex());
    auto outside_job = StartProcess(plan, handles, CREATE_NO_WINDOW | CREATE_BREAKAWAY_FROM_JOB, options.program);
    if (outside_job.ok()) {
      started = std::move(outside_job).value();
    } else if (outside_job.error().Is(kPermission)) {
      // The job keeps its processes: the program stays in it.
      ASSIGN_OR_RETURN(started, StartProcess(plan, handles, CREATE_NO_WINDOW, options.program));
    } else {
      return outside_job.error();
    }
  }
  if (watch.count() > 0 &&
      ::WaitForSingleObject(started.process.get(), static_cast<DWORD>(watch.count())) == WAIT_OBJECT_0) {
    const ExitStatus status = StatusOf(started.process.get());
    if (!status.success()) {
      return base::Error(kUnavailable).Wrap("start " + options.program + ": it ended with a failure");
    }
  }
  return base::Ok();
}

}  // namespace

base::Status StartDetached(const SpawnOptions& options) { return StartDetached(options, std::chrono::milliseconds(0)); }

base::Status StartDetached(const SpawnOptions& options, std::chrono::milliseconds watch) {
  RETURN_IF_ERROR(CheckOptions(options));
  ChildHandles handles;
  File unused;
  for (int index = 0; index < 3; ++index) RETURN_IF_ERROR(handles.SetUp(index, Stdio::kNull, unused));
  return StartDetachedOn(options, handles, watch);
}

base::Result<DetachedPipes> StartDetachedWithPipes(const SpawnOptions& options) {
  RETURN_IF_ERROR(CheckOptions(options));
  ChildHandles handles;
  DetachedPipes pipes;
  File unused;
  RETURN_IF_ERROR(handles.SetUp(0, Stdio::kPipe, pipes.input));
  RETURN_IF_ERROR(handles.SetUp(1, Stdio::kPipe, pipes.output));
  RETURN_IF_ERROR(handles.SetUp(2, Stdio::kNull, unused));
  // The program's ends close with `handles`, so its exit is the end of its output.
  RETURN_IF_ERROR(StartDetachedOn(options, handles, std::chrono::milliseconds(0)));
  return pipes;
}

}  // namespace platform
