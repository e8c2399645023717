#include "fault_table.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "credentialstore/file_backend.h"
#include "live_server.h"
#include "localsync/legacy_bindings.h"
#include "localsync/lock.h"
#include "mcpserver/config.h"
#include "mcpserver/onboarding/workspace_authorization.h"
#include "mcpserver/server.h"
#include "mcp/server.h"
#include "parse_json.h"
#include "platform/fs.h"
#include "platform/wine.h"
#include "publish_fixture.h"
#include "startup/runtime_state.h"
#include "support/live_server.h"
#include "support/status.h"
#include "support/wait.h"
#include "taskbinding/roots.h"

namespace mcpserver::faults {

namespace {

// The calls a row may make before it must have ended: far more than any operation needs, few
// enough that an answer leading back to itself is caught.
constexpr int kMaxCalls = 12;

std::string ProfileDir(const std::string& home, const Profile& profile) { return home + "/" + profile.name; }

std::shared_ptr<credentialstore::Store> OpenStore(const std::string& home, const Profile& profile) {
  auto backend = credentialstore::FileBackend::Open(ProfileDir(home, profile) + "/credentials");
  EXPECT_OK(backend);
  if (!backend.ok()) return nullptr;
  auto store = credentialstore::ForLocalProfile(credentialstore::LocalProfileForHost(profile.host),
                                                std::shared_ptr<credentialstore::Backend>(std::move(*backend)));
  EXPECT_OK(store);
  return store.ok() ? *store : nullptr;
}

constexpr Fault kFaults[] = {Fault::kLost,           Fault::kUnavailable,          Fault::kStopped,
                             Fault::kLostTwice,      Fault::kLostThenStopped,      Fault::kLostThenRateLimited,
                             Fault::kLostThenUnauthorized, Fault::kLostThenForbidden, Fault::kLostThenNotFound};

// The faults that try the system's files as well as the programs' answers. The refusals after
// them end or keep the operation as a second lost answer does, and try only the answers.
constexpr std::size_t kSystemFaults = 5;

// How many times a row's request meets its fault: the second fault meets the request sent again.
int Meetings(Fault f) { return f == Fault::kLost || f == Fault::kUnavailable || f == Fault::kStopped ? 1 : 2; }
// Whether the row's last fault holds its request while the program is stopped.
bool Stops(Fault f) { return f == Fault::kStopped || f == Fault::kLostThenStopped; }

// What the fake is armed with, in the order the request meets it.
std::vector<fakeservice::Fault> Armed(Fault f) {
  using Kind = fakeservice::Fault::Kind;
  const fakeservice::Fault lost = fakeservice::Fault::Of(Kind::kApplyThenDrop);
  switch (f) {
    case Fault::kLost: return {lost};
    case Fault::kUnavailable: return {fakeservice::Fault::Status(503, "service_unavailable")};
    case Fault::kStopped: return {fakeservice::Fault::Hold()};
    case Fault::kLostTwice: return {lost, lost};
    case Fault::kLostThenStopped: return {lost, fakeservice::Fault::Hold()};
    case Fault::kLostThenRateLimited: return {lost, fakeservice::Fault::Status(429, "rate_limited")};
    case Fault::kLostThenUnauthorized: return {lost, fakeservice::Fault::Status(401, "unauthorized")};
    case Fault::kLostThenForbidden: return {lost, fakeservice::Fault::Status(403, "forbidden")};
    case Fault::kLostThenNotFound: return {lost, fakeservice::Fault::Status(404, "not_found")};
  }
  return {};
}

// Whether the row of the `index`-th of an operation's `count` changing requests, meeting the
// `fault`-th of kFaults and going on as `then`, runs under Wine (RunTable says which and why).
bool RunsUnderWine(std::size_t index, std::size_t count, std::size_t fault, Then then) {
  if (then != Then::kNew || fault >= kSystemFaults) return false;
  return index % kSystemFaults == fault || (index + 1 == count && fault >= count);
}

// Whether the row's second fault refuses the request sent again as the service refuses a person
// (not a request to try later).
bool Refuses(Fault f) {
  return f == Fault::kLostThenUnauthorized || f == Fault::kLostThenForbidden || f == Fault::kLostThenNotFound;
}

// Whether the row's first fault applies the request and loses its answer.
bool LosesAnAnswer(Fault f) { return f != Fault::kUnavailable && f != Fault::kStopped; }

// Whether `answer`, of a task tool, tells the person that the change it is about was not made:
// words only a request the service never took may be answered with.
bool CallsUndone(const Answer& answer) {
  const bool task_tool = answer.tool.find("task") != std::string::npos;
  const std::string message = answer.Get("message");
  return task_tool &&
         (message.find("未能发布") != std::string::npos || message.find("没有完成") != std::string::npos);
}

const char* NameOf(Fault f) {
  switch (f) {
    case Fault::kLost: return "applied, answer lost";
    case Fault::kUnavailable: return "503";
    case Fault::kStopped: return "held, program stopped";
    case Fault::kLostTwice: return "applied, answer lost, twice";
    case Fault::kLostThenStopped: return "applied, answer lost, then held, program stopped";
    case Fault::kLostThenRateLimited: return "applied, answer lost, then 429";
    case Fault::kLostThenUnauthorized: return "applied, answer lost, then 401";
    case Fault::kLostThenForbidden: return "applied, answer lost, then 403";
    case Fault::kLostThenNotFound: return "applied, answer lost, then 404";
  }
  return "";
}

const char* NameOf(Then t) {
  switch (t) {
    case Then::kSame: return "same program";
    case Then::kNew: return "new program";
    case Then::kOther: return "other profile, then a new program";
  }
  return "";
}

// A request's route with the ids the service handed out replaced by "*": rows name requests so.
std::string RouteOf(const fakeservice::LoggedRequest& r) {
  static const std::regex id("^([a-z]{1,3}_[A-Za-z0-9_-]{16,}|[0-9a-f-]{36}|[0-9a-f]{64})$");
  std::string out = r.method + " ";
  std::istringstream segments(r.path);
  std::string segment;
  std::getline(segments, segment, '/');  // before the first "/"
  while (std::getline(segments, segment, '/')) out += "/" + (std::regex_match(segment, id) ? std::string("*") : segment);
  return out;
}

// The MCP server of one profile, as `artifact mcp` assembles it, served on a thread of its own.
class McpProgram final : public Program {
 public:
  McpProgram(FaultTable& table, const Profile& profile) : table_(table), profile_(profile) {
    const std::string dir = ProfileDir(table.Home(), profile);
    Config config;
    config.host = profile.host;
    config.server_url = table.fake().origin();
    config.app_origin = "https://app.morvane.example.com";
    config.http_client = publish::testing::LoopbackHTTP();
    config.credential_store = OpenStore(table.Home(), profile);
    // DudoRazed works in the folder it was started in; Codex in the one the agent names.
    if (profile.host == credentialstore::Host::kDudorazed) config.workspace_root = table.Workspace();
    config.managed_publish_root = dir + "/managed-publish";
    config.device_name = profile.name + " on the test machine";
    // The user's lock directory and legacy bindings, shared by both hosts' programs.
    config.lock_manager = localsync::NewLockManager(table.Home() + "/locks").value();
    auto bindings = localsync::NewFileBindingStore(table.Home() + "/workspace-bindings.json");
    EXPECT_OK(bindings);
    if (bindings.ok()) config.binding_store = std::move(bindings).value();
    const std::shared_ptr<credentialstore::Store> store = config.credential_store;
    const std::string origin = config.server_url;
    const std::string process_root = config.workspace_root;
    const apiclient::HTTPClient http = *config.http_client;
    const startup::VersionSettings versions{"dev", "dev", "m2"};
    config.resolve_state = [=](const base::Context& ctx) {
      return startup::ResolveMCPRuntimeState(ctx, *store, origin, process_root, http, versions);
    };
    config.resolve_workspace_state = [=](const base::Context& ctx, const std::string& root) {
      return startup::ResolveMCPRuntimeState(ctx, *store, origin, root, http, versions);
    };
    server_ = New(std::move(config));
    live_ = std::make_unique<support::LiveServer>(
        *server_, [this](support::LiveServer&, const jsonio::Value& message) { Received(message); }, ctx_);
    live_->Initialize();
  }

  ~McpProgram() override { Finish(); }

  Answer Run(const Call& call) override {
    std::optional<Answer> answer = RunOrStopWhenHeld(call, false);
    return answer.value_or(Answer{call.tool, jsonio::Value::String("no answer")});
  }

  std::optional<Answer> RunOrStopWhenHeld(const Call& call) override { return RunOrStopWhenHeld(call, true); }

 private:
  std::optional<Answer> RunOrStopWhenHeld(const Call& call, bool stop) {
    const int id = ++last_id_;
    live_->Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
                call.tool + R"(","arguments":)" + call.args + "}}");
    std::unique_lock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + support::kWaitBound;
    for (;;) {
      if (auto it = answers_.find(id); it != answers_.end()) return AnswerOf(call.tool, it->second);
      if (stop && table_.fake().Held() > 0) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no answer to " << call.tool;
        return Answer{call.tool, jsonio::Value::String("no answer")};
      }
      // Either arrives: the answer wakes the wait, a held request is seen on the next turn.
      cv_.wait_for(lock, std::chrono::milliseconds(stop ? 5 : 100));
    }
    lock.unlock();
    // Stopped as an interrupt stops the program: its context ends, and every call ends with it;
    // only then does the service go on with the held request, whose answer reaches no one.
    ctx_.Cancel();
    table_.fake().ReleaseHeld();
    Finish();
    return std::nullopt;
  }

  void Received(const jsonio::Value& message) {
    const jsonio::Value* id = message.Find("id");
    if (id == nullptr || !id->is_number() || message.Find("method") != nullptr) return;
    std::lock_guard lock(mu_);
    const jsonio::Value* result = message.Find("result");
    answers_[std::stoi(id->number_literal())] = result != nullptr ? *result : message;
    cv_.notify_all();
  }

  Answer AnswerOf(const std::string& tool, const jsonio::Value& result) const {
    if (profile_.host == credentialstore::Host::kCodex) {
      const jsonio::Value* structured = result.Find("structuredContent");
      if (structured != nullptr) return Answer{tool, *structured};
    }
    const jsonio::Value* content = result.Find("content");
    const jsonio::Value* text =
        content != nullptr && content->is_array() && !content->array().empty() ? content->array()[0].Find("text") : nullptr;
    if (text == nullptr || !text->is_string()) return Answer{tool, result};
    jsonio::Value parsed = testing::ParseJson(text->string_value());
    return Answer{tool, parsed.is_object() ? parsed : result};
  }

  void Finish() {
    if (live_ != nullptr) base::ConsumeError(live_->Finish());
  }

  FaultTable& table_;
  const Profile profile_;
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::unique_ptr<mcp::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, jsonio::Value> answers_;  // guarded by mu_
  int last_id_ = 0;
  std::unique_ptr<support::LiveServer> live_;
};

// The command line of one profile: each call is one run of `artifact` with the call's arguments,
// in this process, its answer the JSON line it prints.
class CommandLineProgram final : public Program {
 public:
  CommandLineProgram(FaultTable& table, const Profile& profile) : table_(table), profile_(profile) {}

  Answer Run(const Call& call) override {
    std::optional<Answer> answer = RunOrStop(call, false);
    return answer.value_or(Answer{call.tool, jsonio::Value::String("no answer")});
  }
  std::optional<Answer> RunOrStopWhenHeld(const Call& call) override { return RunOrStop(call, true); }

 private:
  std::optional<Answer> RunOrStop(const Call& call, bool stop) {
    std::vector<std::string> args;
    for (const auto& arg : nlohmann::json::parse(call.args)) args.push_back(arg.get<std::string>());
    cli::Config config;
    config.server_url = table_.fake().origin();
    config.http_client = publish::testing::LoopbackHTTP();
    config.credential_store = OpenStore(table_.Home(), profile_);
    config.lock_manager = localsync::NewLockManager(table_.Home() + "/locks").value();
    auto bindings = localsync::NewFileBindingStore(table_.Home() + "/workspace-bindings.json");
    if (bindings.ok()) config.binding_store = std::move(bindings).value();
    config.getenv = [](std::string_view) { return std::optional<std::string>(); };
    config.device_name = profile_.name + " at the terminal";
    base::Context ctx = base::Context::Background().WithCancel();
    std::ostringstream out;
    std::ostringstream err;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::jthread run([&] {
      cli::Run(ctx, args, out, err, std::move(config));
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    });
    {
      std::unique_lock lock(mu);
      const auto deadline = std::chrono::steady_clock::now() + support::kWaitBound;
      while (!done) {
        if (stop && table_.fake().Held() > 0) {
          ctx.Cancel();
          table_.fake().ReleaseHeld();
          cv.wait(lock, [&] { return done; });
          return std::nullopt;
        }
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << "artifact " << call.args << " did not end";
          ctx.Cancel();
          cv.wait(lock, [&] { return done; });
          break;
        }
        cv.wait_for(lock, std::chrono::milliseconds(stop ? 5 : 100));
      }
    }
    std::string line = out.str();
    if (std::size_t end = line.find('\n'); end != std::string::npos) line.resize(end);
    jsonio::Value body = testing::ParseJson(line);
    if (!body.is_object()) body = jsonio::Value::String(out.str() + err.str());
    return Answer{call.tool, body};
  }

  FaultTable& table_;
  const Profile profile_;
};

}  // namespace

std::string Answer::Get(std::string_view path) const { return testing::Member(body, path); }

std::string Answer::next() const {
  std::string next = Get("next_action");
  return next == "<absent>" ? Get("action") : next;
}

std::string Answer::Line() const { return tool + " " + status() + "/" + next(); }

void FaultTable::SetUp() {
  ASSERT_TRUE(fake_.Start());
  home_ = dir_.Join("home");
  saved_home_ = dir_.Join("saved");
  support::MakeDir(home_);
  support::MakeDir(Workspace());
  fakeservice::Installation person = fake_.AddInstallation();
  dudorazed_ = Profile{"dudorazed", credentialstore::Host::kDudorazed, person};
  codex_ = Profile{"codex", credentialstore::Host::kCodex, fake_.AddInstallation(person.user_id)};
  terminal_ = Profile{"dudorazed", credentialstore::Host::kDudorazed, person, true};
  other_account_ = Profile{"other-account", credentialstore::Host::kDudorazed, fake_.AddInstallation(), true};
  for (Profile* profile : {&dudorazed_, &codex_, &other_account_}) SignIn(*profile);
  // The person authorized the workspace for both hosts.
  const std::string fingerprint = WorkspaceFingerprint(taskbinding::NormalizeRoot(Workspace()).value());
  for (const Profile* profile : {&dudorazed_, &codex_}) {
    apiclient::Client client = Client(*profile);
    ASSERT_OK_AND_ASSIGN(apiclient::WorkspaceAuthorization begun,
                         client.BeginWorkspaceAuthorization(ctx_, {"project", fingerprint}));
    fake_.ApproveWorkspace(begun.public_id);
    ASSERT_OK(client.PollWorkspaceAuthorization(ctx_, begun.public_id, begun.workspace_secret));
  }
}

void FaultTable::TearDown() { fake_.Stop(); }

void FaultTable::SignIn(Profile& profile) {
  std::shared_ptr<credentialstore::Store> store = OpenStore(home_, profile);
  ASSERT_NE(store, nullptr);
  ASSERT_OK_AND_ASSIGN(uuid::UUID device, store->DeviceID(ctx_));
  ASSERT_OK(store->SaveInstallation(ctx_, {device, uuid::Parse(profile.account.installation_id).value(),
                                           uuid::Parse(profile.account.user_id).value(), profile.account.credential}));
}

apiclient::Client FaultTable::Client(const Profile& profile) {
  return apiclient::Client::NewAuthenticated(fake_.origin(), publish::testing::LoopbackHTTP(), profile.account.credential)
      .value();
}

std::unique_ptr<Program> FaultTable::Start(const Profile& profile) {
  if (profile.command_line) return std::make_unique<CommandLineProgram>(*this, profile);
  return std::make_unique<McpProgram>(*this, profile);
}

void FaultTable::Write(const std::string& root, const std::string& relative, const std::string& bytes) const {
  const std::string path = root + "/" + relative;
  if (support::Exists(path)) {
    EXPECT_OK(platform::Remove(path));
  }
  support::WriteFile(path, bytes, 0644);
}

std::string FaultTable::Publish(const Profile& profile, const std::string& root, const std::string& title) {
  std::unique_ptr<Program> program = Start(profile);
  nlohmann::json args{{"workspace_root", root}};
  if (!title.empty()) args["target"] = "new";
  Answer prepared = program->Run({"artifact_prepare_publish", args.dump()});
  EXPECT_EQ(prepared.status(), "prepared") << testing::Text(prepared.body);
  nlohmann::json commit{{"manifest_hash", prepared.Get("manifest_hash")},
                        {"target", title.empty() ? prepared.Get("target.status") : "new"}};
  if (!title.empty()) commit["title"] = title;
  Answer published = program->Run({"artifact_commit_publish", commit.dump()});
  EXPECT_EQ(published.status(), "published") << testing::Text(published.body);
  return published.Get("artifact_slug");
}

std::vector<std::string> FaultTable::ControlDirectories(const std::string& root) const {
  std::vector<std::string> found;
  const std::string parent = root.substr(0, root.rfind('/'));
  for (const std::string& name : support::List(parent)) {
    if (name.starts_with(".artifact-txn-")) found.push_back(name);
  }
  return found;
}

std::string FaultTable::FolderSettled(const std::string& root) {
  std::string wrong;
  for (const std::string& name : ControlDirectories(root)) wrong += "control directory " + name + " left; ";
  return wrong;
}

// The home is moved aside whole, and every run (the clean one too) starts from a copy of it.
void FaultTable::SaveSetup() {
  ASSERT_OK(platform::Rename(home_, saved_home_));
  saved_service_ = fake_.Save();
}

void FaultTable::RestoreSetup() {
  ASSERT_OK(platform::RemoveAll(home_));
  support::CopyTree(saved_home_, home_);
  fake_.ClearFaults();
  fake_.Restore(*saved_service_);
  fake_.ClearRequests();
}

std::vector<FaultTable::Row> FaultTable::RunRows(Operation& op, const fakeservice::LoggedRequest* at, Fault fault,
                                                const std::vector<Then>& thens) {
  RestoreSetup();
  const Profile& actor = op.Actor(*this);
  // How many times the request was made so far, up to the faults it meets.
  auto met = [&] {
    int made = 0;
    for (const fakeservice::LoggedRequest& r : fake_.Requests()) {
      if (r.method == at->method && r.path == at->path) ++made;
    }
    return std::min(made, Meetings(fault));
  };
  if (at != nullptr) {
    for (const fakeservice::Fault& armed : Armed(fault)) fake_.InjectFault(at->method, at->path, armed);
  }

  // The calls up to the row's last fault, made once for all its continuations.
  Row prefix;
  std::unique_ptr<Program> program = Start(actor);
  std::optional<Call> next = op.First(*this);
  std::optional<Answer> last;
  bool faulted = at == nullptr;
  int calls = 0;
  for (; !faulted && next && calls < kMaxCalls; ++calls) {
    if (Stops(fault)) {
      std::optional<Answer> answer = program->RunOrStopWhenHeld(*next);
      if (!answer) {
        faulted = true;
        prefix.trail.push_back(next->tool + " stopped while the service held its request");
        program.reset();
        // The request let go has done its work before anything else reaches the service.
        EXPECT_TRUE(fake_.AwaitIdle(support::kWaitBound));
        continue;  // the agent makes the same call again
      }
      prefix.trail.push_back(answer->Line());
      last = answer;
      next = op.Next(*this, *answer);
      continue;
    }
    Answer answer = program->Run(*next);
    prefix.trail.push_back(answer.Line());
    if (LosesAnAnswer(fault) && met() > 0 && CallsUndone(answer)) {
      prefix.wrong.push_back(std::string(kMadeButCalledUndone) + ": " + answer.Line() + " " + answer.Get("message"));
    }
    last = answer;
    next = op.Next(*this, answer);
    faulted = met() == Meetings(fault);
  }
  prefix.faults_met = at != nullptr ? met() : 0;

  // From there on to the end, in the program `program` holds, or a new one.
  auto go_on = [&](Operation& o, Row row, Then then) {
    if (then != Then::kSame || program == nullptr) {
      program.reset();
      std::optional<Call> look = then == Then::kOther ? o.OtherLooks(*this) : std::nullopt;
      if (look) {
        Answer seen_by_other = Start(*o.Other(*this))->Run(*look);
        row.trail.push_back("other: " + seen_by_other.Line());
        if (seen_by_other.status() == "recovery_required") row.wrong.emplace_back(kOtherRefused);
      }
      program = Start(actor);
    }
    std::optional<Call> to_make = next;
    std::optional<Answer> answered = last;
    int made = calls;
    for (; to_make && made < kMaxCalls; ++made) {
      Answer answer = program->Run(*to_make);
      row.trail.push_back(answer.Line());
      if (at != nullptr && LosesAnAnswer(fault) && CallsUndone(answer)) {
        row.wrong.push_back(std::string(kMadeButCalledUndone) + ": " + answer.Line() + " " + answer.Get("message"));
      }
      answered = answer;
      to_make = o.Next(*this, answer);
    }
    row.requests = fake_.Requests();
    fake_.ClearFaults();
    if (!to_make && at != nullptr && Refuses(fault) && o.HoldsNothing(*this)) {
      // Ended unmade by the refusal, as its answers say: nothing of the change is on the service.
      std::erase_if(row.wrong, [](const std::string& w) { return w.starts_with(kMadeButCalledUndone); });
      return row;
    }
    if (to_make) {
      row.wrong.push_back("no end after " + std::to_string(kMaxCalls) + " calls");
    } else if (std::string verified = o.Verify(*this); !verified.empty()) {
      row.wrong.push_back(verified);
    } else if (answered && answered->next() == "stop_terminal") {
      row.wrong.push_back(std::string(kMadeButStopped) + ": " + answered->Line());
    }
    return row;
  };
  if (at != nullptr && prefix.faults_met == 0) {
    fake_.ClearFaults();
    prefix.wrong.emplace_back("the request was never made");
    return {prefix};
  }
  // A row whose last fault never came (its request not made again), or whose answer to it ended
  // the operation, goes on the same way whatever its continuation.
  if (!faulted || !next) return {go_on(op, prefix, Then::kSame)};

  // Every continuation after the first goes on from where the first began: the home and the
  // service as they were, and the operation as it knew them.
  std::unique_ptr<Operation> midway_op;
  std::shared_ptr<const fakeservice::FakeService::SavedState> midway_service;
  const std::string midway_home = dir_.Join("midway");
  if (thens.size() > 1) {
    midway_op = op.Clone();
    if (support::Exists(midway_home)) {
      EXPECT_OK(platform::RemoveAll(midway_home));
    }
    support::CopyTree(home_, midway_home);
    midway_service = fake_.Save();
  }
  std::vector<Row> rows;
  for (std::size_t i = 0; i < thens.size(); ++i) {
    if (i == 0) {
      rows.push_back(go_on(op, prefix, thens[i]));
      continue;
    }
    program.reset();
    EXPECT_OK(platform::RemoveAll(home_));
    support::CopyTree(midway_home, home_);
    fake_.Restore(*midway_service);
    fake_.ClearRequests();
    std::unique_ptr<Operation> copy = midway_op->Clone();
    rows.push_back(go_on(*copy, prefix, thens[i]));
  }
  program.reset();
  return rows;
}

void FaultTable::RunTable(Operation& op) {
  op.Arrange(*this);
  ASSERT_FALSE(HasFatalFailure());
  SaveSetup();
  ASSERT_FALSE(HasFatalFailure());

  const Row clean = RunRows(op, nullptr, Fault::kLost, {Then::kSame}).front();
  ASSERT_EQ(clean.wrong, std::vector<std::string>()) << "clean run: " << ::testing::PrintToString(clean.trail);
  // Every request of the clean run whose route changes something, once per path.
  std::vector<fakeservice::LoggedRequest> requests;
  std::set<std::string> routes;
  for (const fakeservice::LoggedRequest& r : clean.requests) {
    if (r.changes && routes.insert(r.method + " " + r.path).second) requests.push_back(r);
  }
  ASSERT_FALSE(requests.empty());

  // Under Wine every file operation is a round trip to its server and a row costs seconds. There
  // each request meets one fault of the first kSystemFaults, the faults taken in turn down the
  // operation's requests (an operation of fewer requests than those faults meets the rest on its
  // last), and goes on in a new program: the continuation that finds the most left behind (the
  // journal, the control directory, the lock and binding files) and goes through the most of the
  // recovery. So every request and every such fault of each operation still meet the system's
  // files, locks and renames; the whole cross product, which tries the programs' answers more
  // than the system, runs on every native system.
  //
  // The continuations of one request and fault share the calls up to the fault: made once, they
  // go on from there in turn. A request that the first lost answer's continuation never sends
  // again meets only one fault of the two a second-fault row arms: its first such run shows it,
  // and its other second-fault rows, which would run exactly as that one, are counted rather than
  // run.
  const bool under_wine = platform::WineVersion().has_value();
  int rows = 0;
  int once = 0;
  for (std::size_t r = 0; r < requests.size(); ++r) {
    const std::string route = RouteOf(requests[r]);
    bool sent_once = false;
    for (std::size_t f = 0; f < std::size(kFaults); ++f) {
      const Fault fault = kFaults[f];
      if (f >= kSystemFaults && !op.SettlesRefusedResend(route)) continue;
      std::vector<Then> thens;
      for (Then then : {Then::kSame, Then::kNew, Then::kOther}) {
        if (under_wine && !RunsUnderWine(r, requests.size(), f, then)) continue;
        // A stopped program has no same program to go on in.
        if (then == Then::kSame && Stops(fault)) continue;
        if (then == Then::kOther && op.Other(*this) == nullptr) continue;
        thens.push_back(then);
      }
      if (thens.empty()) continue;
      if (Meetings(fault) == 2 && sent_once) {
        once += static_cast<int>(thens.size());
        continue;
      }
      const std::vector<Row> made = RunRows(op, &requests[r], fault, thens);
      if (Meetings(fault) == 2 && made.front().faults_met < 2) {
        sent_once = true;
        once += static_cast<int>(thens.size());
      } else {
        rows += static_cast<int>(thens.size());
      }
      for (std::size_t i = 0; i < made.size(); ++i) {
        // One run stands for every continuation when they cannot differ.
        std::string continued;
        for (std::size_t t = 0; t < thens.size(); ++t) {
          if (made.size() == thens.size() && t != i) continue;
          continued += (continued.empty() ? "" : " / ") + std::string(NameOf(thens[t]));
        }
        const std::string name = op.Name() + " | " + route + " | " + NameOf(fault) + " | " + continued;
        for (const std::string& wrong : made[i].wrong) {
          ADD_FAILURE() << name << ": " << wrong << "\n  " << ::testing::PrintToString(made[i].trail);
        }
      }
    }
  }
  std::cout << "[ TABLE ] " << op.Name() << ": " << requests.size() << " changing requests, " << rows
            << " rows run, " << once << " second-fault rows whose request was not sent again\n";
}

}  // namespace mcpserver::faults
