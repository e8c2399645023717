// Starting other programs. The program is always named by an absolute path (no search through
// PATH), its arguments are passed exactly as given (no shell), its environment is the one the
// caller prepared, and it inherits no descriptor but the three standard ones.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/env.h"
#include "platform/file.h"

namespace platform {

enum class Stdio {
  kNull,     // the null device
  kInherit,  // this process's own stream
  kPipe,     // a pipe whose other end the Child holds
};

struct SpawnOptions {
  std::string program;                     // absolute path of the executable
  // When set, the program is started from this open file itself rather than looked up again by
  // `program`, so the file a caller checked is the file that runs even if the path is swapped in
  // between. `program` still names it (argv[0] and messages).
  const File* program_file = nullptr;
  std::vector<std::string> argv;           // argv[0] included; empty means {program}
  std::optional<Environment> environment;  // nothing: a copy of this process's environment
  std::optional<std::string> working_directory;
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kNull;
  Stdio stderr_mode = Stdio::kNull;
};

struct ExitStatus {
  std::optional<int> code;    // set when the program exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code == 0; }
};

// A started child. Destroying a child that was not waited for kills and reaps it, so no child
// outlives its owner by accident and none is left a zombie.
class Child {
 public:
  Child();
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  int pid() const;
  // The parent's ends of the pipes asked for (closed files otherwise).
  File& stdin_pipe();
  File& stdout_pipe();
  File& stderr_pipe();

  // Waits for the child to end and reaps it. Later calls return the same status.
  base::Result<ExitStatus> Wait();
  // Ends the child at once (no-op once it was reaped).
  base::Status Kill();
  // Asks the child to stop as an interrupt at its terminal would (no-op once it was reaped).
  base::Status Interrupt();

  struct State;

 private:
  // Takes charge of a freshly started process.
  void AdoptPid(int pid);
  friend base::Result<Child> Spawn(const SpawnOptions&);
  friend base::Result<Child> Spawn(const base::Context&, const SpawnOptions&);
  friend base::Result<Child> ForkChild(const std::function<int()>&);
  std::shared_ptr<State> state_;
  File stdin_;
  File stdout_;
  File stderr_;
  base::Context::Registration cancel_;
};

base::Result<Child> Spawn(const SpawnOptions& options);
// The same, and the child is killed when `ctx` is cancelled while it runs.
base::Result<Child> Spawn(const base::Context& ctx, const SpawnOptions& options);
// Ends this process at once, as a kill from outside would: nothing is flushed, unwound or cleaned
// up. For the crash points of tests only.
[[noreturn]] void KillCurrentProcess();
// Runs `body` in a copy of this process (its memory and open files as they are now) and answers
// the copy as a child, which ends with `body`'s value as its exit code (127 when it throws)
// without running this process's exit handlers. The copy starts at once, with no program to load
// and initialise: for tests that start hundreds of short children of one prepared program. The
// calling process must have no other thread.
base::Result<Child> ForkChild(const std::function<int()>& body);

// Starts a program that runs on its own: in a new session, not a child of this process (nothing
// to wait for, no zombie), standard streams on the null device whatever the options say. Returns
// only the failure to start it (including a failed exec).
base::Status StartDetached(const SpawnOptions& options);
// The same, and the program is watched for up to `watch`: one that ends meanwhile with anything
// but success is a failure too (kUnavailable). One still running then is not looked at again.
base::Status StartDetached(const SpawnOptions& options, std::chrono::milliseconds watch);

// This process's ends of a detached program's standard input and output.
struct DetachedPipes {
  File input;   // written here, read by the program
  File output;  // written by the program, read here
};
// StartDetached with the program's standard input and output on pipes (its standard error on
// the null device), for a program that takes a request, answers and then goes on by itself.
base::Result<DetachedPipes> StartDetachedWithPipes(const SpawnOptions& options);

}  // namespace platform
