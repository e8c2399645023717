// The task update commit against the fake service: what a commit does from each stage of the
// operation record, the resends under the same key while an update request's outcome is unknown
// and how they end, the terminal refusals, one attempt shared by the commits of a process and the
// per-operation lock across processes, and a commit stopped or killed right after each record
// write, finished by the next one with exactly one update on the service.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/hash.h"
#include "fakeservice/faults.h"
#include "localpublish/workspace_identity.h"
#include "localsync/child_process.h"
#include "mcpserver/credential_answers.h"
#include "mcpserver/updates/coordinator.h"
#include "mcpserver/updates/operation.h"
#include "platform/fs.h"
#include "publish/publish_fixture.h"
#include "support/status.h"
#include "support/stepping_clock.h"
#include "support/wait.h"

namespace mcpserver::updates {
namespace {

using fakeservice::Fault;
using publish::testing::PublishTest;

constexpr std::string_view kRetry = "retry_commit_task_update";
constexpr std::string_view kStop = "stop_terminal";

// A coordinator of the device in the scratch directory `dir`, as a process would build it.
UpdateOptions CommitOptions(const std::string& origin, const std::string& dir,
                            std::shared_ptr<credentialstore::Store> store,
                            std::shared_ptr<publish::PublishCoordinator> publisher) {
  UpdateOptions options;
  options.server_url = origin;
  options.http = publish::testing::LoopbackHTTP();
  options.credentials = std::move(store);
  options.host = credentialstore::Host::kDudorazed;
  options.submit_publish = std::move(publisher);
  options.app_directory = dir;
  options.task_context = [] { return std::optional<TrustedTaskAppContext>(); };
  return options;
}

std::shared_ptr<publish::PublishCoordinator> Publisher(const std::string& origin, const std::string& dir,
                                                       std::shared_ptr<credentialstore::Store> store,
                                                       const std::string& identity,
                                                       std::chrono::milliseconds exchange_timeout = publish::testing::kExchangeTimeout) {
  publish::PublishOptions options = publish::testing::OptionsFor(origin, dir, std::move(store));
  options.http = publish::testing::LoopbackHTTP(exchange_timeout);
  options.workspace_identity = [identity] { return identity; };
  return std::make_shared<publish::PublishCoordinator>(std::move(options));
}

// Commits that meet at a record write: each waits there until `count` of them have arrived. The wait
// is bounded only so that a commit that never gets there cannot hang the test.
class Meeting {
 public:
  explicit Meeting(std::size_t count) : count_(count) {}
  base::Status Arrive() {
    std::unique_lock lock(mu_);
    if (++arrived_ == count_) all_.notify_all();
    all_.wait_for(lock, support::kWaitBound, [&] { return arrived_ >= count_; });
    return base::Ok();
  }
  // For the next round.
  void Reset() {
    std::lock_guard lock(mu_);
    arrived_ = 0;
  }

 private:
  const std::size_t count_;
  std::mutex mu_;
  std::condition_variable all_;
  std::size_t arrived_ = 0;  // guarded by mu_
};

class UpdateCommitTest : public PublishTest {
 protected:
  void SetUp() override {
    PublishTest::SetUp();
    team_ = fake_.AddTeam("Team", {installation_.user_id});
    identity_ = localpublish::WorkspaceIdentity(Root());
    NewTask("Landing page");
  }

  // A fresh task, read as the agent's last context read.
  void NewTask(const std::string& title) {
    task_ = fake_.AddTask(team_, title);
    ASSERT_OK_AND_ASSIGN(task::TaskContextPage page, Service().GetTaskContext(ctx_, Query()));
    LoadedInstallation loaded = LoadCurrentInstallation(ctx_, store_.get());
    ASSERT_TRUE(loaded.installation);
    TrustedTaskAppContext trusted;
    trusted.team_id = uuid::Parse(team_).value();
    trusted.task_public_id = task_;
    trusted.origin_public_id = page.update_origin_public_id;
    trusted.installation = BindTaskInstallation(*loaded.installation);
    trusted_ = trusted;
  }

  task::TaskContextQuery Query() const {
    return {uuid::Parse(team_).value(), task_, task::TaskContextPurpose::kAgent, 100, ""};
  }

  // A coordinator as a new process builds it over the same directories.
  void Build(const base::Clock* clock = nullptr) {
    publish_ = Publisher(fake_.origin(), dir_.path(), store_, identity_, exchange_timeout_);
    UpdateOptions options = CommitOptions(fake_.origin(), dir_.path(), store_, publish_);
    options.clock = clock != nullptr ? clock : &clock_;
    options.task_context = [this] { return trusted_; };
    options.commit_fault = [this](std::string_view stage) {
      auto it = after_.find(std::string(stage));
      return it != after_.end() ? it->second() : base::Ok();
    };
    updates_ = std::make_unique<UpdateCoordinator>(std::move(options));
  }

  // Prepares an update of the task's origin; a goal carrying one staged file when `files`, the
  // file `draft` names (the task's draft file when empty).
  PrepareSubmitTaskUpdateOutput Prepare(bool files, const std::string& draft = {}) {
    PrepareSubmitTaskUpdateInput in;
    in.team_id = team_;
    in.task_public_id = task_;
    in.parent_update_public_id = trusted_->origin_public_id;
    in.kind = files ? "goal" : "progress";
    in.title = "Draft ready";
    in.body = "The page is up.";
    if (files) {
      const std::string file = draft.empty() ? DraftFile() : draft;
      Write(file, DraftBytes(file));
      std::vector<localpublish::ManagedFile> staged{{Root() + "/" + file, "index.html"}};
      auto set = publish_->managed()->StageFiles(staged, "index.html", {"dudorazed", identity_});
      EXPECT_OK(set);
      if (set.ok()) in.source_set_id = set->source_set_id;
    }
    PrepareSubmitTaskUpdateOutput prepared = updates_->PrepareSubmit(ctx_, in);
    EXPECT_EQ(prepared.status, "prepared") << prepared.message;
    return prepared;
  }

  // The workspace file a prepare with files stages for the current task, and what a prepare
  // writes into a draft file.
  std::string DraftFile() const { return "draft-" + task_ + ".html"; }
  std::string DraftBytes(const std::string& file) const {
    return file == DraftFile() ? "<p>" + task_ + "</p>" : "<p>" + task_ + " " + file + "</p>";
  }

  CommitSubmitTaskUpdateOutput Commit(const PrepareSubmitTaskUpdateOutput& p, const base::Context& ctx) {
    return updates_->CommitSubmit(ctx, {p.operation_token, p.confirmation_hash, p.idempotency_key});
  }
  CommitSubmitTaskUpdateOutput Commit(const PrepareSubmitTaskUpdateOutput& p) { return Commit(p, ctx_); }

  TaskUpdateSubmitOperation Record(const PrepareSubmitTaskUpdateOutput& p) const {
    auto record = ReadTaskUpdateSubmitOperation(dir_.path(), p.confirmation_hash);
    EXPECT_OK(record);
    return record.ok() ? *record : TaskUpdateSubmitOperation{};
  }

  std::string TaskPath() const { return "/api/teams/" + team_ + "/tasks/" + task_; }
  // The requests of this task's update route and of its context reads since the last clear.
  std::vector<fakeservice::LoggedRequest> UpdateRequests() const { return RequestsTo("POST", TaskPath() + "/updates"); }
  std::size_t ContextReads() const { return RequestsTo("GET", TaskPath() + "/context").size(); }
  std::vector<fakeservice::LoggedRequest> RequestsTo(const std::string& method, const std::string& path) const {
    std::vector<fakeservice::LoggedRequest> out;
    for (const fakeservice::LoggedRequest& r : fake_.Requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }
  std::size_t ArtifactsCreated() const { return RequestsTo("POST", "/api/artifacts").size(); }

  // A published operation answers the same again without a request, here and after a restart.
  void ExpectRepeatSendsNothing(const PrepareSubmitTaskUpdateOutput& p, const CommitSubmitTaskUpdateOutput& published) {
    for (int process = 0; process < 2; ++process) {
      if (process == 1) Build();
      fake_.ClearRequests();
      CommitSubmitTaskUpdateOutput again = Commit(p);
      EXPECT_EQ(again.status, "published");
      EXPECT_EQ(again.update_public_id, published.update_public_id);
      EXPECT_TRUE(fake_.Requests().empty());
    }
  }

  std::string team_;
  std::string task_;
  std::string identity_;
  std::optional<TrustedTaskAppContext> trusted_;
  // How long the publish coordinator's client waits for one exchange.
  std::chrono::milliseconds exchange_timeout_ = publish::testing::kExchangeTimeout;
  support::StillClock clock_;
  std::shared_ptr<publish::PublishCoordinator> publish_;
  std::unique_ptr<UpdateCoordinator> updates_;
  std::map<std::string, std::function<base::Status()>> after_;  // run right after a record write of that stage
};

TEST_F(UpdateCommitTest, PublishesOnceUnderTheOperationKeyAndRepeatsFromTheRecord) {
  for (bool files : {false, true}) {
    SCOPED_TRACE(files ? "with files" : "without files");
    NewTask(files ? "With files" : "Without files");
    Build();
    PrepareSubmitTaskUpdateOutput prepared = Prepare(files);
    EXPECT_EQ(prepared.idempotency_key, "ck_" + prepared.confirmation_hash);
    EXPECT_EQ(Record(prepared).stage, "prepared");
    fake_.ClearRequests();

    CommitSubmitTaskUpdateOutput published = Commit(prepared);
    EXPECT_EQ(published.status, "published");
    EXPECT_EQ(published.next_action, "task_update_published");
    EXPECT_EQ(published.message, "更新已发布到成果树");
    EXPECT_TRUE(published.update_public_id.starts_with("tu_")) << published.update_public_id;
    std::vector<fakeservice::LoggedRequest> sent = UpdateRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Header("Idempotency-Key"), prepared.idempotency_key);
    EXPECT_EQ(ArtifactsCreated(), files ? 1u : 0u);

    std::vector<nlohmann::json> updates = fake_.TaskUpdates(task_);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]["public_id"], published.update_public_id);
    EXPECT_EQ(updates[0]["parent_public_id"], trusted_->origin_public_id);
    TaskUpdateSubmitOperation record = Record(prepared);
    EXPECT_EQ(record.stage, "published");
    ASSERT_TRUE(record.result);
    EXPECT_EQ(record.result->update_public_id, published.update_public_id);
    if (files) {
      ASSERT_TRUE(record.published_snapshot);
      EXPECT_EQ(updates[0]["snapshot"]["artifact_slug"], record.published_snapshot->artifact_slug);
      EXPECT_EQ(updates[0]["snapshot"]["revision"], 1);
    } else {
      EXPECT_TRUE(updates[0]["snapshot"].is_null());
    }
    ExpectRepeatSendsNothing(prepared, published);
  }
}

// The outcomes of the update request, commit after commit: an uncertain one is sent again under
// the same key without reading the task again, by each later commit until the service answers,
// and never called unpublished: the update may be there. A rate limit of the request sent again
// keeps it open; any other refusal of it, or five resends that learn nothing, end it saying that
// the update may be published and where to look, and it is never sent again. A refusal of the
// request sent once ends the operation as not published.
TEST_F(UpdateCommitTest, AnUncertainUpdateRequestIsSentAgainUntilTheServiceAnswers) {
  struct Answer {
    std::string status;
    std::string_view next_action;
  };
  struct Case {
    std::string name;
    std::vector<Fault> faults;
    std::vector<Answer> answers;
    std::size_t updates;
  };
  Fault twice_unavailable = Fault::Status(503, "unavailable");
  twice_unavailable.times = 2;
  Fault twice_lost = Fault::Of(Fault::Kind::kApplyThenDrop);
  twice_lost.times = 2;
  Fault five_unavailable = Fault::Status(503, "unavailable");
  five_unavailable.times = 5;
  const Fault lost = Fault::Of(Fault::Kind::kApplyThenDrop);
  const Answer published{"published", "task_update_published"};
  const Answer retry{"server_unavailable", kRetry};
  const Answer unavailable{"service_unavailable", kRetry};
  const Answer may_be_published{"outcome_unknown", "get_task_context"};
  const std::vector<Case> cases{
      {"applied, answer lost", {lost}, {retry, published}, 1},
      {"applied, answer lost twice", {twice_lost}, {retry, retry, published}, 1},
      {"unavailable twice", {twice_unavailable}, {unavailable, unavailable, published}, 1},
      {"answer lost, then the resend rate limited", {lost, Fault::Status(429, "rate_limited")},
       {retry, {"rate_limited", kRetry}, published}, 1},
      {"answer lost, then the resend refused 401", {lost, Fault::Status(401, "unauthorized")},
       {retry, may_be_published, may_be_published}, 1},
      {"answer lost, then the resend refused 403", {lost, Fault::Status(403, "forbidden")},
       {retry, may_be_published, may_be_published}, 1},
      {"answer lost, then the resend refused 404", {lost, Fault::Status(404, "not_found")},
       {retry, may_be_published, may_be_published}, 1},
      {"answer lost, then five resends unanswered", {lost, five_unavailable},
       {retry, unavailable, unavailable, unavailable, unavailable, may_be_published, may_be_published}, 1},
      {"409", {Fault::Status(409, "parent_not_found")}, {{"parent_not_found", kStop}, {"retry_limit_reached", kStop}}, 0},
      {"429", {Fault::Status(429, "rate_limited")}, {{"rate_limited", kStop}, {"retry_limit_reached", kStop}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewTask(c.name);
    Build();
    PrepareSubmitTaskUpdateOutput prepared = Prepare(false);
    for (const Fault& f : c.faults) fake_.InjectFault("POST", TaskPath() + "/updates", f);
    fake_.ClearRequests();
    std::vector<std::string> messages;
    for (const Answer& expected : c.answers) {
      CommitSubmitTaskUpdateOutput out = Commit(prepared);
      EXPECT_EQ(out.status, expected.status);
      EXPECT_EQ(out.next_action, expected.next_action);
      messages.push_back(out.message);
    }
    // Only a request the service refused the one time it was sent is called unpublished.
    if (c.updates == 0) {
      EXPECT_EQ(messages.front(), "这次更新未能发布；不会改换父节点或更新类型。");
    }
    std::size_t sent = 0;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      if (c.answers[i].next_action == kRetry) {
        EXPECT_EQ(messages[i], "这次更新可能已经发布，结果暂时无法确认；请用同一操作重试。");
      }
      if (c.answers[i].status == may_be_published.status) {
        EXPECT_EQ(messages[i], "这次更新可能已经发布，但结果无法确认，不会再自动发送；请先读取任务，在成果树中查找这次更新，没有找到再重新准备。");
      } else {
        sent = i + 1;
      }
    }
    if (c.answers.back().status == may_be_published.status) {
      TaskUpdateSubmitOperation record = Record(prepared);
      EXPECT_EQ(record.stage, "terminal");
      EXPECT_TRUE(record.mutation_attempted);
      // The one that ended it was sent too; nothing after it.
      EXPECT_EQ(UpdateRequests().size(), sent + 1);
    }
    if (c.answers.back().status == "retry_limit_reached") {
      EXPECT_EQ(messages.back(), "这次更新的自动恢复次数已用尽。");
      TaskUpdateSubmitOperation record = Record(prepared);
      EXPECT_EQ(record.stage, "terminal");
      EXPECT_EQ(record.retry_count, 1);
    }
    // The task is read once, by the fresh attempt; every request carries the operation's key.
    EXPECT_EQ(ContextReads(), 1u);
    for (const fakeservice::LoggedRequest& r : UpdateRequests()) {
      EXPECT_EQ(r.Header("Idempotency-Key"), prepared.idempotency_key);
      EXPECT_EQ(r.body, UpdateRequests().front().body);
    }
    EXPECT_EQ(fake_.TaskUpdates(task_).size(), c.updates);
    fake_.ClearFaults();
  }
}

TEST_F(UpdateCommitTest, FailuresBeforeTheUpdateRequestUseNoAllowance) {
  Build();
  PrepareSubmitTaskUpdateOutput prepared = Prepare(true);
  Fault cut = Fault::Of(Fault::Kind::kCutBody);
  cut.times = 3;
  fake_.InjectFault("GET", TaskPath() + "/context", cut);
  for (int i = 0; i < 3; ++i) {
    CommitSubmitTaskUpdateOutput out = Commit(prepared);
    EXPECT_EQ(out.status, "server_unavailable");
    EXPECT_EQ(out.next_action, kRetry);
  }
  TaskUpdateSubmitOperation record = Record(prepared);
  EXPECT_EQ(record.stage, "confirmed");
  EXPECT_EQ(record.retry_count, 0);
  EXPECT_FALSE(record.mutation_attempted);
  EXPECT_TRUE(UpdateRequests().empty());

  // A confirmed operation outlives the confirmation window.
  clock_.Advance(std::chrono::hours(1));
  // The snapshot publish that cannot reach the service keeps the operation as it is.
  fake_.InjectFault("POST", "/api/artifacts", Fault::Of(Fault::Kind::kCutBody));
  CommitSubmitTaskUpdateOutput kept = Commit(prepared);
  EXPECT_EQ(kept.next_action, kRetry) << kept.status;
  EXPECT_EQ(kept.message, "文件快照尚未完成发布；当前操作已保留。");
  EXPECT_EQ(Record(prepared).retry_count, 0);
  EXPECT_EQ(Commit(prepared).status, "published");
  EXPECT_EQ(fake_.TaskUpdates(task_).size(), 1u);
}

// The snapshot's change set applied and its answer lost; the recovery by the next commit meets
// nothing, one 503 or one more lost answer. A failure that may pass is a retry with the record
// kept at its stage, the recovered publish is the snapshot, and the update goes out once, under
// the operation's key.
TEST_F(UpdateCommitTest, ALostSnapshotAnswerIsRecoveredThroughTransientFailures) {
  struct Case {
    std::string name;
    std::optional<Fault> at_recovery;
    std::size_t retries;  // answers of "retry" before "published"
  };
  const std::vector<Case> cases{
      {"nothing", std::nullopt, 1},
      {"503", Fault::Status(503, "service_unavailable"), 2},
      {"lost again", Fault::Of(Fault::Kind::kApplyThenDrop), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewTask("Recovered " + c.name);
    Build();
    PrepareSubmitTaskUpdateOutput prepared = Prepare(true);
    fake_.InjectFault("POST", "/api/artifacts/*/changesets", Fault::Of(Fault::Kind::kApplyThenDrop));
    std::vector<std::string> answers;
    CommitSubmitTaskUpdateOutput out = Commit(prepared);
    answers.push_back(out.status + "/" + out.next_action);
    if (c.at_recovery) fake_.InjectFault("POST", "/api/artifacts/*/changesets", *c.at_recovery);
    for (int i = 0; i < 4 && out.next_action == kRetry; ++i) {
      out = Commit(prepared);
      answers.push_back(out.status + "/" + out.next_action);
    }
    fake_.ClearFaults();
    EXPECT_EQ(answers.size(), c.retries + 1) << ::testing::PrintToString(answers);
    if (answers.size() != c.retries + 1) continue;
    for (std::size_t i = 0; i < c.retries; ++i) EXPECT_TRUE(answers[i].ends_with(kRetry)) << answers[i];
    EXPECT_EQ(answers.back(), "published/task_update_published");
    std::vector<nlohmann::json> updates = fake_.TaskUpdates(task_);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]["snapshot"]["revision"], 1);
    EXPECT_EQ(Record(prepared).retry_count, 0);
  }
}

// A staged set that was retired since prepare is brought back for the binding it was staged
// under, and published as it was frozen.
TEST_F(UpdateCommitTest, ARetiredSourceSetIsReactivatedForItsOwnBinding) {
  Build();
  PrepareSubmitTaskUpdateOutput prepared = Prepare(true);
  const std::string set = Record(prepared).source_set_id;
  ASSERT_OK(publish_->managed()->MarkTerminal(set));
  fake_.ClearRequests();
  CommitSubmitTaskUpdateOutput out = Commit(prepared);
  EXPECT_EQ(out.status, "published") << out.message;
  EXPECT_EQ(ArtifactsCreated(), 1u);
  std::vector<nlohmann::json> updates = fake_.TaskUpdates(task_);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["snapshot"]["revision"], 1);
}

// A task changed since prepare, or another person signed in, ends the operation. Once its update
// request went out unanswered, the other person cannot send it again: the update may be there.
TEST_F(UpdateCommitTest, AChangedTaskOrIdentityEndsTheOperation) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string status;
    std::string message;
    std::string_view next_action = kStop;
    bool sent = false;  // the update request went out and its answer was lost first
  };
  auto sign_in_another = [this] {
    fakeservice::Installation other = fake_.AddInstallation();
    ASSERT_OK(store_->SaveInstallation(ctx_, {base::CantFail(store_->DeviceID(ctx_)),
                                              uuid::Parse(other.installation_id).value(),
                                              uuid::Parse(other.user_id).value(), other.credential}));
  };
  const std::vector<Case> cases{
      {"task edited", [this] { fake_.EditTask(task_, "Landing page, second try"); }, "task_version_changed",
       "任务在准备这次更新之后已经变化（本程序先发出的另一条更新也算）；请重新读取任务，再重新准备这次更新。",
       "get_task_context"},
      {"another installation", sign_in_another, "prepare_required", "当前身份已变化，请重新准备。"},
      {"sent, then another installation", sign_in_another, "outcome_unknown",
       "这次更新可能已经发布，但结果无法确认，不会再自动发送；请先读取任务，在成果树中查找这次更新，没有找到再重新准备。",
       "get_task_context", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewTask(c.name);
    Build();
    PrepareSubmitTaskUpdateOutput prepared = Prepare(false);
    if (c.sent) {
      fake_.InjectFault("POST", TaskPath() + "/updates", Fault::Of(Fault::Kind::kApplyThenDrop));
      ASSERT_EQ(Commit(prepared).next_action, kRetry);
    }
    fake_.ClearRequests();
    c.change();
    CommitSubmitTaskUpdateOutput out = Commit(prepared);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.next_action, c.next_action);
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(Record(prepared).stage, "terminal");
    EXPECT_EQ(Commit(prepared).status, c.sent ? c.status : "retry_limit_reached");
    EXPECT_TRUE(UpdateRequests().empty());
    EXPECT_EQ(fake_.TaskUpdates(task_).size(), c.sent ? 1u : 0u);
    ASSERT_OK(store_->SaveInstallation(ctx_, {base::CantFail(store_->DeviceID(ctx_)),
                                              uuid::Parse(installation_.installation_id).value(),
                                              uuid::Parse(installation_.user_id).value(), installation_.credential}));
  }
}

TEST_F(UpdateCommitTest, OnlyTheExactOperationCommitsAndAnUnconfirmedOneLapses) {
  Build();
  PrepareSubmitTaskUpdateOutput prepared = Prepare(false);
  const CommitSubmitTaskUpdateInput right{prepared.operation_token, prepared.confirmation_hash, prepared.idempotency_key};
  std::string other_token = prepared.operation_token;
  other_token[0] = other_token[0] == 'A' ? 'B' : 'A';
  for (const CommitSubmitTaskUpdateInput& wrong :
       {CommitSubmitTaskUpdateInput{other_token, right.confirmation_hash, right.idempotency_key},
        CommitSubmitTaskUpdateInput{right.operation_token, right.confirmation_hash, right.idempotency_key + "x"}}) {
    CommitSubmitTaskUpdateOutput out = updates_->CommitSubmit(ctx_, wrong);
    EXPECT_EQ(out.status, "prepare_required");
    EXPECT_EQ(out.message, "请重新准备并确认这次成果树更新。");
  }
  EXPECT_EQ(Record(prepared).stage, "prepared");
  fake_.ClearRequests();

  clock_.Advance(std::chrono::seconds(1800));
  CommitSubmitTaskUpdateOutput lapsed = Commit(prepared);
  EXPECT_EQ(lapsed.status, "prepare_required");
  EXPECT_EQ(lapsed.message, "这次更新确认已过期，请重新准备。");
  EXPECT_FALSE(ReadTaskUpdateSubmitOperation(dir_.path(), prepared.confirmation_hash).ok());
  EXPECT_TRUE(fake_.Requests().empty());
}

// Commits of one operation in one process share the running attempt: one request, one answer.
TEST_F(UpdateCommitTest, ConcurrentCommitsInOneProcessSendOneRequest) {
  Build();
  PrepareSubmitTaskUpdateOutput prepared = Prepare(false);
  fake_.InjectFault("POST", TaskPath() + "/updates", Fault::Delay(std::chrono::milliseconds(200)));
  fake_.ClearRequests();
  std::vector<std::future<CommitSubmitTaskUpdateOutput>> commits;
  for (int i = 0; i < 4; ++i) commits.push_back(std::async(std::launch::async, [&] { return Commit(prepared); }));
  std::vector<CommitSubmitTaskUpdateOutput> outs;
  for (auto& c : commits) outs.push_back(c.get());
  for (const CommitSubmitTaskUpdateOutput& out : outs) {
    EXPECT_EQ(out.status, "published");
    EXPECT_EQ(out.update_public_id, outs[0].update_public_id);
  }
  EXPECT_EQ(UpdateRequests().size(), 1u);
  EXPECT_EQ(fake_.TaskUpdates(task_).size(), 1u);
}

// A commit whose call is cancelled while another attempt runs stops waiting and asks for a
// retry; the attempt goes on, and the retry answers its outcome.
TEST_F(UpdateCommitTest, ACancelledWaiterAnswersARetryWhileTheAttemptGoesOn) {
  Build();
  PrepareSubmitTaskUpdateOutput prepared = Prepare(false);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  after_["update_pending"] = [&] {
    entered.set_value();
    released.wait();
    return base::Ok();
  };
  auto running = std::async(std::launch::async, [&] { return Commit(prepared); });
  entered.get_future().wait();
  base::Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  CommitSubmitTaskUpdateOutput waiter = Commit(prepared, cancelled);
  EXPECT_EQ(waiter.status, "service_unavailable");
  EXPECT_EQ(waiter.next_action, kRetry);
  EXPECT_EQ(waiter.message, "这次等待已取消，更新仍在处理；请用同一操作重试。");
  release.set_value();
  CommitSubmitTaskUpdateOutput first = running.get();
  after_.clear();
  EXPECT_EQ(first.status, "published");
  CommitSubmitTaskUpdateOutput retried = Commit(prepared);
  EXPECT_EQ(retried.update_public_id, first.update_public_id);
  EXPECT_EQ(UpdateRequests().size(), 1u);
}

// One commit's snapshot publish waits on a slow service: other commits go on meanwhile, and one
// cancelled while it waits on its own slow publish keeps its operation at its stage; committed
// again, it publishes the snapshot it confirmed, once.
TEST_F(UpdateCommitTest, ACommitWaitsForNoOtherCommitsPublishAndACancelledOneIsKept) {
  exchange_timeout_ = publish::testing::kHeldExchangeTimeout;
  Build();
  // Each of its own task: an update published since a prepare of the same task would end a later
  // commit as a changed task, whatever this test does.
  std::vector<PrepareSubmitTaskUpdateOutput> prepared;
  std::vector<std::string> tasks;
  std::vector<std::string> bytes;
  for (int i = 0; i < 4; ++i) {
    NewTask("Slow " + std::to_string(i));
    const std::string draft = "slow-" + std::to_string(i) + ".html";
    tasks.push_back(task_);
    bytes.push_back(DraftBytes(draft));
    prepared.push_back(Prepare(true, draft));
  }
  // The service holds the next two change sets until the test lets them go.
  Fault hold = Fault::Hold();
  hold.times = 2;
  fake_.InjectFault("POST", "/api/artifacts/*/changesets", hold);
  auto held = [&](int count) {
    if (fake_.AwaitHeld(count, support::kWaitBound)) return true;
    ADD_FAILURE() << "a commit never reached its own change set while another one's was held";
    fake_.ClearFaults();
    fake_.ReleaseHeld();
    return false;
  };

  auto slow = std::async(std::launch::async, [&] { return Commit(prepared[0]); });
  held(1);
  base::Context cancelled = ctx_.WithCancel();
  auto waiting = std::async(std::launch::async, [&] { return Commit(prepared[1], cancelled); });
  held(2);
  cancelled.Cancel();
  CommitSubmitTaskUpdateOutput stopped = waiting.get();
  EXPECT_EQ(stopped.status, "service_unavailable");
  EXPECT_EQ(stopped.next_action, kRetry);
  EXPECT_EQ(stopped.message, "文件快照尚未完成发布；当前操作已保留。");
  TaskUpdateSubmitOperation kept = Record(prepared[1]);
  EXPECT_EQ(kept.stage, "confirmed");
  EXPECT_EQ(kept.retry_count, 0);
  EXPECT_FALSE(kept.mutation_attempted);

  // A call that ended before it began leaves the record as prepared.
  base::Context ended = ctx_.WithCancel();
  ended.Cancel();
  CommitSubmitTaskUpdateOutput refused = Commit(prepared[3], ended);
  EXPECT_EQ(refused.next_action, kRetry) << refused.status;
  EXPECT_EQ(refused.message, "这次提交已取消，尚未发送更新；请用同一操作重试。");
  EXPECT_EQ(Record(prepared[3]).stage, "prepared");

  // Another commit publishes while the first one's change set is still held.
  EXPECT_EQ(Commit(prepared[2]).status, "published");
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  fake_.ReleaseHeld();
  EXPECT_EQ(slow.get().status, "published");
  EXPECT_EQ(Commit(prepared[1]).status, "published");
  EXPECT_EQ(Commit(prepared[3]).status, "published");

  EXPECT_EQ(ArtifactsCreated(), prepared.size());
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    std::vector<nlohmann::json> updates = fake_.TaskUpdates(tasks[i]);
    ASSERT_EQ(updates.size(), 1u);
    ASSERT_OK_AND_ASSIGN(apiclient::RevisionManifest manifest,
                         Service().GetManifest(ctx_, updates[0]["snapshot"]["artifact_slug"].get<std::string>(), 1));
    ASSERT_EQ(manifest.manifest.files().size(), 1u);
    EXPECT_EQ(manifest.manifest.files()[0].sha256, crypto::Sha256Hex(bytes[i]));
  }
}

// Child side: commits the operation the parent prepared in the same directories. Right after the
// record write of the named stage it says "STOPPED" and waits for a line (or to be killed); then,
// in mode "finish", it completes the commit and says its status.
TEST(UpdateCommitChild, CommitUntilStopped) {
  if (localsync::testing::ChildRole() != "update_commit") GTEST_SKIP() << "runs only as a child process";
  const std::vector<std::string> parts = localsync::testing::ChildArgParts();
  ASSERT_EQ(parts.size(), 8u);
  const std::string& dir = parts[0];
  auto store = publish::testing::OpenStore(dir);
  UpdateOptions options = CommitOptions(parts[1], dir, store, Publisher(parts[1], dir, store, parts[2]));
  support::StillClock clock;  // the parent's time, at which the operation is live
  options.clock = &clock;
  options.commit_fault = publish::testing::StopForTheParentAt(parts[6]);
  UpdateCoordinator coordinator(std::move(options));
  CommitSubmitTaskUpdateOutput out = coordinator.CommitSubmit(base::Context::Background(), {parts[3], parts[4], parts[5]});
  if (parts[7] != "finish") ADD_FAILURE() << "the parent should have killed this process";
  std::cout << "COMMITTED " << out.status << std::endl;
}

platform::Child StartCommitChild(const std::string& dir, const std::string& origin, const std::string& identity,
                                 const PrepareSubmitTaskUpdateOutput& p, const std::string& stop,
                                 const std::string& mode) {
  return localsync::testing::StartChild("UpdateCommitChild.CommitUntilStopped", "update_commit",
                                        dir + "|" + origin + "|" + identity + "|" + p.operation_token + "|" +
                                            p.confirmation_hash + "|" + p.idempotency_key + "|" + stop + "|" + mode);
}

// Another process holds the operation's lock while it sends the update: this process waits for
// it, then answers from the record it wrote without a request of its own.
TEST_F(UpdateCommitTest, ACommitInAnotherProcessIsWaitedForThroughTheOperationLock) {
  Build();
  PrepareSubmitTaskUpdateOutput prepared = Prepare(false);
  platform::Child child = StartCommitChild(dir_.path(), fake_.origin(), identity_, prepared, "update_pending", "finish");
  ASSERT_TRUE(localsync::testing::WaitForLine(child, "STOPPED"));
  // The first wait for the lock lets the other process go on and waits for it to end.
  support::SteppingClock lock_clock;
  lock_clock.OnWait([&](int waits) {
    if (waits != 1) return;
    ASSERT_OK(child.stdin_pipe().WriteAll("\n"));
    ASSERT_TRUE(localsync::testing::WaitForLine(child, "COMMITTED published"));
    ASSERT_OK(child.Wait());
  });
  Build(&lock_clock);
  fake_.ClearRequests();
  CommitSubmitTaskUpdateOutput out = Commit(prepared);
  EXPECT_EQ(lock_clock.waits(), 1);
  EXPECT_EQ(out.status, "published");
  std::vector<nlohmann::json> updates = fake_.TaskUpdates(task_);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["public_id"], out.update_public_id);
  EXPECT_EQ(UpdateRequests().size(), 1u);
}

// A commit that ends right after a record write, stopped in this process or killed as a child,
// is finished by the next commit of a new process with exactly one update and one artifact.
TEST_F(UpdateCommitTest, ACommitStoppedAfterEachRecordWriteIsFinishedByTheNext) {
  for (bool killed : {false, true}) {
    for (const std::string stop : {"confirmed", "snapshot_published", "update_pending", "published"}) {
      SCOPED_TRACE(std::string(killed ? "killed at " : "stopped at ") + stop);
      NewTask(stop + (killed ? " killed" : " stopped"));
      Build();
      PrepareSubmitTaskUpdateOutput prepared = Prepare(true);
      fake_.ClearRequests();
      if (killed) {
        platform::Child child = StartCommitChild(dir_.path(), fake_.origin(), identity_, prepared, stop, "kill");
        ASSERT_TRUE(localsync::testing::WaitForLine(child, "STOPPED"));
        ASSERT_OK(child.Kill());
        ASSERT_OK(child.Wait());
      } else {
        after_[stop] = [] { return base::Status(base::Error::New("stopped")); };
        CommitSubmitTaskUpdateOutput stopped = Commit(prepared);
        after_.clear();
        EXPECT_NE(stopped.next_action, kStop) << stopped.status;
      }
      EXPECT_EQ(Record(prepared).stage, stop);
      // The person goes on editing the file the update was staged from.
      Overwrite(DraftFile(), "<p>edited after the confirmation</p>");

      Build();
      CommitSubmitTaskUpdateOutput finished = Commit(prepared);
      EXPECT_EQ(finished.status, "published") << finished.message;
      std::vector<nlohmann::json> updates = fake_.TaskUpdates(task_);
      ASSERT_EQ(updates.size(), 1u);
      EXPECT_EQ(updates[0]["public_id"], finished.update_public_id);
      EXPECT_EQ(updates[0]["snapshot"]["revision"], 1);
      EXPECT_EQ(ArtifactsCreated(), 1u);
      EXPECT_EQ(Record(prepared).retry_count, stop == "update_pending" ? 1 : 0);
      // The snapshot holds the files as they were confirmed.
      ASSERT_OK_AND_ASSIGN(apiclient::RevisionManifest manifest,
                           Service().GetManifest(ctx_, updates[0]["snapshot"]["artifact_slug"].get<std::string>(), 1));
      ASSERT_EQ(manifest.manifest.files().size(), 1u);
      EXPECT_EQ(manifest.manifest.files()[0].sha256, crypto::Sha256Hex("<p>" + task_ + "</p>"));
    }
  }
}

// Operations with staged files committed at the same time, round after round: each commit
// publishes its own snapshot, never one another commit's prepare replaced. While the service
// refuses to create artifacts every commit keeps its operation for the next round; then each
// operation publishes exactly its own files, once. (Each updates a task of its own: of two updates
// of one task, only the first committed is published.)
TEST_F(UpdateCommitTest, OperationsCommittedAtOnceEachPublishTheirOwnSnapshot) {
  Build();
  std::vector<std::string> drafts;
  std::vector<std::string> tasks;
  std::vector<PrepareSubmitTaskUpdateOutput> prepared;
  for (int i = 0; i < 4; ++i) {
    NewTask("Page " + std::to_string(i));
    tasks.push_back(task_);
    const std::string draft = "draft-" + std::to_string(i) + ".html";
    drafts.push_back(DraftBytes(draft));
    prepared.push_back(Prepare(true, draft));
  }
  // The commits of a round wait, each right after it confirmed its record, until all of them
  // have: then they go on to their snapshot publishes together.
  Meeting confirmed(prepared.size());
  after_["confirmed"] = [&] { return confirmed.Arrive(); };
  auto commit_all = [&] {
    confirmed.Reset();
    std::vector<std::future<CommitSubmitTaskUpdateOutput>> commits;
    for (const PrepareSubmitTaskUpdateOutput& p : prepared) {
      commits.push_back(std::async(std::launch::async, [&] { return Commit(p); }));
    }
    std::vector<CommitSubmitTaskUpdateOutput> outs;
    for (auto& c : commits) outs.push_back(c.get());
    return outs;
  };
  Fault refused = Fault::Status(503, "unavailable");
  refused.times = 0;
  fake_.InjectFault("POST", "/api/artifacts", refused);
  for (int round = 0; round < 6 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const CommitSubmitTaskUpdateOutput& out : commit_all()) {
      EXPECT_EQ(out.next_action, kRetry) << out.status << " " << out.message;
    }
  }
  fake_.ClearFaults();
  std::vector<CommitSubmitTaskUpdateOutput> outs = commit_all();
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    ASSERT_EQ(outs[i].status, "published") << outs[i].message;
    std::vector<nlohmann::json> updates = fake_.TaskUpdates(tasks[i]);
    ASSERT_EQ(updates.size(), 1u);
    auto it = std::find_if(updates.begin(), updates.end(),
                           [&](const nlohmann::json& u) { return u["public_id"] == outs[i].update_public_id; });
    ASSERT_NE(it, updates.end());
    ASSERT_OK_AND_ASSIGN(apiclient::RevisionManifest manifest,
                         Service().GetManifest(ctx_, (*it)["snapshot"]["artifact_slug"].get<std::string>(), 1));
    ASSERT_EQ(manifest.manifest.files().size(), 1u);
    EXPECT_EQ(manifest.manifest.files()[0].sha256, crypto::Sha256Hex(drafts[i]));
  }
}

// Two updates of one task, confirmed together: the task one of them publishes to is no longer the
// task the other was confirmed against, so exactly one is published and the other answers that
// the task changed since it was prepared, sends nothing and names the read to prepare again from
// - committed one after the other, or at once with both past their task reads before either
// sends its update.
TEST_F(UpdateCommitTest, OfTwoUpdatesOfOneTaskConfirmedTogetherOneIsPublishedWhateverTheTiming) {
  for (const bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "at once" : "one after the other");
    NewTask(at_once ? "At once" : "In turn");
    Build();
    const std::string mode = at_once ? "at-once-" : "in-turn-";
    std::vector<PrepareSubmitTaskUpdateOutput> prepared{Prepare(true, mode + "first.html"),
                                                        Prepare(true, mode + "second.html")};
    std::vector<CommitSubmitTaskUpdateOutput> outs;
    if (at_once) {
      // Each waits right after its snapshot is published, past its task read, until both are.
      Meeting snapshots(prepared.size());
      after_["snapshot_published"] = [&] { return snapshots.Arrive(); };
      std::vector<std::future<CommitSubmitTaskUpdateOutput>> commits;
      for (const PrepareSubmitTaskUpdateOutput& p : prepared) {
        commits.push_back(std::async(std::launch::async, [&] { return Commit(p); }));
      }
      for (auto& c : commits) outs.push_back(c.get());
      after_.clear();
    } else {
      for (const PrepareSubmitTaskUpdateOutput& p : prepared) outs.push_back(Commit(p));
    }
    const bool first = outs[0].status == "published";
    const CommitSubmitTaskUpdateOutput& published = outs[first ? 0 : 1];
    const CommitSubmitTaskUpdateOutput& stale = outs[first ? 1 : 0];
    if (!at_once) {
      EXPECT_TRUE(first);
    }
    EXPECT_EQ(published.status, "published") << published.message;
    EXPECT_EQ(stale.status, "task_version_changed");
    EXPECT_EQ(stale.next_action, "get_task_context");
    EXPECT_EQ(stale.message, "任务在准备这次更新之后已经变化（本程序先发出的另一条更新也算）；请重新读取任务，再重新准备这次更新。");
    std::vector<nlohmann::json> updates = fake_.TaskUpdates(task_);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]["public_id"], published.update_public_id);
    EXPECT_FALSE(Record(prepared[first ? 1 : 0]).mutation_attempted);
  }
}

// An update whose request was applied but whose answer was lost is never published a second
// time: when its record has lapsed the next commit sends the request again under its key, once,
// and learns the outcome or ends saying that the update may be published; one that ended so says
// it until a lifetime after it lapsed; when its record was damaged the answer says so too.
TEST_F(UpdateCommitTest, AnUpdateWhoseAnswerWasLostIsSettledAfterItsRecordLapsesOrIsDamaged) {
  struct Case {
    std::string name;
    std::function<void(const PrepareSubmitTaskUpdateOutput&)> after;  // between the lost answer and the commit
    std::vector<std::string> statuses;
    std::string message;  // of the first commit afterwards
    std::size_t updates;
  };
  const std::string may_be_published =
      "更新恢复记录无法读取，无法确认这次更新是否已经发布；请先查看任务成果树，确认没有发布后再重新准备。";
  const std::vector<Case> cases{
      {"lapsed, a new process a day later",
       [this](const PrepareSubmitTaskUpdateOutput&) {
         clock_.Advance(std::chrono::hours(25));
         Build();
       },
       {"published"}, "更新已发布到成果树", 1},
      {"lapsed, the service still unavailable once",
       [this](const PrepareSubmitTaskUpdateOutput&) {
         clock_.Advance(std::chrono::hours(25));
         fake_.InjectFault("POST", TaskPath() + "/updates", Fault::Status(503, "unavailable"));
       },
       {"outcome_unknown", "outcome_unknown"},
       "这次更新可能已经发布，但结果无法确认，不会再自动发送；请先读取任务，在成果树中查找这次更新，没有找到再重新准备。", 1},
      {"refused when sent again, a new process a day later",
       [this](const PrepareSubmitTaskUpdateOutput& p) {
         fake_.InjectFault("POST", TaskPath() + "/updates", Fault::Status(403, "forbidden"));
         ASSERT_EQ(Commit(p).status, "outcome_unknown");
         clock_.Advance(std::chrono::hours(25));
         Build();
       },
       {"outcome_unknown"},
       "这次更新可能已经发布，但结果无法确认，不会再自动发送；请先读取任务，在成果树中查找这次更新，没有找到再重新准备。", 1},
      {"refused when sent again, a new process two days later",
       [this](const PrepareSubmitTaskUpdateOutput& p) {
         fake_.InjectFault("POST", TaskPath() + "/updates", Fault::Status(403, "forbidden"));
         ASSERT_EQ(Commit(p).status, "outcome_unknown");
         clock_.Advance(std::chrono::hours(49));
         Build();
       },
       {"prepare_required"}, "请重新准备并确认这次成果树更新。", 1},
      {"damaged, same process",
       [this](const PrepareSubmitTaskUpdateOutput& p) {
         ASSERT_OK_AND_ASSIGN(std::string path, TaskUpdateSubmitOperationPath(dir_.path(), p.confirmation_hash));
         const std::string bytes = support::ReadFile(path);
         ASSERT_OK(platform::Remove(path));
         support::WriteFile(path, bytes.substr(0, bytes.size() / 2));
       },
       {"prepare_required"}, may_be_published, 1},
      {"damaged, a new process",
       [this](const PrepareSubmitTaskUpdateOutput& p) {
         ASSERT_OK_AND_ASSIGN(std::string path, TaskUpdateSubmitOperationPath(dir_.path(), p.confirmation_hash));
         const std::string bytes = support::ReadFile(path);
         ASSERT_OK(platform::Remove(path));
         support::WriteFile(path, bytes.substr(0, bytes.size() / 2));
         Build();
       },
       {"prepare_required"}, may_be_published, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewTask(c.name);
    Build();
    PrepareSubmitTaskUpdateOutput prepared = Prepare(false);
    fake_.InjectFault("POST", TaskPath() + "/updates", Fault::Of(Fault::Kind::kApplyThenDrop));
    fake_.ClearRequests();
    CommitSubmitTaskUpdateOutput lost = Commit(prepared);
    ASSERT_EQ(lost.next_action, kRetry) << lost.status;
    ASSERT_EQ(Record(prepared).stage, "update_pending");
    c.after(prepared);
    std::vector<CommitSubmitTaskUpdateOutput> outs;
    for (std::size_t i = 0; i < c.statuses.size(); ++i) outs.push_back(Commit(prepared));
    for (std::size_t i = 0; i < outs.size(); ++i) EXPECT_EQ(outs[i].status, c.statuses[i]) << outs[i].message;
    EXPECT_EQ(outs.front().message, c.message);
    std::vector<nlohmann::json> updates = fake_.TaskUpdates(task_);
    ASSERT_EQ(updates.size(), c.updates);
    if (outs.back().status == "published") {
      EXPECT_EQ(updates[0]["public_id"], outs.back().update_public_id);
    }
    for (const fakeservice::LoggedRequest& r : UpdateRequests()) {
      EXPECT_EQ(r.Header("Idempotency-Key"), prepared.idempotency_key);
      EXPECT_EQ(r.body, UpdateRequests().front().body);
    }
    fake_.ClearFaults();
  }
}

}  // namespace
}  // namespace mcpserver::updates
