/*
 * Starts helper processes for the sync tests and talks with them over their standard streams. A
 * copy of the test binary gets its role and argument through two environment variables and runs
 * one gtest filter, either directly, behind a wrapper program or as another account through
 * setpriv. The separate crash programs take arguments or request lines instead and run with leak
 * detection off. Conversations go line by line: one side writes a whole line, and the other reads
 * up to the newline before it answers.
 */
#include "child_process.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "platform/env.h"
#include "platform/executable.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "support/status.h"

namespace localsync::testing {

std::optional<std::string> ChildRole() { return platform::Getenv("MORVANE_LOCALSYNC_CHILD"); }

std::string ChildArg() { return platform::Getenv("MORVANE_LOCALSYNC_ARG").value_or(""); }

// Empty parts in the middle are kept, but one after a final '|' is lost: "a||b" gives "a", "" and
// "b", while "a|" gives just "a". An empty argument gives no parts. A part cannot itself contain
// '|'.
std::vector<std::string> ChildArgParts() {
  std::istringstream arg(ChildArg());
  std::vector<std::string> parts;
  for (std::string part; std::getline(arg, part, '|');) parts.push_back(part);
  return parts;
}

platform::Child StartChild(const std::string& test, const std::string& role, const std::string& arg) {
  platform::SpawnOptions options;
  auto self = platform::ExecutablePath();
  EXPECT_TRUE(self.ok());
  options.program = *self;
  options.argv = {*self, "--gtest_filter=" + test};
  platform::Environment env = platform::EnvironmentSnapshot();
  env.push_back("MORVANE_LOCALSYNC_CHILD=" + role);
  env.push_back("MORVANE_LOCALSYNC_ARG=" + arg);
  options.environment = env;
  options.stdin_mode = platform::Stdio::kPipe;
  options.stdout_mode = platform::Stdio::kPipe;
  auto child = platform::Spawn(options);
  EXPECT_OK(child);
  return std::move(child).value();
}

platform::Child StartChildThrough(const std::vector<std::string>& wrapper, const std::string& test,
                                  const std::string& role, const std::string& arg) {
  platform::SpawnOptions options;
  auto self = platform::ExecutablePath();
  EXPECT_TRUE(self.ok());
  options.program = wrapper.front();
  // The wrapper's own arguments come first, then this binary and its filter, so the wrapper must
  // treat what follows its arguments as the command to run.
  options.argv = wrapper;
  options.argv.push_back(*self);
  options.argv.push_back("--gtest_filter=" + test);
  platform::Environment env = platform::EnvironmentSnapshot();
  env.push_back("MORVANE_LOCALSYNC_CHILD=" + role);
  env.push_back("MORVANE_LOCALSYNC_ARG=" + arg);
  options.environment = env;
  options.stdout_mode = platform::Stdio::kInherit;
  options.stderr_mode = platform::Stdio::kInherit;
  auto child = platform::Spawn(options);
  EXPECT_OK(child);
  return std::move(child).value();
}

// True means the child has been run, not that it passed: a failing child is recorded as a failure
// of the calling test. The caller should then skip its own body, and run it in this process when
// the answer is false.
bool RunAsUnprivilegedChild(const std::string& test, const std::string& role) {
  constexpr const char* kSetpriv = "/usr/bin/setpriv";
  if (platform::CurrentUserId() != "0" || !platform::Lstat(kSetpriv).ok()) return false;
  platform::Child child =
      StartChildThrough({kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"}, test, role, "");
  auto status = child.Wait();
  EXPECT_TRUE(status.ok() && status->success()) << "the unprivileged run of " << test << " failed";
  return true;
}

namespace {

// The environment of a child the test kills with SIGKILL: such a child never reaches the leak
// check at exit, so it is not asked for one. Every other check stays on.
platform::Environment KilledChildEnvironment() {
  constexpr std::string_view kOptions = "ASAN_OPTIONS=";
  std::string options = "detect_leaks=0";
  platform::Environment env;
  for (std::string& entry : platform::EnvironmentSnapshot()) {
    if (entry.starts_with(kOptions)) {
      // The sanitizer lets a later option override an earlier one, so detect_leaks=0 goes last.
      // With ASAN_OPTIONS=abort_on_error=1 the child gets
      // ASAN_OPTIONS=abort_on_error=1:detect_leaks=0.
      options = entry.substr(kOptions.size()) + ":" + options;
    } else {
      env.push_back(std::move(entry));
    }
  }
  env.push_back(std::string(kOptions) + options);
  return env;
}

// The next line of the child's standard output, without its newline (and the carriage return a
// Windows program puts before it); false when the output ends first.
bool ReadLine(platform::Child& child, std::string& line) {
  line.clear();
  char c;
  while (true) {
    // Reading one byte at a time takes nothing past the newline. There is no buffer kept between
    // calls, so bytes read ahead would be lost to the next ReadLine on the same child.
    auto n = child.stdout_pipe().Read(std::span<char>(&c, 1));
    // A last line without a newline also ends in false, with its text left in `line`. A read error
    // counts as the end of the output.
    if (!n.ok() || *n == 0) return false;
    if (c == '\n') {
      if (line.ends_with('\r')) line.pop_back();
      return true;
    }
    line += c;
  }
}

// Starts `options`' program with its standard input and output pipes, its errors the test's own.
platform::Child SpawnWithPipes(platform::SpawnOptions options) {
  options.stdin_mode = platform::Stdio::kPipe;
  options.stdout_mode = platform::Stdio::kPipe;
  options.stderr_mode = platform::Stdio::kInherit;
  auto child = platform::Spawn(options);
  EXPECT_OK(child);
  return std::move(child).value();
}

// One of the crash tests' own programs, built beside this test binary, with its arguments; its
// standard input and output are pipes.
platform::Child StartProgramBeside(const std::string& name, std::vector<std::string> args) {
  platform::SpawnOptions options;
  auto self = platform::ExecutablePath();
  EXPECT_TRUE(self.ok());
  options.program =
      platform::NativePolicy().Join({platform::NativePolicy().Dir(*self), platform::ExecutableFileName(name + ".exe")});
  options.argv = {options.program};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.environment = KilledChildEnvironment();
  return SpawnWithPipes(std::move(options));
}

}  // namespace

CrashChildren::CrashChildren() : program_(StartProgramBeside("localsync_crash_child", {})) {}

// Sends one request line and reads one answer line, so requests and answers stay paired across
// calls on the same program. An answer other than KILLED, or the end of the output, gives false.
bool CrashChildren::KillAt(const std::string& directory, std::size_t stop, bool force, const std::string& slug) {
  // Four fields separated by tabs, so the directory may hold neither a tab nor a newline. An empty
  // slug travels as "-" to keep its field filled: directory /tmp/b, stop 3, force and no slug give
  // /tmp/b, 3, 1 and -.
  std::string request = directory + '\t' + std::to_string(stop) + '\t' + (force ? "1" : "0") + '\t' +
                        (slug.empty() ? "-" : slug) + '\n';
  EXPECT_OK(program_.stdin_pipe().WriteAll(request));
  std::string answer;
  return ReadLine(program_, answer) && answer == "KILLED";
}

platform::Child StartWatchCrashChild(const std::string& directory, const std::string& origin, const std::string& root,
                                     std::string_view checkpoint) {
  return StartProgramBeside("localsync_watch_crash_child", {directory, origin, root, std::string(checkpoint)});
}

// Lines before the marker are consumed and dropped, and the match is on the whole line. What
// follows the marker stays in the pipe for a later read.
bool WaitForLine(platform::Child& child, const std::string& marker) {
  std::string line;
  while (ReadLine(child, line)) {
    if (line == marker) return true;
  }
  return false;
}

namespace {

constexpr const char* kSetprivProgram = "/usr/bin/setpriv";
constexpr const char* kUseradd = "/usr/sbin/useradd";
constexpr const char* kUserdel = "/usr/sbin/userdel";
constexpr const char* kIdProgram = "/usr/bin/id";
// AskParent puts this before a request and ServeChild looks for it at the start of a line, so both
// must use the same text.
constexpr std::string_view kAskPrefix = "ASK-PARENT ";

// What a program writes on its standard output, when it succeeds.
std::optional<std::string> OutputOf(const std::vector<std::string>& argv) {
  platform::SpawnOptions options;
  options.program = argv.front();
  options.argv = argv;
  options.stdout_mode = platform::Stdio::kPipe;
  options.stderr_mode = platform::Stdio::kInherit;
  auto child = platform::Spawn(options);
  if (!child.ok()) return std::nullopt;
  // The output is read before the wait, because a program that fills the pipe would block and
  // never exit if nobody were reading.
  auto output = child->stdout_pipe().ReadAll(1 << 16);
  auto status = child->Wait();
  if (!output.ok() || !status.ok() || !status->success()) return std::nullopt;
  return *output;
}

// The account's ids as the user database has them.
std::optional<LocalAccount> AccountNamed(const std::string& name) {
  auto uid = OutputOf({kIdProgram, "-u", name});
  auto gid = OutputOf({kIdProgram, "-g", name});
  if (!uid || !gid) return std::nullopt;
  // id prints the number with a newline after it, and stoul stops there: "65534\n" becomes 65534.
  return LocalAccount{name, static_cast<std::uint32_t>(std::stoul(*uid)), static_cast<std::uint32_t>(std::stoul(*gid))};
}

bool Succeeds(const std::vector<std::string>& argv) { return OutputOf(argv).has_value(); }

}  // namespace

std::unique_ptr<TwoAccounts> TwoAccounts::Make(std::string& why_not) {
  if (platform::CurrentUserId() != "0") {
    why_not = "acting as two accounts of this computer takes root and setpriv (Linux), and this process is not root";
    return nullptr;
  }
  // The tools are checked before anything is made, so a missing userdel is found while there is
  // still no account to remove.
  for (const char* tool : {kSetprivProgram, kUseradd, kUserdel, kIdProgram}) {
    if (!platform::Lstat(tool).ok()) {
      why_not = std::string(tool) + " is not installed";
      return nullptr;
    }
  }
  std::unique_ptr<TwoAccounts> accounts(new TwoAccounts());
  std::optional<LocalAccount> person = AccountNamed("nobody");
  if (!person) {
    why_not = "the user database has no account nobody";
    return nullptr;
  }
  accounts->person_ = *person;
  // A name of this process's own, so that tests running at once on one machine never share one.
  const std::string name = "mvtest" + std::to_string(platform::CurrentProcessId());
  // --user-group gives the account a group of its own, and that group's id is what group() returns
  // for both accounts to share.
  if (!Succeeds({kUseradd, "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name})) {
    why_not = "useradd could not make the account " + name;
    return nullptr;
  }
  // Set as soon as useradd has succeeded and before the ids are read back, because the destructor
  // removes the account by this name. If the read back fails, the early return still runs userdel;
  // if useradd fails, the name stays empty and nothing is removed.
  accounts->other_.name = name;
  std::optional<LocalAccount> other = AccountNamed(name);
  if (!other) {
    why_not = "the account " + name + " made for the test cannot be read back";
    return nullptr;
  }
  accounts->other_ = *other;
  return accounts;
}

TwoAccounts::~TwoAccounts() {
  if (!other_.name.empty()) {
    EXPECT_TRUE(Succeeds({kUserdel, other_.name})) << "userdel " << other_.name;
  }
}

// Each account keeps its own user and primary group and gets the shared group as its only
// supplementary one. With person 65534 and other 1001, the person runs with --reuid=65534
// --regid=65534 --groups=1001. The closing "--" keeps setpriv from reading the command's own
// options as its own.
std::vector<std::string> TwoAccounts::As(const LocalAccount& account) const {
  return {kSetprivProgram, "--reuid=" + std::to_string(account.uid), "--regid=" + std::to_string(account.gid),
          "--groups=" + std::to_string(group()), "--"};
}

bool TwoAccounts::Run(const LocalAccount& account, const std::vector<std::string>& argv) const {
  std::vector<std::string> wrapped = As(account);
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return Succeeds(wrapped);
}

platform::Child TwoAccounts::Start(const LocalAccount& account, const std::string& test, const std::string& role,
                                   const std::string& arg, const std::string& tmp) const {
  platform::SpawnOptions options;
  auto self = platform::ExecutablePath();
  EXPECT_TRUE(self.ok());
  options.program = kSetprivProgram;
  options.argv = As(account);
  options.argv.insert(options.argv.end(), {*self, "--gtest_filter=" + test});
  platform::Environment env;
  for (std::string& entry : platform::EnvironmentSnapshot()) {
    // The inherited TMPDIR is dropped before the new one is added, so the child finds a single
    // value and not two entries for one name.
    if (!entry.starts_with("TMPDIR=")) env.push_back(std::move(entry));
  }
  env.push_back("TMPDIR=" + tmp);
  env.push_back("MORVANE_LOCALSYNC_CHILD=" + role);
  env.push_back("MORVANE_LOCALSYNC_ARG=" + arg);
  options.environment = env;
  return SpawnWithPipes(std::move(options));
}

// Reads until the child closes its output and only then waits for its exit, so the child cannot
// block on a full pipe. A skipped gtest test still exits with success, which is why the skip line
// is tracked apart from the status.
bool ServeChild(platform::Child& child, const std::function<std::string(const std::string& request)>& act) {
  std::string line;
  bool skipped = false;
  while (ReadLine(child, line)) {
    // A child that skipped its test checked nothing.
    skipped = skipped || line.starts_with("[  SKIPPED ]");
    if (line.starts_with(kAskPrefix)) {
      // The newline ends the child's getline, so `act` must return a single line; a second one
      // would be taken as the answer to the child's next request.
      const std::string answer = act(line.substr(kAskPrefix.size())) + "\n";
      EXPECT_OK(child.stdin_pipe().WriteAll(answer));
    } else {
      std::cout << "  | " << line << "\n";
    }
  }
  std::cout.flush();
  auto status = child.Wait();
  return status.ok() && status->success() && !skipped;
}

std::string AskParent(const std::string& request) {
  // std::endl flushes as well as ending the line. Standard output is a pipe here, and a request
  // left in the buffer would have parent and child waiting for each other.
  std::cout << kAskPrefix << request << std::endl;
  std::string answer;
  // If the parent has closed the pipe, the answer is an empty string, the same as an empty reply.
  std::getline(std::cin, answer);
  return answer;
}

}  // namespace localsync::testing
