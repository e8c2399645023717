// Child processes through posix_spawn (or a bare fork for a copy of this process), and detached
// programs through a double fork.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "platform/error.h"
#include "platform/posix/system_error.h"
#include "platform/process.h"

namespace platform {

using posix::ErrnoError;
using posix::RetryOnEintr;

struct Child::State {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;  // once set, the pid may belong to another process: never signal it
  ExitStatus status;
};

namespace {

// Argument and environment arrays in the shape exec wants, prepared before any fork.
class CStrings {
 public:
  explicit CStrings(const std::vector<std::string>& strings) : strings_(strings) {
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  char* const* get() { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

std::vector<std::string> ArgvOf(const SpawnOptions& options);

// What a child is started with, made before any fork (the child may not allocate): argument
// and environment arrays and the directory to enter.
struct ExecPlan {
  explicit ExecPlan(const SpawnOptions& options)
      : argv(ArgvOf(options)),
        envp(options.environment ? *options.environment : EnvironmentSnapshot()),
        directory(options.working_directory ? options.working_directory->c_str() : nullptr) {}
  CStrings argv;
  CStrings envp;
  const char* directory;
};

// A close-on-exec pipe on which a forked child reports the errno of a failed start; a
// successful exec closes the child's end and nothing arrives.
class StartReport {
 public:
  static base::Result<StartReport> Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
    return StartReport(File(fds[0], "pipe"), File(fds[1], "pipe"));
  }
  int child_end() const { return write_.native_handle(); }
  // In the parent, once the fork is done: the failure the child reported, if any.
  base::Status Await(const std::string& program) {
    // Only the children write to the pipe now; our end closes with its handle in any case.
    base::ConsumeError(write_.Close());
    int err = 0;
    ssize_t n = RetryOnEintr([&] { return ::read(read_.native_handle(), &err, sizeof err); });
    if (n == static_cast<ssize_t>(sizeof err)) return ErrnoError("start", program, err);
    if (n < 0) return ErrnoError("start", program, errno);
    return base::Ok();
  }

 private:
  StartReport(File read, File write) : read_(std::move(read)), write_(std::move(write)) {}
  File read_;
  File write_;
};

base::Status CheckOptions(const SpawnOptions& options) {
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  bool bad = options.program.empty() || options.program[0] != '/' || has_nul(options.program);
  for (const auto& arg : options.argv) bad = bad || has_nul(arg);
  if (options.environment) {
    for (const auto& entry : *options.environment) bad = bad || has_nul(entry) || entry.find('=') == std::string::npos;
  }
  if (options.working_directory) bad = bad || has_nul(*options.working_directory);
  if (bad) return posix::PathError("start", options.program, kInvalidArgument);
  return base::Ok();
}

std::vector<std::string> ArgvOf(const SpawnOptions& options) {
  if (options.argv.empty()) return {options.program};
  return options.argv;
}

ExitStatus Decode(int wait_status) {
  ExitStatus status;
  if (WIFEXITED(wait_status)) status.code = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) status.signal = WTERMSIG(wait_status);
  return status;
}

// RAII for the spawn attribute records, which own allocations of their own.
struct SpawnRecords {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnRecords() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnRecords() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnRecords(const SpawnRecords&) = delete;
  SpawnRecords& operator=(const SpawnRecords&) = delete;
};

// Sets up one standard stream; for a pipe, `parent_end` receives this process's end and
// `child_end` the end to close once the child started.
base::Status SetUpStream(SpawnRecords& records, int target, Stdio mode, File& parent_end, File& child_end) {
  switch (mode) {
    case Stdio::kInherit:
      return base::Ok();
    case Stdio::kNull:
      posix_spawn_file_actions_addopen(&records.actions, target, "/dev/null", O_RDWR, 0);
      return base::Ok();
    case Stdio::kPipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
      // fds[0] reads: the child reads its standard input, the parent its output.
      int parent_fd = target == STDIN_FILENO ? fds[1] : fds[0];
      int child_fd = target == STDIN_FILENO ? fds[0] : fds[1];
      parent_end = File(parent_fd, "pipe");
      child_end = File(child_fd, "pipe");
      posix_spawn_file_actions_adddup2(&records.actions, child_fd, target);
      return base::Ok();
    }
  }
  return base::Ok();
}

void ResetSignals(SpawnRecords& records) {
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&records.attributes, &empty);
  posix_spawnattr_setsigdefault(&records.attributes, &defaults);
  posix_spawnattr_setflags(&records.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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
  // matters is that no child outlives its handle unreaped.
  base::ConsumeError(Kill());
  base::ConsumeError(Wait());
}

int Child::pid() const { return state_ ? state_->pid : -1; }
File& Child::stdin_pipe() { return stdin_; }
File& Child::stdout_pipe() { return stdout_; }
File& Child::stderr_pipe() { return stderr_; }

base::Result<ExitStatus> Child::Wait() {
  if (state_ == nullptr) return posix::PathError("wait", "child", kInvalidArgument);
  {
    std::lock_guard lock(state_->mu);
    if (state_->reaped) return state_->status;
  }
  // Wait without reaping, so that Kill (which takes the mutex) never signals a reused pid.
  siginfo_t info{};
  if (RetryOnEintr([&] { return ::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT); }) != 0) {
    return ErrnoError("wait", std::to_string(state_->pid), errno);
  }
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return state_->status;
  int wait_status = 0;
  if (RetryOnEintr([&] { return ::waitpid(state_->pid, &wait_status, 0); }) < 0) {
    return ErrnoError("wait", std::to_string(state_->pid), errno);
  }
  state_->reaped = true;
  state_->status = Decode(wait_status);
  return state_->status;
}

void KillCurrentProcess() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);  // not reached: SIGKILL cannot be caught
}

base::Status Child::Kill() {
  if (state_ == nullptr) return base::Ok();
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return base::Ok();
  if (::kill(state_->pid, SIGKILL) != 0) return ErrnoError("kill", std::to_string(state_->pid), errno);
  return base::Ok();
}

base::Status Child::Interrupt() {
  if (state_ == nullptr) return base::Ok();
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return base::Ok();
  if (::kill(state_->pid, SIGINT) != 0) return ErrnoError("interrupt", std::to_string(state_->pid), errno);
  return base::Ok();
}

namespace {

// Runs in a freshly forked child: only async-signal-safe calls until exec. Puts `targets` on
// the standard streams (-1: left as inherited), enters `directory`, restores the signal
// defaults, marks every other descriptor close-on-exec and starts the program: from
// `program_fd` when there is one (fexecve starts a native executable even from a descriptor
// that closes at the exec), else from the path `program`. A failed step reports its errno
// through `error_fd`.
[[noreturn]] void ExecChild(const char* program, int program_fd, char* const* argv, char* const* envp,
                            const char* directory, const int (&targets)[3], int error_fd) {
  auto fail = [error_fd](int err) {
    posix::WriteIgnoringFailure(error_fd, &err, sizeof err);
    ::_exit(127);
  };
  for (int target = 0; target < 3; ++target) {
    if (targets[target] >= 0 && ::dup2(targets[target], target) < 0) fail(errno);
  }
  if (directory != nullptr && ::chdir(directory) != 0) fail(errno);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) ::signal(sig, SIG_DFL);
  ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  if (program_fd >= 0) {
    ::fexecve(program_fd, argv, envp);
  } else {
    ::execve(program, argv, envp);
  }
  fail(errno);
  ::_exit(127);
}

// The child's standard streams for a start through fork: the descriptor each stream becomes
// (-1: inherited) and the parent's ends of the pipes.
struct ForkStreams {
  File null_device;
  File child_ends[3];
  int targets[3] = {-1, -1, -1};
};

base::Status PrepareForkStream(ForkStreams& streams, int target, Stdio mode, File& parent_end) {
  switch (mode) {
    case Stdio::kInherit:
      return base::Ok();
    case Stdio::kNull:
      if (!streams.null_device.is_open()) {
        int fd = RetryOnEintr([] { return ::open("/dev/null", O_RDWR | O_CLOEXEC); });
        if (fd < 0) return ErrnoError("open", "/dev/null", errno);
        streams.null_device = File(fd, "/dev/null");
      }
      streams.targets[target] = streams.null_device.native_handle();
      return base::Ok();
    case Stdio::kPipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
      int parent_fd = target == STDIN_FILENO ? fds[1] : fds[0];
      int child_fd = target == STDIN_FILENO ? fds[0] : fds[1];
      parent_end = File(parent_fd, "pipe");
      streams.child_ends[target] = File(child_fd, "pipe");
      streams.targets[target] = child_fd;
      return base::Ok();
    }
  }
  return base::Ok();
}

// Starts the program from its open file; answers the process id. `child` receives the parent's
// ends of the pipes.
base::Result<pid_t> StartFromFile(const SpawnOptions& options, Child& child) {
  if (!options.program_file->is_open()) return posix::PathError("start", options.program, kInvalidArgument);
  ForkStreams streams;
  RETURN_IF_ERROR(PrepareForkStream(streams, STDIN_FILENO, options.stdin_mode, child.stdin_pipe()));
  RETURN_IF_ERROR(PrepareForkStream(streams, STDOUT_FILENO, options.stdout_mode, child.stdout_pipe()));
  RETURN_IF_ERROR(PrepareForkStream(streams, STDERR_FILENO, options.stderr_mode, child.stderr_pipe()));
  ExecPlan plan(options);
  ASSIGN_OR_RETURN(StartReport report, StartReport::Open());
  pid_t pid = ::fork();
  if (pid < 0) return ErrnoError("fork", errno);
  if (pid == 0) {
    ExecChild(nullptr, options.program_file->native_handle(), plan.argv.get(), plan.envp.get(), plan.directory,
              streams.targets, report.child_end());
  }
  if (base::Status started = report.Await(options.program); !started.ok()) {
    int wait_status = 0;
    RetryOnEintr([&] { return ::waitpid(pid, &wait_status, 0); });
    return started.error();
  }
  return pid;
}

}  // namespace

void Child::AdoptPid(int pid) {
  state_ = std::make_shared<Child::State>();
  state_->pid = pid;
}

base::Result<Child> Spawn(const SpawnOptions& options) {
  RETURN_IF_ERROR(CheckOptions(options));
  if (options.program_file != nullptr) {
    Child child;
    ASSIGN_OR_RETURN(pid_t pid, StartFromFile(options, child));
    child.AdoptPid(pid);
    return child;
  }
  SpawnRecords records;
  Child child;
  File child_ends[3];
  RETURN_IF_ERROR(SetUpStream(records, STDIN_FILENO, options.stdin_mode, child.stdin_, child_ends[0]));
  RETURN_IF_ERROR(SetUpStream(records, STDOUT_FILENO, options.stdout_mode, child.stdout_, child_ends[1]));
  RETURN_IF_ERROR(SetUpStream(records, STDERR_FILENO, options.stderr_mode, child.stderr_, child_ends[2]));
  if (options.working_directory) {
    posix_spawn_file_actions_addchdir_np(&records.actions, options.working_directory->c_str());
  }
  // Whatever some library opened without close-on-exec stays behind.
  posix_spawn_file_actions_addclosefrom_np(&records.actions, STDERR_FILENO + 1);
  ResetSignals(records);
  ExecPlan plan(options);
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, options.program.c_str(), &records.actions, &records.attributes, plan.argv.get(),
                          plan.envp.get());
  if (err != 0) return ErrnoError("start", options.program, err);
  child.AdoptPid(pid);
  return child;
}

base::Result<Child> ForkChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return ErrnoError("fork", "child", errno);
  if (pid == 0) {
    // The copy shares this process's stack as it was: an exception must not unwind into it.
    int code = 127;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  Child child;
  child.AdoptPid(pid);
  return child;
}

base::Result<Child> Spawn(const base::Context& ctx, const SpawnOptions& options) {
  if (auto err = ctx.Err()) return *err;
  ASSIGN_OR_RETURN(Child child, Spawn(options));
  std::weak_ptr<Child::State> weak = child.state_;
  child.cancel_ = ctx.OnCancel([weak] {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mu);
      if (!state->reaped) ::kill(state->pid, SIGKILL);
    }
  });
  return child;
}

namespace {

// Runs in the grandchild after fork: a session of its own, the standard streams on `targets`.
[[noreturn]] void ExecDetached(const char* program, char* const* argv, char* const* envp, const char* directory,
                               const int (&targets)[3], int error_fd) {
  ::setsid();
  ExecChild(program, -1, argv, envp, directory, targets, error_fd);
}

// Starts the program through a double fork with its standard streams on `targets`. For up to
// `watch` the middle process looks at the program, and a program that ends with a failure
// meanwhile is a failure to start; one still running then is left to run on its own.
base::Status StartDetachedOn(const SpawnOptions& options, const int (&targets)[3], std::chrono::milliseconds watch) {
  ExecPlan plan(options);
  ASSIGN_OR_RETURN(StartReport report, StartReport::Open());

  pid_t middle = ::fork();
  if (middle < 0) return ErrnoError("fork", errno);
  if (middle == 0) {
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ExecDetached(options.program.c_str(), plan.argv.get(), plan.envp.get(), plan.directory, targets,
                   report.child_end());
    }
    if (grandchild < 0) {
      int err = errno;
      posix::WriteIgnoringFailure(report.child_end(), &err, sizeof err);
      ::_exit(0);
    }
    // Only async-signal-safe calls here: the program is looked at in short pauses, and this
    // process's exit code says whether it ended with a failure meanwhile.
    constexpr int kPauseMs = 20;
    for (long long waited = 0; waited < watch.count(); waited += kPauseMs) {
      int wait_status = 0;
      pid_t ended = ::waitpid(grandchild, &wait_status, WNOHANG);
      if (ended == grandchild) ::_exit(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0 ? 0 : 1);
      if (ended < 0 && errno != EINTR) break;
      ::poll(nullptr, 0, kPauseMs);
    }
    ::_exit(0);
  }
  int wait_status = 0;
  RetryOnEintr([&] { return ::waitpid(middle, &wait_status, 0); });
  RETURN_IF_ERROR(report.Await(options.program));
  if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
    return base::Error(kUnavailable).Wrap("start " + options.program + ": it ended with a failure");
  }
  return base::Ok();
}

base::Result<File> OpenNullDevice() {
  int fd = RetryOnEintr([] { return ::open("/dev/null", O_RDWR | O_CLOEXEC); });
  if (fd < 0) return ErrnoError("open", "/dev/null", errno);
  return File(fd, "/dev/null");
}

}  // namespace

base::Status StartDetached(const SpawnOptions& options) { return StartDetached(options, std::chrono::milliseconds(0)); }

base::Status StartDetached(const SpawnOptions& options, std::chrono::milliseconds watch) {
  RETURN_IF_ERROR(CheckOptions(options));
  ASSIGN_OR_RETURN(File null_device, OpenNullDevice());
  const int null_fd = null_device.native_handle();
  const int targets[3] = {null_fd, null_fd, null_fd};
  return StartDetachedOn(options, targets, watch);
}

base::Result<DetachedPipes> StartDetachedWithPipes(const SpawnOptions& options) {
  RETURN_IF_ERROR(CheckOptions(options));
  ASSIGN_OR_RETURN(File null_device, OpenNullDevice());
  int input[2];
  if (::pipe2(input, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  File input_read(input[0], "pipe");
  DetachedPipes pipes;
  pipes.input = File(input[1], "pipe");
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  pipes.output = File(output[0], "pipe");
  File output_write(output[1], "pipe");
  const int targets[3] = {input_read.native_handle(), output_write.native_handle(), null_device.native_handle()};
  RETURN_IF_ERROR(StartDetachedOn(options, targets, std::chrono::milliseconds(0)));
  // The program's ends close here, so its exit is the end of its output.
  return pipes;
}

}  // namespace platform
