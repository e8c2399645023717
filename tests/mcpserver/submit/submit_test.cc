// Task-output submission from a managed source set against the fake service: prepare, the Codex
// dispatch, the commit with every stage journaled, the lease-wait and comment retry accounting,
// and a connection dropped after the service applied each request.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "apiclient/errors.h"
#include "crypto/hash.h"
#include "fakeservice/faults.h"
#include "localpublish/workspace_identity.h"
#include "localsync/child_process.h"
#include "localsync/control.h"
#include "localsync/pull_api_client.h"
#include "localsync/pull_engine.h"
#include "localsync/state.h"
#include "mcpserver/credential_answers.h"
#include "mcpserver/onboarding/workspace_authorization.h"
#include "mcpserver/submit/coordinator.h"
#include "mcpserver/updates/coordinator.h"
#include "nlohmann/json.hpp"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "publish/publish_fixture.h"
#include "serverurl/serverurl.h"
#include "support/others_access.h"
#include "support/status.h"
#include "support/wait.h"

namespace mcpserver::submit {
namespace {

using publish::testing::PublishTest;

class SubmitTest : public PublishTest {
 protected:
  void SetUp() override {
    PublishTest::SetUp();
    team_ = fake_.AddTeam("Team", {installation_.user_id});
    task_ = fake_.AddTask(team_, "Landing page");
    identity_ = localpublish::WorkspaceIdentity(Root());
  }

  // `stager`: whether the private publish coordinator stages files as source sets; without one
  // a workspace root is submitted from the root itself.
  void Build(credentialstore::Host host = credentialstore::Host::kDudorazed, bool stager = true) {
    host_ = host;
    publish_ = NewCoordinator([&](publish::PublishOptions& o) {
      o.http = publish::testing::LoopbackHTTP(exchange_timeout_);
      o.host = host;
      o.workspace_identity = [identity = identity_] { return identity; };
      if (!stager) o.managed = nullptr;
      if (check_authorization_) {
        // As the program's start-up resolver does: the service says whether the workspace is
        // authorized, and a failed answer is kept as the check's error.
        o.resolve_state = [this](const base::Context& ctx) {
          RuntimeState state;
          state.authenticated = true;
          base::Result<bool> bound = Service().WorkspaceAuthorized(ctx, WorkspaceFingerprint(Root()));
          if (bound.ok()) {
            state.workspace_bound = *bound;
          } else {
            state.workspace_authorization_error = bound.error();
          }
          return state;
        };
      }
    });
    SubmitOptions options;
    options.server_url = fake_.origin();
    options.http = publish::testing::LoopbackHTTP();
    options.credentials = store_;
    options.host = host;
    options.publish = publish_;
    options.fault = [this](std::string_view stage) {
      if (auto it = after_.find(std::string(stage)); it != after_.end()) it->second();
      return base::Ok();
    };
    submit_ = std::make_unique<SubmitCoordinator>(std::move(options));
  }

  // The person authorizes the workspace for this installation; from then on the coordinators
  // Build makes ask the service about it.
  void AuthorizeWorkspace() {
    ASSERT_OK_AND_ASSIGN(apiclient::WorkspaceAuthorization begun,
                         Service().BeginWorkspaceAuthorization(ctx_, {"site", WorkspaceFingerprint(Root())}));
    fake_.ApproveWorkspace(begun.public_id);
    ASSERT_OK(Service().PollWorkspaceAuthorization(ctx_, begun.public_id, begun.workspace_secret));
    check_authorization_ = true;
  }

  // Stages one file as a source set of the host's workspace.
  localpublish::ManagedSourceSet Stage(const std::string& bytes) {
    static int count = 0;
    const std::string file = dir_.Join("loose" + std::to_string(++count) + ".html");
    support::WriteFile(file, bytes);
    std::vector<localpublish::ManagedFile> files{{file, "index.html"}};
    auto set = publish_->managed()->StageFiles(files, "index.html",
                                               {std::string(credentialstore::ToString(host_)), identity_});
    EXPECT_TRUE(set.ok());
    return *set;
  }

  PrepareSubmitTaskInput Input(const localpublish::ManagedSourceSet& set, const std::string& conclusion = "Ready.") {
    PrepareSubmitTaskInput in;
    in.team_id = team_;
    in.task_public_id = task_;
    in.source_set_id = set.source_set_id;
    in.work_summary = "Built the landing page.";
    in.conclusion = conclusion;
    return in;
  }

  PrepareSubmitTaskInput RootInput() const {
    PrepareSubmitTaskInput in;
    in.team_id = team_;
    in.task_public_id = task_;
    in.workspace_root = Root();
    in.work_summary = "Synced the page.";
    in.conclusion = "Same files as revision one.";
    return in;
  }

  CommitSubmitOutput Commit(const std::string& hash, const std::string& mode = "submit_only", bool resume = false) {
    return submit_->Commit(ctx_, {hash, "ck_" + hash, mode, resume});
  }

  // The record of an operation, read from its set.
  SubmitOperation Record(const localpublish::ManagedSourceSet& set, const std::string& hash) {
    auto path = OperationPath(set.root, hash);
    EXPECT_TRUE(path.ok());
    auto op = ReadOperation(*path);
    EXPECT_TRUE(op.ok());
    return op.ok() ? *op : SubmitOperation();
  }

  std::string TaskPath() const { return "/api/teams/" + team_ + "/tasks/" + task_; }

  // The task requests (and the submission's lease requests) the fake saw, as words.
  std::vector<std::string> SubmitSteps() const {
    std::vector<std::string> steps;
    for (const fakeservice::LoggedRequest& r : fake_.Requests()) {
      if (r.method != "POST") continue;
      if (r.path == "/api/artifacts") steps.push_back("create");
      if (r.path == TaskPath() + "/outputs") steps.push_back("attach");
      if (r.path.ends_with("/submissions")) steps.push_back("submit");
      if (r.path == TaskPath() + "/comments") steps.push_back("comment");
    }
    return steps;
  }
  std::string KeyOf(const std::string& step) const {
    for (const fakeservice::LoggedRequest& r : fake_.Requests()) {
      if (r.method == "POST" && ((step == "create" && r.path == "/api/artifacts") ||
                                 (step == "attach" && r.path == TaskPath() + "/outputs") ||
                                 (step == "submit" && r.path.ends_with("/submissions")) ||
                                 (step == "comment" && r.path == TaskPath() + "/comments"))) {
        return r.Header("Idempotency-Key");
      }
    }
    return "";
  }

  // The task's outputs as the service has them.
  std::vector<task::TaskOutputResource> Outputs() {
    task::TaskContextQuery q{uuid::Parse(team_).value(), task_, task::TaskContextPurpose::kAgent, 100, ""};
    auto page = Service().GetTaskContext(ctx_, q);
    EXPECT_TRUE(page.ok());
    return page.ok() ? page->outputs : std::vector<task::TaskOutputResource>{};
  }

  // Another workspace of the user takes the artifact's lease at once.
  void ExpectLeaseFree(const std::string& slug) {
    ASSERT_OK_AND_ASSIGN(apiclient::Workspace other,
                         Service().RegisterWorkspaceDurable(ctx_, slug, "elsewhere", "ck_other",
                                                            apiclient::WorkspaceRegistrationMode::kCreateOrReplay));
    EXPECT_OK(Service().AcquireLease(ctx_, slug, other.id));
  }
  // A finished operation answers its outcome again without any request.
  void ExpectRepeatSendsNothing(const std::string& hash, const std::string& status) {
    fake_.ClearRequests();
    EXPECT_EQ(Commit(hash).status, status);
    EXPECT_TRUE(fake_.Requests().empty());
  }

  // The update tools of the same program, publishing through the same private coordinator, with
  // `task` read as the agent's last context. `after_write` is asked after each record write of an
  // update commit, with its stage.
  struct UpdateTools {
    std::unique_ptr<updates::UpdateCoordinator> tools;
    std::string task;
    std::string origin;  // the task's origin update, the parent of the updates prepared here
  };
  UpdateTools NewUpdateTools(const std::string& task, std::function<void(std::string_view)> after_write = {}) {
    task::TaskContextQuery query{uuid::Parse(team_).value(), task, task::TaskContextPurpose::kAgent, 100, ""};
    base::Result<task::TaskContextPage> page = Service().GetTaskContext(ctx_, query);
    EXPECT_TRUE(page.ok());
    LoadedInstallation loaded = LoadCurrentInstallation(ctx_, store_.get());
    EXPECT_TRUE(loaded.installation);
    if (!page.ok() || !loaded.installation) return {};
    TrustedTaskAppContext trusted;
    trusted.team_id = uuid::Parse(team_).value();
    trusted.task_public_id = task;
    trusted.origin_public_id = page->update_origin_public_id;
    trusted.installation = BindTaskInstallation(*loaded.installation);
    updates::UpdateOptions options;
    options.server_url = fake_.origin();
    options.http = publish::testing::LoopbackHTTP();
    options.credentials = store_;
    options.host = credentialstore::Host::kDudorazed;
    options.submit_publish = publish_;
    options.app_directory = dir_.path();
    options.task_context = [trusted] { return std::optional<TrustedTaskAppContext>(trusted); };
    options.commit_fault = [after_write](std::string_view stage) {
      if (after_write) after_write(stage);
      return base::Ok();
    };
    return {std::make_unique<updates::UpdateCoordinator>(std::move(options)), task, page->update_origin_public_id};
  }

  // A goal update carrying one staged file of `bytes`, prepared.
  updates::PrepareSubmitTaskUpdateOutput PrepareUpdate(UpdateTools& u, const std::string& bytes) {
    localpublish::ManagedSourceSet staged = Stage(bytes);
    updates::PrepareSubmitTaskUpdateInput in;
    in.team_id = team_;
    in.task_public_id = u.task;
    in.parent_update_public_id = u.origin;
    in.kind = "goal";
    in.title = "Notes ready";
    in.body = "The notes are up.";
    in.source_set_id = staged.source_set_id;
    updates::PrepareSubmitTaskUpdateOutput prepared = u.tools->PrepareSubmit(ctx_, in);
    EXPECT_EQ(prepared.status, "prepared") << prepared.message;
    return prepared;
  }
  updates::CommitSubmitTaskUpdateOutput CommitUpdate(UpdateTools& u, const updates::PrepareSubmitTaskUpdateOutput& p) {
    return u.tools->CommitSubmit(ctx_, {p.operation_token, p.confirmation_hash, p.idempotency_key});
  }

  std::string team_;
  std::string task_;
  std::string identity_;
  credentialstore::Host host_ = credentialstore::Host::kDudorazed;
  std::shared_ptr<publish::PublishCoordinator> publish_;
  std::unique_ptr<SubmitCoordinator> submit_;
  std::map<std::string, std::function<void()>> after_;  // run right after a record write of that stage
  bool check_authorization_ = false;
  // How long the publish coordinator's client waits for one exchange.
  std::chrono::milliseconds exchange_timeout_ = publish::testing::kExchangeTimeout;
};

TEST_F(SubmitTest, PreparesOnceAndCommitsEveryStageUnderTheOperationKey) {
  Build();
  localpublish::ManagedSourceSet set = Stage("<p>hello</p>");
  PrepareSubmitOutput prepared = submit_->Prepare(ctx_, Input(set));
  ASSERT_EQ(prepared.status, "prepared") << prepared.next_action;
  EXPECT_EQ(prepared.next_action, "commit_task_submit");
  EXPECT_EQ(prepared.confirmation_hash.size(), 64u);
  EXPECT_TRUE(prepared.publish_required);
  EXPECT_EQ(prepared.allowed_comment_modes, (std::vector<std::string>{"submit_only", "submit_with_ai_summary"}));
  EXPECT_EQ(Record(set, prepared.confirmation_hash).stage, "source_prepared");
  EXPECT_TRUE(SubmitSteps().empty());

  // The same request again finds its operation; DudoRazed learns the key its commit presents.
  PrepareSubmitOutput again = submit_->Prepare(ctx_, Input(set));
  EXPECT_EQ(again.confirmation_hash, prepared.confirmation_hash);
  EXPECT_EQ(again.idempotency_key, "ck_" + prepared.confirmation_hash);

  CommitSubmitOutput committed = Commit(prepared.confirmation_hash);
  EXPECT_EQ(committed.status, "submitted");
  EXPECT_EQ(committed.next_action, "await_task_decision");
  EXPECT_EQ(committed.stage, "complete");
  EXPECT_EQ(committed.summary_comment_status, "not_requested");
  EXPECT_EQ(committed.revision, 1);
  EXPECT_EQ(SubmitSteps(), (std::vector<std::string>{"create", "attach", "submit"}));
  for (const char* step : {"create", "attach", "submit"}) EXPECT_EQ(KeyOf(step), "ck_" + prepared.confirmation_hash);
  std::vector<task::TaskOutputResource> outputs = Outputs();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].submission_generation, 1);
  SubmitOperation op = Record(set, prepared.confirmation_hash);
  EXPECT_EQ(op.terminal_status, "submitted");
  // The submission's lease was given back: another workspace takes it at once.
  ExpectLeaseFree(op.artifact_slug);
  ExpectRepeatSendsNothing(prepared.confirmation_hash, "submitted");

  // The service takes a submission only under the lease it holds.
  task::TaskOutputSubmitInput unleased{op.task_team_id, task_,       op.artifact_slug, 1,
                                       op.workspace_id, op.lease_id, op.lease_epoch,   "ck_unleased"};
  base::Result<task::TaskOutputMutationResult> refused = Service().SubmitTaskOutput(ctx_, unleased);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().As<apiclient::APIError>()->code, "lease_lost");
}

TEST_F(SubmitTest, ConnectionDroppedAfterEachAppliedRequestIsFinishedWithoutDuplicates) {
  // Where the drop is armed: right after the record write that precedes the request.
  struct Case {
    std::string before;  // stage written before the request
    std::function<std::string(const SubmitOperation&)> path;
    std::string mode;
  };
  const std::vector<Case> cases{
      {"operation_confirmed", [](const SubmitOperation&) { return std::string("/api/artifacts"); }, "submit_only"},
      {"revision_published", [this](const SubmitOperation&) { return TaskPath() + "/outputs"; }, "submit_only"},
      {"revision_published",
       [](const SubmitOperation& op) { return "/api/artifacts/" + op.artifact_slug + "/lease/acquire"; }, "submit_only"},
      {"submission_pending",
       [this](const SubmitOperation& op) { return TaskPath() + "/outputs/" + op.artifact_slug + "/submissions"; },
       "submit_only"},
      {"submitted", [this](const SubmitOperation&) { return TaskPath() + "/comments"; }, "submit_with_ai_summary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before + " " + c.mode);
    task_ = fake_.AddTask(team_, "Task for " + c.before);
    Build();
    localpublish::ManagedSourceSet set = Stage("<p>" + c.before + c.mode + "</p>");
    PrepareSubmitOutput prepared = submit_->Prepare(ctx_, Input(set));
    ASSERT_EQ(prepared.status, "prepared");
    after_[c.before] = [&, hash = prepared.confirmation_hash] {
      fake_.InjectFault("POST", c.path(Record(set, hash)), fakeservice::Fault::Of(fakeservice::Fault::Kind::kApplyThenDrop));
    };
    CommitSubmitOutput first = Commit(prepared.confirmation_hash, c.mode);
    after_.clear();
    EXPECT_EQ(first.next_action, "retry_commit_task_submit") << first.status << " " << first.stage;
    fake_.ClearRequests();
    CommitSubmitOutput second = Commit(prepared.confirmation_hash, c.mode);
    EXPECT_EQ(second.status, "submitted") << second.stage;
    std::vector<task::TaskOutputResource> outputs = Outputs();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].submission_generation, 1);
    EXPECT_EQ(outputs[0].submitted_revision, 1);
    EXPECT_EQ(second.summary_comment_status, c.mode == "submit_only" ? "not_requested" : "added");
  }
}

// Child side: resumes the operation the parent prepared in the same directories, commits it and,
// right after the record write of the stage named by the argument, announces the stop and waits
// to be killed.
TEST(SubmitCrashChild, CommitUntilKilled) {
  if (localsync::testing::ChildRole() != "submit") GTEST_SKIP() << "runs only as a child process";
  const std::vector<std::string> parts = localsync::testing::ChildArgParts();
  ASSERT_EQ(parts.size(), 8u);
  const std::string& dir = parts[0];
  auto store = publish::testing::OpenStore(dir);
  publish::PublishOptions publish_options = publish::testing::OptionsFor(parts[1], dir, store);
  publish_options.workspace_identity = [identity = parts[5]] { return identity; };
  SubmitOptions options;
  options.server_url = parts[1];
  options.http = publish::testing::LoopbackHTTP();
  options.credentials = store;
  options.host = credentialstore::Host::kDudorazed;
  options.publish = std::make_shared<publish::PublishCoordinator>(std::move(publish_options));
  options.fault = publish::testing::StopForTheParentAt(parts[6]);
  SubmitCoordinator coordinator(std::move(options));
  base::Context ctx = base::Context::Background();
  PrepareSubmitTaskInput in;
  in.team_id = parts[2];
  in.task_public_id = parts[3];
  in.source_set_id = parts[4];
  in.work_summary = "Built the landing page.";
  in.conclusion = "Ready.";
  PrepareSubmitOutput prepared = coordinator.Prepare(ctx, in);
  ASSERT_EQ(prepared.status, "prepared");
  coordinator.Commit(ctx, {prepared.confirmation_hash, "ck_" + prepared.confirmation_hash, parts[7], false});
  ADD_FAILURE() << "the parent should have killed this process";
}

TEST_F(SubmitTest, ChildKilledAfterEachStageWriteIsFinishedByTheNextPrepareAndCommit) {
  const std::vector<std::pair<std::string, std::string>> stops{
      {"operation_confirmed", "submit_only"}, {"artifact_resolved", "submit_only"},
      {"revision_published", "submit_only"},  {"lease", "submit_only"},
      {"submission_pending", "submit_only"},  {"submitted", "submit_with_ai_summary"}};
  for (const auto& [stop, mode] : stops) {
    SCOPED_TRACE(stop);
    task_ = fake_.AddTask(team_, "Task killed at " + stop);
    Build();
    localpublish::ManagedSourceSet set = Stage("<p>killed " + stop + "</p>");
    PrepareSubmitOutput prepared = submit_->Prepare(ctx_, Input(set));
    ASSERT_EQ(prepared.status, "prepared");
    platform::Child child = localsync::testing::StartChild(
        "SubmitCrashChild.CommitUntilKilled", "submit",
        dir_.path() + "|" + fake_.origin() + "|" + team_ + "|" + task_ + "|" + set.source_set_id + "|" + identity_ + "|" +
            stop + "|" + mode);
    ASSERT_TRUE(localsync::testing::WaitForLine(child, "STOPPED"));
    ASSERT_TRUE(child.Kill().ok());
    ASSERT_TRUE(child.Wait().ok());

    // A new process: a fresh coordinator finds the started operation again.
    Build();
    PrepareSubmitOutput again = submit_->Prepare(ctx_, Input(set));
    ASSERT_EQ(again.confirmation_hash, prepared.confirmation_hash);
    CommitSubmitOutput finished = Commit(prepared.confirmation_hash, mode);
    EXPECT_EQ(finished.status, "submitted") << finished.stage;
    std::vector<task::TaskOutputResource> outputs = Outputs();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].submission_generation, 1);
    ExpectLeaseFree(outputs[0].artifact_slug);
  }
}

TEST_F(SubmitTest, SummaryCommentIsKeyedByTheOperationAndGivenUpAfterFourPassingFailures) {
  Build();
  localpublish::ManagedSourceSet set = Stage("<p>summary</p>");
  PrepareSubmitOutput prepared = submit_->Prepare(ctx_, Input(set));
  fake_.InjectFault("POST", TaskPath() + "/comments", [] {
    fakeservice::Fault f = fakeservice::Fault::Status(429, "rate_limited");
    f.times = 4;
    return f;
  }());
  std::vector<std::int64_t> counts;
  for (int i = 0; i < 3; ++i) {
    CommitSubmitOutput pending = Commit(prepared.confirmation_hash, "submit_with_ai_summary");
    EXPECT_EQ(pending.status, "summary_comment_pending");
    EXPECT_EQ(pending.retry_after_seconds, 5);
    counts.push_back(pending.automatic_retry_count);
  }
  EXPECT_EQ(counts, (std::vector<std::int64_t>{0, 1, 2}));
  CommitSubmitOutput done = Commit(prepared.confirmation_hash, "submit_with_ai_summary");
  EXPECT_EQ(done.status, "submitted");
  EXPECT_EQ(done.summary_comment_status, "failed");
  EXPECT_FALSE(done.retry_limit_reached);
  std::string name = "morvane/task-submit-ai-summary/v1";
  name.push_back('\0');
  EXPECT_EQ(KeyOf("comment"), "ck_task_summary_" + crypto::Sha256Hex(name + prepared.confirmation_hash));
  EXPECT_EQ(SubmitSteps(), (std::vector<std::string>{"create", "attach", "submit", "comment", "comment", "comment",
                                                     "comment"}));
}

TEST_F(SubmitTest, LeaseHeldElsewhereIsCountedUntilTheRetryLimit) {
  Build();
  // A first submission makes the artifact an output; the second updates it.
  localpublish::ManagedSourceSet first = Stage("<p>one</p>");
  PrepareSubmitOutput one = submit_->Prepare(ctx_, Input(first));
  ASSERT_EQ(Commit(one.confirmation_hash).status, "submitted");
  const std::string slug = Record(first, one.confirmation_hash).artifact_slug;

  localpublish::ManagedSourceSet second = Stage("<p>two</p>");
  PrepareSubmitTaskInput in = Input(second, "Second round.");
  in.action = "update";
  PrepareSubmitOutput two = submit_->Prepare(ctx_, in);
  ASSERT_EQ(two.status, "prepared") << two.next_action;
  std::optional<apiclient::Lease> held;
  std::optional<apiclient::Workspace> other;
  after_["revision_published"] = [&] {
    other = Service()
                .RegisterWorkspaceDurable(ctx_, slug, "elsewhere", "ck_elsewhere",
                                          apiclient::WorkspaceRegistrationMode::kCreateOrReplay)
                .value();
    held = Service().AcquireLease(ctx_, slug, other->id).value();
  };
  std::vector<std::int64_t> counts;
  std::vector<std::string> actions;
  for (int i = 0; i < 4; ++i) {
    CommitSubmitOutput waited = Commit(two.confirmation_hash);
    EXPECT_EQ(waited.status, "lease_unavailable");
    counts.push_back(waited.automatic_retry_count);
    actions.push_back(waited.next_action);
  }
  EXPECT_EQ(counts, (std::vector<std::int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(actions, (std::vector<std::string>{"retry_commit_task_submit", "retry_commit_task_submit",
                                               "retry_commit_task_submit", "retry_submit_later"}));
  fake_.ClearRequests();
  EXPECT_EQ(Commit(two.confirmation_hash).next_action, "retry_submit_later");
  EXPECT_TRUE(fake_.Requests().empty());

  ASSERT_OK(Service().ReleaseLease(ctx_, slug, {other->id, held->id, held->epoch}));
  CommitSubmitOutput resumed = Commit(two.confirmation_hash, "submit_only", true);
  EXPECT_EQ(resumed.status, "submitted");
  EXPECT_EQ(resumed.revision, 2);
  EXPECT_EQ(Outputs().at(0).submission_generation, 2);
}

TEST_F(SubmitTest, AnOperationThatEndsGivesBackTheLeaseItHeld) {
  Build();
  localpublish::ManagedSourceSet set = Stage("<p>refused submission</p>");
  PrepareSubmitOutput prepared = submit_->Prepare(ctx_, Input(set));
  after_["submission_pending"] = [&] {
    fake_.InjectFault("POST", TaskPath() + "/outputs/" + Record(set, prepared.confirmation_hash).artifact_slug + "/submissions",
                      fakeservice::Fault::Status(409, "status_conflict"));
  };
  CommitSubmitOutput refused = Commit(prepared.confirmation_hash);
  EXPECT_EQ(refused.status, "status_conflict");
  EXPECT_EQ(refused.stage, "submit");
  EXPECT_EQ(refused.next_action, "stop_terminal");
  SubmitOperation op = Record(set, prepared.confirmation_hash);
  EXPECT_EQ(op.terminal_status, "status_conflict");
  ExpectLeaseFree(op.artifact_slug);
  ExpectRepeatSendsNothing(prepared.confirmation_hash, "status_conflict");
}

TEST_F(SubmitTest, CodexConfirmsThroughTheDispatchAndSupersedesOnlyUnconfirmedOperations) {
  Build(credentialstore::Host::kCodex);
  localpublish::ManagedSourceSet set = Stage("<p>codex</p>");
  PrepareSubmitOutput first = submit_->Prepare(ctx_, Input(set));
  ASSERT_EQ(first.status, "prepared");
  EXPECT_TRUE(first.idempotency_key.empty());
  EXPECT_EQ(Commit(first.confirmation_hash).status, "first_attempt_dispatch_required");

  // Another conclusion supersedes the unconfirmed first operation.
  PrepareSubmitOutput second = submit_->Prepare(ctx_, Input(set, "Changed my mind."));
  ASSERT_EQ(second.status, "prepared");
  EXPECT_EQ(Record(set, first.confirmation_hash).terminal_status, "operation_superseded");

  const std::string key = "ck_" + second.confirmation_hash;
  EXPECT_EQ(submit_->Dispatch(ctx_, {second.confirmation_hash, "ck_" + first.confirmation_hash, "submit_only"}).status,
            "idempotency_mismatch");
  DispatchSubmitOutput dispatched = submit_->Dispatch(ctx_, {second.confirmation_hash, key, "submit_only"});
  EXPECT_EQ(dispatched.status, "dispatched");
  EXPECT_EQ(dispatched.next_action, "commit_task_submit");
  EXPECT_EQ(submit_->Dispatch(ctx_, {second.confirmation_hash, key, "submit_only"}).status, "dispatched");
  DispatchSubmitOutput other = submit_->Dispatch(ctx_, {second.confirmation_hash, key, "submit_with_ai_summary"});
  EXPECT_EQ(other.status, "confirmation_choice_mismatch");
  EXPECT_EQ(other.comment_mode, "submit_only");
  EXPECT_EQ(Record(set, second.confirmation_hash).stage, "operation_confirmed");

  // A confirmed operation is not superseded by a newer prepare.
  PrepareSubmitOutput third = submit_->Prepare(ctx_, Input(set, "Third thoughts."));
  ASSERT_EQ(third.status, "prepared");
  EXPECT_EQ(Record(set, second.confirmation_hash).stage, "operation_confirmed");
  EXPECT_TRUE(Record(set, second.confirmation_hash).live());
}

// A bound folder synced to a revision after the one the task was given is submitted at its
// revision; the revision the task already holds undecided is reported, not submitted again.
TEST_F(SubmitTest, AnUnchangedBoundWorkspaceIsSubmittedAtItsRevisionWithoutAPublish) {
  Build();
  Write("index.html", "<p>given</p>");
  publish::CommitPublishOutput published = Publish(*publish_);
  ASSERT_EQ(published.status, "published");
  ASSERT_GT(fake_.SubmitOutput(task_, published.artifact_slug), 0);
  EXPECT_EQ(submit_->Prepare(ctx_, RootInput()).status, "already_submitted");
  Overwrite("index.html", "<p>synced</p>");
  ASSERT_EQ(Publish(*publish_, "").revision, 2);

  PrepareSubmitTaskInput in = RootInput();
  fake_.ClearRequests();
  PrepareSubmitOutput prepared = submit_->Prepare(ctx_, in);
  ASSERT_EQ(prepared.status, "prepared") << prepared.next_action;
  EXPECT_EQ(prepared.action, "update");
  localpublish::ManagedSourceSet set =
      publish_->managed()->Load(prepared.source_set_id, {"dudorazed", identity_}).value();
  SubmitOperation op = Record(set, prepared.confirmation_hash);
  EXPECT_TRUE(op.existing_revision_ready);
  EXPECT_EQ(op.revision, 2);
  EXPECT_EQ(op.workspace_id.String(), localsync::LoadBaseline(Root())->state.workspace_id);
  // The same unchanged workspace again reuses its set.
  EXPECT_EQ(submit_->Prepare(ctx_, in).source_set_id, prepared.source_set_id);

  CommitSubmitOutput committed = Commit(prepared.confirmation_hash);
  EXPECT_EQ(committed.status, "submitted");
  EXPECT_EQ(committed.revision, 2);
  EXPECT_TRUE(RequestsOf("commit").empty());
  EXPECT_EQ(Outputs().at(0).submission_generation, 2);

  // Another workspace's files are never handed over.
  in.workspace_root = dir_.Join("elsewhere");
  support::MakeDir(in.workspace_root);
  support::WriteFile(in.workspace_root + "/index.html", "x");
  EXPECT_EQ(submit_->Prepare(ctx_, in).status, "invalid_workspace");
}

// A bound folder whose revision the service made on its web pages, labelling a type otherwise than
// this program's table, pulled and left untouched: handed over as a source set, or submitted from
// the root itself, it is submitted at that revision without a publish.
class SubmitOfARevisionLabelledOtherwise : public SubmitTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SubmitOfARevisionLabelledOtherwise, IsSubmittedAtItsRevisionWithoutAPublish) {
  Build(credentialstore::Host::kDudorazed, GetParam());
  Write("index.html", "<p>synced</p>");
  Write("notes.txt", "notes");
  const std::string slug = Publish(*publish_).artifact_slug;
  ASSERT_GT(fake_.SubmitOutput(task_, slug), 0);
  const nlohmann::json files = nlohmann::json::array(
      {{{"path", "index.html"}, {"content", "<p>synced</p>"}}, {{"path", "notes.txt"}, {"content", "notes"}}});
  ASSERT_EQ(fake_.ArtifactControl("add_revision", {{"slug", slug}, {"files", files}}), nlohmann::json({{"revision", 2}}));
  localsync::EngineOptions options;
  options.server_origin = serverurl::Parse(fake_.origin()).value();
  options.api = localsync::NewClientPullAPI(Service());
  options.credentials = store_;
  options.locks = localsync::NewLockManager(dir_.path() + "/locks").value();
  ASSERT_OK_AND_ASSIGN(std::unique_ptr<localsync::Engine> engine, localsync::NewEngine(std::move(options)));
  ASSERT_EQ(engine->Pull(ctx_, {Root(), "", false, std::nullopt}).status, localsync::PullStatus::kPulled);

  fake_.ClearRequests();
  PrepareSubmitOutput prepared = submit_->Prepare(ctx_, RootInput());
  ASSERT_EQ(prepared.status, "prepared") << prepared.next_action;
  CommitSubmitOutput committed = Commit(prepared.confirmation_hash);
  EXPECT_EQ(committed.status, "submitted") << committed.stage;
  EXPECT_EQ(committed.revision, 2);
  EXPECT_TRUE(RequestsOf("commit").empty());
  EXPECT_EQ(CurrentRevision(slug), 2);
}

INSTANTIATE_TEST_SUITE_P(HandedOverOrFromTheRoot, SubmitOfARevisionLabelledOtherwise, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HandedOver" : "FromTheRoot"; });

TEST_F(SubmitTest, RefusesAtPrepareWhatCouldNeverBeCommitted) {
  Build();
  localpublish::ManagedSourceSet set = Stage("<p>refused</p>");
  // A task title longer than an artifact title may be, with no title of the agent's own.
  task_ = fake_.AddTask(team_, std::string(201, 't'));
  PrepareSubmitOutput long_title = submit_->Prepare(ctx_, Input(set));
  EXPECT_EQ(long_title.status, "invalid_request");
  PrepareSubmitTaskInput identity = Input(set);
  identity.work_summary = "Staged as " + set.source_set_id;
  EXPECT_EQ(submit_->Prepare(ctx_, identity).status, "invalid_request");
  PrepareSubmitTaskInput recovery_only = Input(set);
  recovery_only.work_summary.clear();
  recovery_only.conclusion.clear();
  EXPECT_EQ(submit_->Prepare(ctx_, recovery_only).status, "invalid_request");
  EXPECT_TRUE(LoadOperations(set.root)->empty());
}

// Without a stager the bound root is submitted from itself; its last step is journaled.
TEST_F(SubmitTest, ADroppedSubmitFromTheRootKeepsItsLeaseAndIsSentAgainUnchanged) {
  Build(credentialstore::Host::kDudorazed, false);
  Write("index.html", "<p>synced</p>");
  const std::string slug = Publish(*publish_).artifact_slug;
  PrepareSubmitOutput prepared = submit_->Prepare(ctx_, RootInput());
  ASSERT_EQ(prepared.status, "prepared") << prepared.next_action;
  EXPECT_FALSE(prepared.publish_required);
  EXPECT_EQ(prepared.confirmation_hash.size(), 64u);
  EXPECT_EQ(prepared.paths, (std::vector<std::string>{"index.html"}));
  EXPECT_FALSE(HasControl());

  const std::string submissions = TaskPath() + "/outputs/" + slug + "/submissions";
  fake_.InjectFault("POST", submissions, fakeservice::Fault::Of(fakeservice::Fault::Kind::kApplyThenDrop));
  CommitSubmitOutput dropped = Commit(prepared.confirmation_hash);
  EXPECT_EQ(dropped.status, "server_unavailable");
  EXPECT_EQ(dropped.stage, "submit");
  EXPECT_EQ(dropped.next_action, "retry_commit_task_submit");
  localsync::Journal journal = ReadJournal();
  EXPECT_EQ(journal.kind, localsync::JournalKind::kTaskSubmit);
  EXPECT_EQ(journal.phase, localsync::JournalPhase::kTaskSubmitRequested);
  EXPECT_EQ(journal.operation_id, "op_" + prepared.confirmation_hash.substr(0, 22));
  EXPECT_EQ(journal.idempotency_key, "ck_" + prepared.confirmation_hash);
  EXPECT_NE(journal.lease_id, localsync::kNilUUID);
  EXPECT_GT(journal.lease_epoch, 0);
  EXPECT_EQ(journal.task_generation, 0);
  auto sent = [&] {
    std::vector<fakeservice::LoggedRequest> out;
    for (const fakeservice::LoggedRequest& r : fake_.Requests()) {
      if (r.method == "POST" && r.path == submissions) out.push_back(r);
    }
    return out;
  };
  const fakeservice::LoggedRequest first = sent().at(0);

  fake_.ClearRequests();
  CommitSubmitOutput done = Commit(prepared.confirmation_hash);
  EXPECT_EQ(done.status, "submitted") << done.stage;
  EXPECT_EQ(done.revision, 1);
  EXPECT_EQ(done.summary_comment_status, "not_requested");
  EXPECT_EQ(Steps(), (std::vector<std::string>{"artifact", "workspace", "heartbeat", "release"}));
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].body, first.body);
  EXPECT_EQ(sent()[0].Header("Idempotency-Key"), first.Header("Idempotency-Key"));
  EXPECT_EQ(Outputs().at(0).submission_generation, 1);
  EXPECT_FALSE(HasControl());
  ExpectLeaseFree(slug);
  ExpectRepeatSendsNothing(prepared.confirmation_hash, "submitted");
}

// After a restart the next prepare finds the journal: a lease wait is resumed under the
// journal's hash and key; a request the service took is reported as submitted.
TEST_F(SubmitTest, TheNextPrepareTakesUpARootSubmitJournalLeftByAnEndedProcess) {
  Build(credentialstore::Host::kDudorazed, false);
  Write("index.html", "<p>synced</p>");
  const std::string slug = Publish(*publish_).artifact_slug;
  ASSERT_OK_AND_ASSIGN(apiclient::Workspace other,
                       Service().RegisterWorkspaceDurable(ctx_, slug, "elsewhere", "ck_elsewhere",
                                                          apiclient::WorkspaceRegistrationMode::kCreateOrReplay));
  ASSERT_OK_AND_ASSIGN(apiclient::Lease held, Service().AcquireLease(ctx_, slug, other.id));
  PrepareSubmitOutput prepared = submit_->Prepare(ctx_, RootInput());
  ASSERT_EQ(prepared.status, "prepared");
  CommitSubmitOutput waited = Commit(prepared.confirmation_hash);
  EXPECT_EQ(waited.status, "lease_unavailable");
  EXPECT_EQ(waited.retry_after_seconds, 5);
  EXPECT_EQ(ReadJournal().phase, localsync::JournalPhase::kTaskSubmitLeaseWait);
  EXPECT_EQ(ReadJournal().lease_id, localsync::kNilUUID);
  EXPECT_EQ(Commit(prepared.confirmation_hash).automatic_retry_count, 1);

  Build(credentialstore::Host::kDudorazed, false);
  EXPECT_EQ(Commit(prepared.confirmation_hash).status, "prepare_required");
  PrepareSubmitOutput resumed = submit_->Prepare(ctx_, RootInput());
  EXPECT_EQ(resumed.status, "prepared");
  EXPECT_EQ(resumed.confirmation_hash, prepared.confirmation_hash);
  EXPECT_EQ(resumed.idempotency_key, "ck_" + prepared.confirmation_hash);
  EXPECT_EQ(resumed.automatic_retry_count, 1);
  EXPECT_EQ(resumed.next_action, "retry_commit_task_submit");
  ASSERT_OK(Service().ReleaseLease(ctx_, slug, {other.id, held.id, held.epoch}));
  fake_.InjectFault("POST", TaskPath() + "/outputs/" + slug + "/submissions",
                    fakeservice::Fault::Of(fakeservice::Fault::Kind::kApplyThenDrop));
  EXPECT_EQ(Commit(prepared.confirmation_hash).status, "server_unavailable");
  EXPECT_EQ(ReadJournal().phase, localsync::JournalPhase::kTaskSubmitRequested);
  EXPECT_EQ(SubmitSteps(), (std::vector<std::string>{"create", "attach", "submit"}));

  Build(credentialstore::Host::kDudorazed, false);
  PrepareSubmitOutput finished = submit_->Prepare(ctx_, RootInput());
  EXPECT_EQ(finished.status, "already_submitted");
  EXPECT_EQ(finished.allowed_comment_modes, (std::vector<std::string>{"submit_only"}));
  EXPECT_FALSE(HasControl());
  // The lease the dropped journal recorded was given back.
  ExpectLeaseFree(slug);
}

// A busy workspace keeps the journaled submit for the next commit; a journal another task's
// prepare finds is dropped and the lease it recorded is given back.
TEST_F(SubmitTest, ARootJournalIsKeptWhileTheWorkspaceIsBusyAndDroppedWithItsLeaseForAnotherTask) {
  Build(credentialstore::Host::kDudorazed, false);
  Write("index.html", "<p>synced</p>");
  const std::string slug = Publish(*publish_).artifact_slug;
  PrepareSubmitOutput prepared = submit_->Prepare(ctx_, RootInput());
  ASSERT_EQ(prepared.status, "prepared");
  fake_.InjectFault("POST", TaskPath() + "/outputs/" + slug + "/submissions", fakeservice::Fault::Status(503, "busy"));
  CommitSubmitOutput unavailable = Commit(prepared.confirmation_hash);
  EXPECT_EQ(unavailable.status, "service_unavailable");
  EXPECT_EQ(unavailable.next_action, "retry_commit_task_submit");
  const localsync::Journal journal = ReadJournal();
  ASSERT_EQ(journal.phase, localsync::JournalPhase::kTaskSubmitRequested);
  {
    ASSERT_OK_AND_ASSIGN(auto held, publish_->locks().Acquire(fake_.origin(), journal.workspace_id));
    CommitSubmitOutput busy = Commit(prepared.confirmation_hash);
    EXPECT_EQ(busy.status, "workspace_busy");
    EXPECT_EQ(busy.stage, "attach");
    EXPECT_EQ(busy.next_action, "retry_commit_task_submit");
    EXPECT_EQ(ReadJournal(), journal);
  }

  task_ = fake_.AddTask(team_, "Another page");
  PrepareSubmitOutput other = submit_->Prepare(ctx_, RootInput());
  EXPECT_EQ(other.status, "prepared");
  EXPECT_NE(other.confirmation_hash, prepared.confirmation_hash);
  EXPECT_FALSE(HasControl());
  ExpectLeaseFree(slug);
}

// A damaged root journal names no submission to finish: the next prepare sets it aside,
// owner-only, among the folder's backups and prepares afresh.
TEST_F(SubmitTest, ADamagedRootJournalIsSetAsideAndTheNextPrepareGoesOn) {
  Build(credentialstore::Host::kDudorazed, false);
  Write("index.html", "<p>synced</p>");
  const std::string slug = Publish(*publish_).artifact_slug;
  PrepareSubmitOutput prepared = submit_->Prepare(ctx_, RootInput());
  ASSERT_EQ(prepared.status, "prepared");
  fake_.InjectFault("POST", TaskPath() + "/outputs/" + slug + "/submissions", fakeservice::Fault::Status(503, "busy"));
  EXPECT_EQ(Commit(prepared.confirmation_hash).status, "service_unavailable");
  ASSERT_TRUE(HasControl());
  const std::string journal = localsync::ResolveControl(Root())->path + "/pending-operation.json";
  ASSERT_TRUE(platform::Remove(journal).ok());
  support::WriteFile(journal, "{}", 0644);

  Build(credentialstore::Host::kDudorazed, false);
  PrepareSubmitOutput again = submit_->Prepare(ctx_, RootInput());
  EXPECT_EQ(again.status, "prepared") << again.next_action;
  EXPECT_FALSE(HasControl());
  std::vector<std::string> kept;
  for (const std::string& backup : support::List(Root() + "/.artifact/backup")) {
    const std::string path = Root() + "/.artifact/backup/" + backup + "/pending-operation.json";
    if (support::Exists(path) && support::ReadFile(path) == "{}") kept.push_back(path);
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(platform::Lstat(kept[0])->mode, 0600u);
}

// A journal that others may change was not necessarily written by this user: it is neither set
// aside into the folder nor taken up, and the prepare answers that the folder cannot be submitted
// from there.
TEST_F(SubmitTest, ARootJournalOthersMayChangeIsLeftAsItIsAndTheFolderRefused) {
  Build(credentialstore::Host::kDudorazed, false);
  Write("index.html", "<p>synced</p>");
  Publish(*publish_);
  const std::string journal = localsync::ResolveControl(Root())->path + "/pending-operation.json";
  support::WriteFile(journal, "{}");
  ASSERT_TRUE(support::LetOthersChange(journal));
  PrepareSubmitOutput refused = submit_->Prepare(ctx_, RootInput());
  EXPECT_EQ(refused.status + " " + refused.next_action, "workspace_control_unavailable choose_safe_workspace");
  EXPECT_EQ(support::ReadFile(journal), "{}");
  EXPECT_FALSE(support::Exists(Root() + "/.artifact/backup"));
}

// A changed root is published by the first commit and never again: an attach whose answer was
// lost is sent again under the same key by the next commit.
TEST_F(SubmitTest, AChangedRootIsPublishedOnceAndItsLostAttachIsSentAgain) {
  Build(credentialstore::Host::kDudorazed, false);
  Write("index.html", "<p>synced</p>");
  const std::string slug = Publish(*publish_).artifact_slug;
  Overwrite("index.html", "<p>changed</p>");
  PrepareSubmitOutput prepared = submit_->Prepare(ctx_, RootInput());
  ASSERT_EQ(prepared.status, "prepared") << prepared.next_action;
  EXPECT_TRUE(prepared.publish_required);
  EXPECT_EQ(prepared.paths, (std::vector<std::string>{"index.html"}));
  fake_.ClearRequests();
  fake_.InjectFault("POST", TaskPath() + "/outputs", fakeservice::Fault::Of(fakeservice::Fault::Kind::kApplyThenDrop));
  CommitSubmitOutput lost = Commit(prepared.confirmation_hash);
  EXPECT_EQ(lost.status, "server_unavailable");
  EXPECT_EQ(lost.stage, "attach");
  EXPECT_EQ(RequestsOf("commit").size(), 1u);
  EXPECT_FALSE(HasControl());

  CommitSubmitOutput done = Commit(prepared.confirmation_hash);
  EXPECT_EQ(done.status, "submitted") << done.stage;
  EXPECT_EQ(done.revision, 2);
  EXPECT_EQ(RequestsOf("commit").size(), 1u);
  EXPECT_EQ(SubmitSteps(), (std::vector<std::string>{"attach", "attach", "submit"}));
  EXPECT_EQ(KeyOf("attach"), "ck_" + prepared.confirmation_hash);
  EXPECT_EQ(Outputs().size(), 1u);
  ExpectLeaseFree(slug);
}

// A readiness check of the workspace that fails for a reason that may pass is no verdict on the
// workspace: the commit keeps the operation where it is, and the next commit submits it.
TEST_F(SubmitTest, AReadinessCheckThatMayPassKeepsTheOperationForTheNextCommit) {
  AuthorizeWorkspace();
  using fakeservice::Fault;
  const std::vector<std::pair<std::string, Fault>> cases{
      {"503", Fault::Status(503, "unavailable")},
      {"429", Fault::Status(429, "rate_limited")},
      {"connection cut", Fault::Of(Fault::Kind::kCutBody)},
  };
  Build();
  localpublish::ManagedSourceSet set = Stage("<p>readiness</p>");
  PrepareSubmitOutput prepared = submit_->Prepare(ctx_, Input(set));
  ASSERT_EQ(prepared.status, "prepared") << prepared.next_action;
  for (const auto& [name, fault] : cases) {
    SCOPED_TRACE(name);
    fake_.InjectFault("GET", "/api/workspace-authorizations/current", fault);
    CommitSubmitOutput kept = Commit(prepared.confirmation_hash);
    EXPECT_EQ(kept.next_action, "retry_commit_task_submit") << kept.status;
    EXPECT_EQ(kept.stage, "prepare");
    SubmitOperation op = Record(set, prepared.confirmation_hash);
    EXPECT_TRUE(op.live()) << op.terminal_status;
    EXPECT_EQ(op.stage, "operation_confirmed");
  }
  CommitSubmitOutput submitted = Commit(prepared.confirmation_hash);
  EXPECT_EQ(submitted.status, "submitted") << submitted.stage;
  EXPECT_EQ(Outputs().size(), 1u);
}

// Only a folder published by this device, and bound to the artifact the agent names, is handed
// over from its root; anything else is published first or named again.
TEST_F(SubmitTest, TheRootHandOverTakesOnlyAFolderBoundToTheNamedArtifact) {
  Build();
  Write("index.html", "<p>never published</p>");
  PrepareSubmitOutput unbound = submit_->Prepare(ctx_, RootInput());
  EXPECT_EQ(unbound.status, "publish_required");
  EXPECT_EQ(unbound.next_action, "prepare_publish");

  const std::string slug = Publish(*publish_).artifact_slug;
  ASSERT_GT(fake_.SubmitOutput(task_, slug), 0);
  struct Case {
    std::string name;
    std::function<void(PrepareSubmitTaskInput&)> change;
  };
  const std::vector<Case> cases{
      {"another artifact named", [](PrepareSubmitTaskInput& in) { in.artifact_slug = "a_BBBBBBBBBBBBBBBB"; }},
      {"a state of another device",
       [this](PrepareSubmitTaskInput&) {
         ASSERT_OK_AND_ASSIGN(localsync::LocalBaseline local, localsync::LoadBaseline(Root()));
         local.state.device_id = "5b0d9a4e-8f0c-4d62-9a43-0c3f1f7e2a11";
         ASSERT_OK(localsync::WriteBaseline(Root(), local));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrepareSubmitTaskInput in = RootInput();
    c.change(in);
    PrepareSubmitOutput refused = submit_->Prepare(ctx_, in);
    EXPECT_EQ(refused.status, "artifact_required");
    EXPECT_EQ(refused.next_action, "prepare_publish");
    EXPECT_TRUE(refused.confirmation_hash.empty());
  }
}

// A bound folder whose files changed is submitted as the next revision of its artifact, and the
// folder follows that revision as after any publish of it: the next change publishes from there.
TEST_F(SubmitTest, AChangedBoundRootSubmittedFromItsRootFollowsItsNewRevision) {
  Build();
  Write("index.html", "<p>one</p>");
  const std::string slug = Publish(*publish_).artifact_slug;
  ASSERT_GT(fake_.SubmitOutput(task_, slug), 0);
  Overwrite("index.html", "<p>two</p>");
  PrepareSubmitOutput prepared = submit_->Prepare(ctx_, RootInput());
  ASSERT_EQ(prepared.status, "prepared") << prepared.next_action;
  EXPECT_TRUE(prepared.publish_required);
  CommitSubmitOutput committed = Commit(prepared.confirmation_hash);
  EXPECT_EQ(committed.status, "submitted") << committed.stage;
  EXPECT_EQ(committed.revision, 2);
  EXPECT_EQ(Outputs().at(0).submitted_revision, 2);

  ASSERT_OK_AND_ASSIGN(localsync::LocalBaseline local, localsync::LoadBaseline(Root()));
  EXPECT_EQ(local.state.baseline_revision, 2);
  ASSERT_OK_AND_ASSIGN(localpublish::Snapshot scan, publish_->scanner().Scan(Root()));
  EXPECT_EQ(local.state.manifest_hash, scan.manifest.hash());
  EXPECT_FALSE(HasControl());
  Overwrite("index.html", "<p>three</p>");
  publish::CommitPublishOutput next = Publish(*publish_, "");
  EXPECT_EQ(next.status, "published");
  EXPECT_EQ(next.revision, 3);

  // A folder edited again after the person confirmed: the confirmed files are published from the
  // set's copy, and the folder keeps its newer files on top of its own revision.
  task_ = fake_.AddTask(team_, "Second page");
  ASSERT_GT(fake_.SubmitOutput(task_, slug), 0);
  Overwrite("index.html", "<p>four</p>");
  PrepareSubmitOutput again = submit_->Prepare(ctx_, RootInput());
  ASSERT_EQ(again.status, "prepared") << again.next_action;
  Overwrite("index.html", "<p>five</p>");
  CommitSubmitOutput later = Commit(again.confirmation_hash);
  EXPECT_EQ(later.status, "submitted") << later.stage;
  EXPECT_EQ(later.revision, 4);
  ASSERT_OK_AND_ASSIGN(apiclient::RevisionManifest confirmed, Service().GetManifest(ctx_, slug, 4));
  EXPECT_EQ(confirmed.manifest.files().at(0).sha256, crypto::Sha256Hex("<p>four</p>"));
  EXPECT_EQ(localsync::LoadBaseline(Root())->state.baseline_revision, 3);
}

// A bound folder submitted from its root while the person (or another host) publishes the same
// folder: when the artifact moved on to exactly the confirmed files and the folder is at that
// revision, that revision is submitted; files that differ from the confirmed ones still end it.
TEST_F(SubmitTest, ARootSubmittedWhileItsFolderIsPublishedSubmitsTheRevisionThatHoldsTheConfirmedFiles) {
  enum class When { kBeforeTheCommit, kBeforeItsPublish, kAtOnce };
  struct Case {
    std::string name;
    When when;
    std::string published;  // what the folder holds when the person publishes it; empty: as confirmed
    std::string status;
  };
  const std::vector<Case> cases{
      {"published before the commit", When::kBeforeTheCommit, "", "submitted"},
      {"published right before the commit's publish", When::kBeforeItsPublish, "", "submitted"},
      {"other files published", When::kBeforeTheCommit, "<p>edited again</p>", "stale_revision"},
      {"published at the same time", When::kAtOnce, "", "submitted"},
  };
  Build();
  std::shared_ptr<publish::PublishCoordinator> person = NewCoordinator([&](publish::PublishOptions& o) {
    o.workspace_identity = [identity = identity_] { return identity; };
  });
  Write("index.html", "<p>one</p>");
  const std::string slug = Publish(*person).artifact_slug;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    task_ = fake_.AddTask(team_, c.name);
    ASSERT_GT(fake_.SubmitOutput(task_, slug), 0);
    const std::string confirmed = "<p>confirmed for " + c.name + "</p>";
    Overwrite("index.html", confirmed);
    PrepareSubmitOutput prepared = submit_->Prepare(ctx_, RootInput());
    ASSERT_EQ(prepared.status, "prepared") << prepared.next_action;
    ASSERT_OK_AND_ASSIGN(apiclient::ArtifactSummary before, Service().GetArtifact(ctx_, slug));
    // The person's publish of the folder as it stands. At once with the commit it may find the
    // artifact already moved on by the commit, as it would find any other publish.
    auto publish_folder = [&] {
      if (!c.published.empty()) Overwrite("index.html", c.published);
      publish::PreparePublishOutput folder = person->Prepare(ctx_, Root(), "", "");
      if (folder.status != "prepared") {
        publish::CommitPublishOutput refused;
        refused.status = folder.status;
        return refused;
      }
      return person->Commit(ctx_, {folder.manifest_hash, folder.target.status, "", ""});
    };
    std::future<publish::CommitPublishOutput> folder;
    if (c.when == When::kBeforeTheCommit) {
      ASSERT_EQ(publish_folder().status, "published");
    } else if (c.when == When::kBeforeItsPublish) {
      after_["artifact_resolved"] = [&] { EXPECT_EQ(publish_folder().status, "published"); };
    } else {
      folder = std::async(std::launch::async, publish_folder);
    }
    CommitSubmitOutput committed = Commit(prepared.confirmation_hash);
    after_.clear();
    if (folder.valid()) folder.get();
    // An answer that may pass is followed by the commit an agent makes next.
    for (int i = 0; i < 3 && committed.next_action == "retry_commit_task_submit"; ++i) {
      committed = Commit(prepared.confirmation_hash);
    }
    EXPECT_EQ(committed.status, c.status) << committed.stage << " " << committed.next_action;
    ASSERT_OK_AND_ASSIGN(apiclient::ArtifactSummary after, Service().GetArtifact(ctx_, slug));
    // The confirmed files are published once; at once, the person's publish may come second and
    // then publish the folder as it stands again, as any publish does.
    if (c.when != When::kAtOnce) {
      EXPECT_EQ(after.current_revision, before.current_revision + 1);
    }
    if (c.status == "submitted") {
      EXPECT_EQ(committed.revision, before.current_revision + 1);
      ASSERT_OK_AND_ASSIGN(apiclient::RevisionManifest manifest, Service().GetManifest(ctx_, slug, committed.revision));
      EXPECT_EQ(manifest.manifest.files().at(0).sha256, crypto::Sha256Hex(confirmed));
      EXPECT_EQ(Outputs().at(0).submitted_revision, committed.revision);
    }
    // At once, the commit may publish the set's copy first; the person's publish then finds the
    // artifact moved on, and the folder keeps its files at its earlier revision.
    if (c.when != When::kAtOnce) {
      EXPECT_EQ(localsync::LoadBaseline(Root())->state.baseline_revision, after.current_revision);
    }
  }
}

// A root submission whose publish of the folder reached the service while its answer was lost (or
// whose process ended there): the folder's pending publish is the confirmed revision. The next
// commit, in this process or after a new prepare in the next, recovers that publish and submits
// its revision; a folder edited since is a new confirmation, submitted as the revision after it.
TEST_F(SubmitTest, ARootSubmissionWhosePublishAnswerWasLostSubmitsTheRevisionItMade) {
  struct Case {
    std::string name;
    bool new_process;
    bool edited;
  };
  const std::vector<Case> cases{
      {"same process", false, false},
      {"new process", true, false},
      {"new process, folder edited", true, true},
  };
  Build();
  Write("index.html", "<p>one</p>");
  const std::string slug = Publish(*publish_).artifact_slug;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    task_ = fake_.AddTask(team_, c.name);
    ASSERT_GT(fake_.SubmitOutput(task_, slug), 0);
    const std::int64_t base = CurrentRevision(slug);
    const std::string confirmed = "<p>confirmed for " + c.name + "</p>";
    Overwrite("index.html", confirmed);
    PrepareSubmitOutput prepared = submit_->Prepare(ctx_, RootInput());
    ASSERT_EQ(prepared.status, "prepared") << prepared.next_action;
    fake_.InjectFault("POST", "/api/artifacts/" + slug + "/changesets", fakeservice::Fault::Of(fakeservice::Fault::Kind::kApplyThenDrop));
    CommitSubmitOutput committed = Commit(prepared.confirmation_hash);
    EXPECT_EQ(committed.next_action, "retry_commit_task_submit") << committed.status;
    std::string hash = prepared.confirmation_hash;
    std::string expected = confirmed;
    if (c.new_process) {
      Build();
      if (c.edited) {
        expected = "<p>edited after the stop, " + c.name + "</p>";
        Overwrite("index.html", expected);
      }
      PrepareSubmitOutput again = submit_->Prepare(ctx_, RootInput());
      ASSERT_EQ(again.status, "prepared") << again.next_action;
      hash = again.confirmation_hash;
    }
    std::vector<std::string> answers;
    for (int i = 0; i < 4; ++i) {
      committed = Commit(hash);
      answers.push_back(committed.status + "/" + committed.next_action);
      if (committed.next_action != "retry_commit_task_submit") break;
    }
    EXPECT_EQ(committed.status, "submitted") << ::testing::PrintToString(answers);
    const std::int64_t revisions = c.edited ? 2 : 1;
    EXPECT_EQ(CurrentRevision(slug), base + revisions);
    EXPECT_EQ(committed.revision, base + revisions);
    ASSERT_OK_AND_ASSIGN(apiclient::RevisionManifest first, Service().GetManifest(ctx_, slug, base + 1));
    EXPECT_EQ(first.manifest.files().at(0).sha256, crypto::Sha256Hex(confirmed));
    ASSERT_OK_AND_ASSIGN(apiclient::RevisionManifest submitted, Service().GetManifest(ctx_, slug, base + revisions));
    EXPECT_EQ(submitted.manifest.files().at(0).sha256, crypto::Sha256Hex(expected));
    EXPECT_EQ(Outputs().at(0).submitted_revision, base + revisions);
    EXPECT_EQ(localsync::LoadBaseline(Root())->state.baseline_revision, base + revisions);
    EXPECT_FALSE(HasControl());
  }
}

// A submission the service applied while its answer was lost, and whose record was then deleted
// or damaged: the same process goes on from the record it holds under the same key; a new process
// sets a damaged record aside, and reports the submission the task shows whatever became of the
// record. Nothing is submitted twice.
TEST_F(SubmitTest, AnAppliedSubmissionWhoseRecordWentIsNeitherLostNorSentAgain) {
  struct Case {
    std::string name;
    bool damaged;      // else deleted
    bool new_process;  // the record goes with the process that wrote it
  };
  const std::vector<Case> cases{
      {"deleted, same process", false, false},
      {"damaged, same process", true, false},
      {"damaged, a new process", true, true},
      {"deleted, a new process", false, true},
  };
  Build();
  Write("index.html", "<p>one</p>");
  const std::string slug = Publish(*publish_).artifact_slug;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    task_ = fake_.AddTask(team_, c.name);
    ASSERT_EQ(fake_.SubmitOutput(task_, slug), 1);
    Overwrite("index.html", "<p>" + c.name + "</p>");
    PrepareSubmitOutput prepared = submit_->Prepare(ctx_, RootInput());
    ASSERT_EQ(prepared.status, "prepared") << prepared.next_action;
    const std::string submissions = TaskPath() + "/outputs/" + slug + "/submissions";
    fake_.InjectFault("POST", submissions, fakeservice::Fault::Of(fakeservice::Fault::Kind::kApplyThenDrop));
    fake_.ClearRequests();
    ASSERT_EQ(Commit(prepared.confirmation_hash).status, "server_unavailable");
    ASSERT_OK_AND_ASSIGN(localpublish::ManagedSourceSet set,
                         publish_->managed()->Load(prepared.source_set_id, {"dudorazed", identity_}));
    ASSERT_OK_AND_ASSIGN(std::string record, OperationPath(set.root, prepared.confirmation_hash));
    ASSERT_EQ(Record(set, prepared.confirmation_hash).stage, "submission_pending");
    if (c.damaged) {
      const std::string bytes = support::ReadFile(record);
      ASSERT_OK(platform::Remove(record));
      support::WriteFile(record, bytes.substr(0, bytes.size() / 2));
    } else {
      ASSERT_OK(platform::Remove(record));
    }

    if (c.new_process) {
      Build();
      EXPECT_EQ(Commit(prepared.confirmation_hash).status, "prepare_required");
      PrepareSubmitOutput again = submit_->Prepare(ctx_, RootInput());
      EXPECT_EQ(again.status, "already_submitted") << again.next_action;
      EXPECT_EQ(again.next_action, "await_task_decision");
      ASSERT_TRUE(again.output.has_value());
      EXPECT_EQ(again.output->submission_generation, 2);
    } else {
      CommitSubmitOutput finished = Commit(prepared.confirmation_hash);
      EXPECT_EQ(finished.status, "submitted") << finished.stage << " " << finished.next_action;
      EXPECT_EQ(finished.revision, Service().GetArtifact(ctx_, slug)->current_revision);
      EXPECT_EQ(Record(set, prepared.confirmation_hash).terminal_status, "submitted");
      EXPECT_EQ(submit_->Prepare(ctx_, RootInput()).status, "already_submitted");
    }
    std::vector<std::string> keys;
    for (const fakeservice::LoggedRequest& r : fake_.Requests()) {
      if (r.method == "POST" && r.path == submissions) keys.push_back(r.Header("Idempotency-Key"));
    }
    for (const std::string& key : keys) EXPECT_EQ(key, "ck_" + prepared.confirmation_hash);
    EXPECT_EQ(Outputs().at(0).submission_generation, 2);
    if (c.damaged) {
      // Kept aside for someone to look at, and out of the way of the set's other records.
      const platform::PathPolicy& policy = platform::NativePolicy();
      ASSERT_OK_AND_ASSIGN(std::vector<platform::DirEntry> aside,
                           platform::ReadDir(policy.Join({policy.Dir(set.root), "task-submit-operations.set-aside"})));
      EXPECT_EQ(aside.size(), 1u);
    }
  }
}

// A root submission whose request the service applied, its answer lost and its process ended, is
// reported as submitted by the next prepare even though the person edited the folder since: it is
// not dropped unseen and submitted a second time.
TEST_F(SubmitTest, ARootSubmitThatReachedTheServiceIsReportedBeforeTheEditedFolderIsPrepared) {
  Build(credentialstore::Host::kDudorazed, false);
  Write("index.html", "<p>synced</p>");
  const std::string slug = Publish(*publish_).artifact_slug;
  PrepareSubmitOutput prepared = submit_->Prepare(ctx_, RootInput());
  ASSERT_EQ(prepared.status, "prepared") << prepared.next_action;
  fake_.InjectFault("POST", TaskPath() + "/outputs/" + slug + "/submissions",
                    fakeservice::Fault::Of(fakeservice::Fault::Kind::kApplyThenDrop));
  EXPECT_EQ(Commit(prepared.confirmation_hash).status, "server_unavailable");
  ASSERT_EQ(ReadJournal().phase, localsync::JournalPhase::kTaskSubmitRequested);

  Build();  // a new process
  Overwrite("index.html", "<p>edited after the answer was lost</p>");
  PrepareSubmitOutput next = submit_->Prepare(ctx_, RootInput());
  EXPECT_EQ(next.status, "already_submitted") << next.next_action;
  EXPECT_EQ(next.next_action, "await_task_decision");
  ASSERT_TRUE(next.output.has_value());
  EXPECT_EQ(next.output->submission_generation, 1);
  EXPECT_FALSE(HasControl());
  ExpectLeaseFree(slug);
  EXPECT_EQ(Outputs().at(0).submission_generation, 1);
  // The edited folder is then a submission of its own.
  EXPECT_EQ(submit_->Prepare(ctx_, RootInput()).status, "prepared");
}

// Reworded prepares of one unchanged root reuse its set; the superseded operations they leave
// make room for the next one instead of filling the set for good.
TEST_F(SubmitTest, RewordedPreparesOfOneRootNeverFillItsSet) {
  Build();
  Write("index.html", "<p>given</p>");
  const std::string slug = Publish(*publish_).artifact_slug;
  ASSERT_GT(fake_.SubmitOutput(task_, slug), 0);
  Overwrite("index.html", "<p>synced</p>");
  ASSERT_EQ(Publish(*publish_, "").revision, 2);
  PrepareSubmitOutput first = submit_->Prepare(ctx_, RootInput());
  ASSERT_EQ(first.status, "prepared") << first.next_action;
  localpublish::ManagedSourceSet set = publish_->managed()->Load(first.source_set_id, {"dudorazed", identity_}).value();
  // Thirty-one earlier wordings of the same request, each superseded by the next.
  const SubmitOperation live = Record(set, first.confirmation_hash);
  for (int i = 0; i < 31; ++i) {
    SubmitOperation earlier = live;
    earlier.confirmation_hash = crypto::Sha256Hex("earlier wording " + std::to_string(i));
    earlier.fingerprint = crypto::Sha256Hex("earlier facts " + std::to_string(i));
    earlier.stage = "terminal";
    earlier.terminal_status = "operation_superseded";
    ASSERT_OK(WriteOperation(set.root, earlier));
  }
  ASSERT_EQ(LoadOperations(set.root)->size(), 32u);

  PrepareSubmitTaskInput reworded = RootInput();
  reworded.conclusion = "Same files, said once more.";
  PrepareSubmitOutput next = submit_->Prepare(ctx_, reworded);
  ASSERT_EQ(next.status, "prepared") << next.next_action;
  EXPECT_EQ(next.source_set_id, first.source_set_id);
  EXPECT_EQ(LoadOperations(set.root)->size(), 1u);
  EXPECT_EQ(Commit(next.confirmation_hash).status, "submitted");
}

// A submission's commit and two task update commits that meet at their snapshot publishes, round
// after round, through the one private publish coordinator, as the program's task tools share it:
// each publish is exactly its own files, once. The two updates are of one task and were confirmed
// together: whichever reaches its update request first is published, and the other answers that
// the task changed since it was prepared, however close together they go. (Submissions themselves
// commit one at a time: the coordinator holds one prepared submission.)
TEST_F(SubmitTest, ACommitAndUpdateCommitsAtOnceEachPublishTheirOwnSnapshot) {
  Build();

  // Each commit of a round waits right after its last record write before its publish (the
  // submission's resolved artifact, the update's confirmation) until all of them are there. The
  // wait is bounded only so that a commit that never gets there cannot hang the test.
  constexpr std::size_t kCommits = 3;
  std::mutex gate_mu;
  std::condition_variable gate;
  std::size_t arrived = 0;
  auto meet = [&] {
    std::unique_lock lock(gate_mu);
    if (++arrived == kCommits) gate.notify_all();
    gate.wait_for(lock, std::chrono::seconds(30), [&] { return arrived >= kCommits; });
  };
  after_["artifact_resolved"] = meet;
  UpdateTools updating = NewUpdateTools(fake_.AddTask(team_, "Release notes"), [&](std::string_view stage) {
    if (stage == "confirmed") meet();
  });
  ASSERT_NE(updating.tools, nullptr);

  for (int round = 0; round < 6 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    arrived = 0;
    task_ = fake_.AddTask(team_, "Page " + std::to_string(round));
    const std::string page_bytes = "<p>page " + std::to_string(round) + "</p>";
    localpublish::ManagedSourceSet set = Stage(page_bytes);
    PrepareSubmitOutput submission = submit_->Prepare(ctx_, Input(set));
    ASSERT_EQ(submission.status, "prepared") << submission.next_action;
    std::vector<std::string> update_bytes;
    std::vector<updates::PrepareSubmitTaskUpdateOutput> prepared;
    for (std::size_t i = 0; i + 1 < kCommits; ++i) {
      update_bytes.push_back("<p>notes " + std::to_string(round) + "." + std::to_string(i) + "</p>");
      prepared.push_back(PrepareUpdate(updating, update_bytes.back()));
      ASSERT_EQ(prepared.back().status, "prepared");
    }

    std::future<CommitSubmitOutput> submitting =
        std::async(std::launch::async, [&] { return Commit(submission.confirmation_hash); });
    std::vector<std::future<updates::CommitSubmitTaskUpdateOutput>> committing;
    for (const updates::PrepareSubmitTaskUpdateOutput& p : prepared) {
      committing.push_back(std::async(std::launch::async, [&] { return CommitUpdate(updating, p); }));
    }
    CommitSubmitOutput submitted = submitting.get();
    std::vector<updates::CommitSubmitTaskUpdateOutput> published;
    for (auto& u : committing) published.push_back(u.get());

    ASSERT_EQ(submitted.status, "submitted") << submitted.stage << " " << submitted.next_action;
    ASSERT_OK_AND_ASSIGN(apiclient::RevisionManifest manifest,
                         Service().GetManifest(ctx_, Record(set, submission.confirmation_hash).artifact_slug,
                                               submitted.revision));
    ASSERT_EQ(manifest.manifest.files().size(), 1u);
    EXPECT_EQ(manifest.manifest.files()[0].sha256, crypto::Sha256Hex(page_bytes));
    std::vector<nlohmann::json> sent = fake_.TaskUpdates(updating.task);
    const std::size_t first = published[0].status == "published" ? 0 : 1;
    const updates::CommitSubmitTaskUpdateOutput& stale = published[1 - first];
    EXPECT_EQ(stale.status, "task_version_changed") << stale.message;
    EXPECT_EQ(stale.next_action, "get_task_context");
    ASSERT_EQ(published[first].status, "published") << published[first].message;
    const std::string update = published[first].update_public_id;
    auto it = std::find_if(sent.begin(), sent.end(), [&](const nlohmann::json& u) { return u["public_id"] == update; });
    ASSERT_NE(it, sent.end());
    const std::string slug = (*it)["snapshot"]["artifact_slug"].get<std::string>();
    ASSERT_OK_AND_ASSIGN(apiclient::RevisionManifest snapshot,
                         Service().GetManifest(ctx_, slug, (*it)["snapshot"]["revision"].get<std::int64_t>()));
    ASSERT_EQ(snapshot.manifest.files().size(), 1u);
    EXPECT_EQ(snapshot.manifest.files()[0].sha256, crypto::Sha256Hex(update_bytes[first]));
    EXPECT_EQ(sent.size(), static_cast<std::size_t>(round + 1));
  }
}

// A slow service holds one publish: while an update commit waits on its change set, a
// submission of another task is prepared and committed all the way. A submission commit whose
// own change set is slow holds the coordinator for its call; a prepare and a second commit that
// wait behind it end with their calls, answer a retry and change nothing.
TEST_F(SubmitTest, NoCommitWaitsForAnothersPublishAndAWaitBehindOneEndsWithItsCall) {
  exchange_timeout_ = publish::testing::kHeldExchangeTimeout;
  Build();
  UpdateTools updating = NewUpdateTools(fake_.AddTask(team_, "Release notes"));
  ASSERT_NE(updating.tools, nullptr);
  updates::PrepareSubmitTaskUpdateOutput update = PrepareUpdate(updating, "<p>notes</p>");
  const std::string changesets = "/api/artifacts/*/changesets";
  // Bounded only so that a call that never gets there fails the test instead of hanging it.
  auto finished = [&](auto& call, std::string_view what) {
    if (call.wait_for(support::kWaitBound) == std::future_status::ready) return true;
    ADD_FAILURE() << what << " waited for a publish held by the service";
    fake_.ClearFaults();
    fake_.ReleaseHeld();
    return false;
  };

  fake_.InjectFault("POST", changesets, fakeservice::Fault::Hold());
  auto slow = std::async(std::launch::async, [&] { return CommitUpdate(updating, update); });
  ASSERT_TRUE(fake_.AwaitHeld(1, support::kWaitBound));
  localpublish::ManagedSourceSet set = Stage("<p>page</p>");
  auto preparing = std::async(std::launch::async, [&] { return submit_->Prepare(ctx_, Input(set)); });
  if (finished(preparing, "a submission prepare")) {
    PrepareSubmitOutput prepared = preparing.get();
    ASSERT_EQ(prepared.status, "prepared") << prepared.next_action;
    auto submitting = std::async(std::launch::async, [&] { return Commit(prepared.confirmation_hash); });
    if (finished(submitting, "a submission commit")) {
      EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }
    EXPECT_EQ(submitting.get().status, "submitted");
  }
  fake_.ReleaseHeld();
  EXPECT_EQ(slow.get().status, "published");

  task_ = fake_.AddTask(team_, "Second page");
  localpublish::ManagedSourceSet second = Stage("<p>second</p>");
  PrepareSubmitOutput next = submit_->Prepare(ctx_, Input(second));
  ASSERT_EQ(next.status, "prepared") << next.next_action;
  fake_.InjectFault("POST", changesets, fakeservice::Fault::Hold());
  auto holding = std::async(std::launch::async, [&] { return Commit(next.confirmation_hash); });
  ASSERT_TRUE(fake_.AwaitHeld(1, support::kWaitBound));
  const SubmitOperation before = Record(second, next.confirmation_hash);
  localpublish::ManagedSourceSet third = Stage("<p>third</p>");
  base::Context cancelled = ctx_.WithCancel();
  auto waiting_prepare = std::async(std::launch::async, [&] { return submit_->Prepare(cancelled, Input(third)); });
  auto waiting_commit = std::async(std::launch::async, [&] {
    return submit_->Commit(cancelled, {next.confirmation_hash, "ck_" + next.confirmation_hash, "submit_only", false});
  });
  cancelled.Cancel();
  if (finished(waiting_prepare, "a cancelled prepare") && finished(waiting_commit, "a cancelled commit")) {
    PrepareSubmitOutput refused = waiting_prepare.get();
    EXPECT_EQ(refused.status, "workspace_busy");
    EXPECT_EQ(refused.next_action, "retry_prepare_task_submit");
    CommitSubmitOutput retry = waiting_commit.get();
    EXPECT_EQ(retry.status, "workspace_busy");
    EXPECT_EQ(retry.next_action, "retry_commit_task_submit");
    EXPECT_TRUE(OperationsEqual(Record(second, next.confirmation_hash), before));
    EXPECT_TRUE(LoadOperations(third.root)->empty());
  }
  fake_.ReleaseHeld();
  CommitSubmitOutput submitted = holding.get();
  EXPECT_EQ(submitted.status, "submitted") << submitted.stage;
  EXPECT_EQ(Outputs().at(0).submission_generation, 1);
}

}  // namespace
}  // namespace mcpserver::submit
