// The fault table over every request that changes something on the service. An operation (a
// publish, a pull, a task submission, ...) is run once as a person and an agent would run it; the
// requests of that clean run that reached a route which changes what the service holds are read
// from the fake's log, and each one is then met, in runs of its own, with its answer lost after
// the service applied it, with one 503, and with the program stopped while the service held it
// (its context ended as its process's would, the request applied afterwards); and with a second
// fault on the same request: its answer lost, then the next request of its route (the request
// sent again, where nothing else of that route came between) answered lost again, held while the
// program is stopped, or refused (429, 401, 403 or 404: a refusal of the request sent again, which
// says nothing of the first). From there the answers' next actions are followed, in the same
// program or in a new one, and after the other host's profile has used the shared folder, for a
// bounded number of calls. Each run must end with the change applied on the service exactly once
// and the operation finished: never an answer that leads back to itself, never a state that
// refuses the calls after it, never a last answer that calls the change it made not made.
//
// Everything is in this process: the fake service, and each program as the assembled MCP server
// (or the command line's entry) over a home directory of its own. The setup every run starts from
// (sign-ins, the authorized workspace, first publishes) is made once, then its home is moved
// aside and the fake's state saved, and both are set back before each run. The calls up to a
// fault are made once; each way of going on after it starts from a copy of the home and the
// service as they left them. Under Wine, where a run costs seconds, a part of the rows runs
// (RunTable says which).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/client.h"
#include "base/context.h"
#include "credentialstore/profile.h"
#include "fakeservice/fake_service.h"
#include "jsonio/value.h"
#include "support/temp_dir.h"

namespace mcpserver::faults {

// One call a host (or a person at the terminal) makes: a tool and its arguments as a JSON object
// text, or for the command line "artifact" and its arguments as a JSON array text.
struct Call {
  std::string tool;
  std::string args;
};

// A tool's answer as the host reads it: the structured content on Codex, the one JSON text on
// DudoRazed, the JSON line of the command line.
struct Answer {
  std::string tool;
  jsonio::Value body;

  // The member at a dotted path, as mcpserver::testing::Member reads it.
  std::string Get(std::string_view path) const;
  std::string status() const { return Get("status"); }
  // The next action the answer names: "next_action", or DudoRazed's "action".
  std::string next() const;
  // "tool status/next", for the trail of a run.
  std::string Line() const;
};

// A person's program profile on the machine: the host it serves (the command line is DudoRazed's
// profile), the account it is signed in as, and its directory under the home.
struct Profile {
  std::string name;
  credentialstore::Host host = credentialstore::Host::kDudorazed;
  fakeservice::Installation account;
  bool command_line = false;
};

class FaultTable;

// A running program of one profile. A new Program over the same home is the next process.
class Program {
 public:
  virtual ~Program() = default;
  // Makes the call and answers what the host reads; a call that gets no answer fails the test.
  virtual Answer Run(const Call& call) = 0;
  // Makes the call; when the service holds one of its requests first, stops the program there (its
  // context ends, the held request is then let go and applied, and the program finishes) and
  // answers none.
  virtual std::optional<Answer> RunOrStopWhenHeld(const Call& call) = 0;
};

// An operation of the table: the calls a person and an agent make for one change, from the first
// call to the answer that ends it, and what the service must hold afterwards.
class Operation {
 public:
  virtual ~Operation() = default;
  virtual std::string Name() const = 0;
  // Once, on the common setup, before it is saved: what the operation starts from.
  virtual void Arrange(FaultTable& table) = 0;
  // The profile that makes the change, and the one that shares its folder (none when no other
  // profile shares it).
  virtual const Profile& Actor(FaultTable& table) const = 0;
  virtual const Profile* Other(FaultTable&) const { return nullptr; }
  // The first call, and the call an agent (or the person) makes after `answer`: none when the
  // answer ends the operation.
  virtual Call First(FaultTable& table) = 0;
  virtual std::optional<Call> Next(FaultTable& table, const Answer& answer) = 0;
  // The other profile's first call on the shared folder.
  virtual std::optional<Call> OtherLooks(FaultTable&) { return std::nullopt; }
  // Whether the request of `route` (as rows name it: "POST /api/artifacts/*/pulls"), its answer
  // lost, is also met with a refusal of the request sent again. Every changing request is, but
  // for the few an operation names whose unknown outcome it does not settle yet.
  virtual bool SettlesRefusedResend(const std::string&) const { return true; }
  // Empty when the service holds the change exactly once and nothing of the operation is left
  // pending; else what is wrong.
  virtual std::string Verify(FaultTable& table) = 0;
  // Whether the service holds nothing of the change, where only requests that come before it (an
  // artifact made for its files, a workspace, a lease) were taken: a refusal (401, 403, 404) of
  // one of those sent again may end the operation so, its answers saying it was not made.
  virtual bool HoldsNothing(FaultTable&) { return false; }
  // A copy that goes on from where this one is.
  virtual std::unique_ptr<Operation> Clone() const = 0;
};

// A fault a row meets on one request; all but the first three meet its route twice, the second
// time at the next request of that route (a row whose request is not sent again meets only the
// first).
enum class Fault {
  kLost,
  kUnavailable,
  kStopped,
  kLostTwice,
  kLostThenStopped,
  kLostThenRateLimited,
  kLostThenUnauthorized,
  kLostThenForbidden,
  kLostThenNotFound,
};
// Where the row goes on after the fault: the same program, a new one, or a new one after the
// other profile used the folder.
enum class Then { kSame, kNew, kOther };

// What a row says when the other profile, using the shared folder after the fault, is refused
// with "recovery_required": a state that profile cannot end.
inline constexpr char kOtherRefused[] = "the other profile cannot use the folder";
// What a row says when the change is made once but the answer the row ended on stops the
// operation as one that ended unmade.
inline constexpr char kMadeButStopped[] = "the change is made, but the last answer stops it as unmade";
// What a row says when, after the service applied the change and its answer was lost, a task
// tool's answer tells the person the change was not made.
inline constexpr char kMadeButCalledUndone[] = "the change was applied, but an answer calls it not made";

class FaultTable : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  // The table of `op`: its clean run, then every changing request of it × every fault × every
  // continuation.
  void RunTable(Operation& op);

  // A program of `profile` over the home as it is now.
  std::unique_ptr<Program> Start(const Profile& profile);
  // An authenticated client of `profile`'s account, for arranging and checking.
  apiclient::Client Client(const Profile& profile);

  // The person's workspace folder, shared by both host profiles.
  std::string Workspace() const { return home_ + "/project"; }
  const std::string& Home() const { return home_; }
  // Writes a file under `root` (creating folders).
  void Write(const std::string& root, const std::string& relative, const std::string& bytes) const;
  // Publishes `root` through `profile`'s program: a new artifact when `title` is given, else the
  // next revision of the one it is bound to; answers the slug.
  std::string Publish(const Profile& profile, const std::string& root, const std::string& title = {});
  // The control directories beside a folder.
  std::vector<std::string> ControlDirectories(const std::string& root) const;
  // Empty when nothing of an operation is pending on the folder: no control directory beside it.
  std::string FolderSettled(const std::string& root);

  fakeservice::FakeService& fake() { return fake_; }
  const Profile& dudorazed() const { return dudorazed_; }
  const Profile& codex() const { return codex_; }
  // The person at the terminal: the command line signs in with DudoRazed's profile.
  const Profile& terminal() const { return terminal_; }
  // A second account of another person, whose command line pulls.
  const Profile& other_account() const { return other_account_; }
  const base::Context& ctx() const { return ctx_; }
  const std::string& user_id() const { return dudorazed_.account.user_id; }

 private:
  void SaveSetup();
  void RestoreSetup();
  void SignIn(Profile& profile);
  // One run: the answers it met, what it found wrong, the requests it made and how many of them
  // met a fault.
  struct Row {
    std::vector<std::string> trail;
    std::vector<std::string> wrong;
    std::vector<fakeservice::LoggedRequest> requests;
    int faults_met = 0;
  };
  // The rows of `at` meeting `fault`, one for each continuation in `thens` (which begins with
  // kSame when it has it), or one that stands for all when they cannot differ. Without `at`, the
  // clean run.
  std::vector<Row> RunRows(Operation& op, const fakeservice::LoggedRequest* at, Fault fault,
                           const std::vector<Then>& thens);

  fakeservice::FakeService fake_;
  support::TempDir dir_;
  std::string home_;
  std::string saved_home_;
  std::shared_ptr<const fakeservice::FakeService::SavedState> saved_service_;
  Profile dudorazed_;
  Profile codex_;
  Profile terminal_;
  Profile other_account_;
  base::Context ctx_ = base::Context::Background();
};

}  // namespace mcpserver::faults
