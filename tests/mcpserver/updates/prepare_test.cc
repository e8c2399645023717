// artifact_prepare_submit_task_update against the fake service: only a parent the last context
// read (or a source prepared since) vouches for, only for the installation that read it, and
// every prepared update in the journal before it is tracked in memory.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "localpublish/managed_access.h"
#include "localpublish/workspace_identity.h"
#include "mcpserver/credential_answers.h"
#include "mcpserver/updates/coordinator.h"
#include "publish/publish_fixture.h"
#include "support/status.h"

namespace mcpserver::updates {
namespace {

using publish::testing::PublishTest;

// Runs PrepareSubmit of an UpdateCoordinator against the fake service and compares the answer, the
// journal files on disk and the operations tracked in memory. SetUp creates a team and a task,
// builds the publish coordinator and then the update coordinator that uses it, and finally calls
// Trust, which stands in for a context read. The coordinator asks for trusted_ through a callback,
// so a test changes what is vouched for by changing that member, with no rebuild. Input names the
// trusted origin as parent, so it has to be called after Trust for the task at hand.
class TaskUpdatePrepareTest : public PublishTest {
 protected:
  void SetUp() override {
    PublishTest::SetUp();
    team_ = fake_.AddTeam("Team", {installation_.user_id});
    task_ = fake_.AddTask(team_, "Landing page");
    identity_ = localpublish::WorkspaceIdentity(Root());
    // The identity is copied into the callback, so later changes to identity_ would not reach
    // publish_. Stage uses the same value, which ties the staged set to this coordinator's
    // workspace.
    publish_ = NewCoordinator([&](publish::PublishOptions& o) {
      o.workspace_identity = [identity = identity_] { return identity; };
    });
    updates_ = Build(dir_.path());
    // Has to come before Trust, which binds the context to this installation.
    // AnswersWhatStopsAPrepare also saves it back after each case, to undo a sign-out.
    stored_ = *LoadCurrentInstallation(ctx_, store_.get()).installation;
    Trust(task_);
  }

  // Makes another coordinator over the same credentials and publish coordinator. The journal goes
  // under app_directory, and an empty string leaves the coordinator without one, which the
  // "journal disabled" case relies on.
  std::unique_ptr<UpdateCoordinator> Build(const std::string& app_directory) {
    UpdateOptions options;
    options.server_url = fake_.origin();
    options.http = publish::testing::LoopbackHTTP();
    options.credentials = store_;
    options.host = credentialstore::Host::kDudorazed;
    options.submit_publish = publish_;
    options.app_directory = app_directory;
    // Evaluated when the coordinator asks, not when it is built, and hands out a copy of the
    // member as it is then.
    options.task_context = [this] { return trusted_; };
    return std::make_unique<UpdateCoordinator>(std::move(options));
  }

  // What a context read of `task` by the signed-in installation would have established.
  void Trust(const std::string& task) {
    task::TaskContextQuery query;
    query.team_id = uuid::Parse(team_).value();
    query.task_public_id = task;
    query.limit = 100;
    base::Result<task::TaskContextPage> page = Service().GetTaskContext(ctx_, query);
    // A failed assertion leaves only this helper. The caller goes on with the trusted_ it had
    // before.
    ASSERT_OK(page);
    TrustedTaskAppContext context;
    context.team_id = query.team_id;
    context.task_public_id = task;
    // The origin is taken from the service's answer, so it matches what a later fresh read by
    // PrepareSubmit finds, unless a test changes one of them.
    context.origin_public_id = page->update_origin_public_id;
    context.installation = BindTaskInstallation(stored_);
    trusted_ = context;
  }

  PrepareSubmitTaskUpdateInput Input(const std::string& kind = "progress") const {
    PrepareSubmitTaskUpdateInput in;
    in.team_id = team_;
    in.task_public_id = task_;
    // The literal keeps the field filled when nothing is trusted. Otherwise the parent is the
    // origin itself, the one parent accepted without a prepared source.
    in.parent_update_public_id = trusted_ ? trusted_->origin_public_id : "tu_AAAAAAAAAAAAAAAA";
    in.kind = kind;
    in.title = "First draft";
    in.body = "The landing page has its first draft.";
    return in;
  }

  // Stages one file as a source set of the host's workspace.
  std::string Stage() {
    const std::string file = dir_.Join("loose.html");
    support::WriteFile(file, "<p>draft</p>");
    // Each entry pairs the file on disk with its name in the set, so loose.html is published as
    // index.html.
    const std::vector<localpublish::ManagedFile> files{{file, "index.html"}};
    auto set = publish_->managed()->StageFiles(files, "index.html", {"dudorazed", identity_});
    EXPECT_OK(set);
    // On failure the expectation above is already recorded, and the empty id lets the test run on
    // without reading a missing result.
    return set.ok() ? set->source_set_id : "";
  }

  std::string JournalDir() const { return dir_.Join("task-update-submit-operations"); }

  static std::string Words(const PrepareSubmitTaskUpdateOutput& out) {
    return out.status + " " + out.next_action + " " + out.message;
  }

  std::string team_;
  std::string task_;
  std::string identity_;
  std::shared_ptr<publish::PublishCoordinator> publish_;
  // Empty means that no context has been read.
  std::optional<TrustedTaskAppContext> trusted_;
  credentialstore::Installation stored_;
  std::unique_ptr<UpdateCoordinator> updates_;
};

TEST_F(TaskUpdatePrepareTest, AnUpdateOfTheOriginIsJournaledThenTracked) {
  // Drops the requests made by SetUp, including Trust's own context read, so that the count below
  // covers this one call.
  fake_.ClearRequests();
  PrepareSubmitTaskUpdateOutput out = updates_->PrepareSubmit(ctx_, Input());
  ASSERT_EQ(Words(out), "prepared confirm_task_update_in_dudorazed 请确认把这次工作作为成果树子更新发布");
  EXPECT_EQ(out.kind, "progress");
  EXPECT_EQ(out.title, "First draft");
  EXPECT_EQ(out.file_count, 0);
  EXPECT_EQ(out.total_bytes, 0);
  // Null here means that the update has no staged files. A failed prepare answers with an empty
  // list instead.
  EXPECT_FALSE(out.paths.has_value());
  EXPECT_EQ(out.operation_token.size(), 43u);
  EXPECT_EQ(out.confirmation_hash.size(), 64u);
  // The key is derived from the confirmation hash, so a new hash also brings a new key.
  EXPECT_EQ(out.idempotency_key, "ck_" + out.confirmation_hash);
  // One fresh context read; nothing else reaches the service.
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(fake_.Requests()[0].method, "GET");

  // Reads the record back from disk by its confirmation hash, independently of what the
  // coordinator holds in memory.
  ASSERT_OK_AND_ASSIGN(TaskUpdateSubmitOperation record,
                       ReadTaskUpdateSubmitOperation(dir_.path(), out.confirmation_hash));
  EXPECT_EQ(record.stage, "prepared");
  // The record keeps only a hash of the token. The raw text of the file is searched further down
  // to show that the token itself was not written.
  EXPECT_EQ(record.token_hash, crypto::Sha256Hex(out.operation_token));
  EXPECT_EQ(record.parent_update_public_id, trusted_->origin_public_id);
  EXPECT_EQ(record.workspace_identity, identity_);
  EXPECT_EQ(record.observed_task.public_id, task_);
  // Two limits run from the same creation time: the confirmation lapses after 30 minutes, while
  // the record lasts 24 hours.
  EXPECT_EQ(record.confirmation_expires_at, record.created_at.Add(std::chrono::minutes(30)));
  EXPECT_EQ(record.expires_at, record.created_at.Add(std::chrono::hours(24)));
  EXPECT_TRUE(localpublish::ValidManagedPrivateDirectory(JournalDir()));
  // The file is named after the hash of the confirmation hash, not after the confirmation hash
  // itself.
  EXPECT_EQ(support::ReadFile(JournalDir() + "/" + crypto::Sha256Hex(out.confirmation_hash) + ".json")
                .find(out.operation_token),
            std::string::npos);

  // Looks the operation up in memory by token, hash and key together. Unlike the record on disk,
  // the tracked entry does hold the token.
  ASSERT_OK_AND_ASSIGN(auto tracked,
                       updates_->Journal().Resolve(out.operation_token, out.confirmation_hash, out.idempotency_key));
  EXPECT_EQ(tracked->token, out.operation_token);
  EXPECT_EQ(tracked->input.idempotency_key, out.idempotency_key);
  EXPECT_FALSE(tracked->input.snapshot.has_value());

  // The same input again: another token and another hash, and both stay tracked.
  PrepareSubmitTaskUpdateOutput again = updates_->PrepareSubmit(ctx_, Input());
  ASSERT_EQ(again.status, "prepared");
  EXPECT_NE(again.operation_token, out.operation_token);
  EXPECT_NE(again.confirmation_hash, out.confirmation_hash);
  // The first operation still resolves, so preparing the same input twice neither replaces nor
  // merges the earlier one.
  EXPECT_OK(updates_->Journal().Resolve(out.operation_token, out.confirmation_hash, out.idempotency_key));
  EXPECT_OK(updates_->Journal().Resolve(again.operation_token, again.confirmation_hash, again.idempotency_key));
}

TEST_F(TaskUpdatePrepareTest, AGoalFreezesTheExactStagedFiles) {
  PrepareSubmitTaskUpdateInput in = Input("goal");
  // Staging goes through publish_, the same coordinator that updates_ was built with, so the id
  // can be found when the set is frozen.
  in.source_set_id = Stage();
  PrepareSubmitTaskUpdateOutput out = updates_->PrepareSubmit(ctx_, in);
  ASSERT_EQ(out.status, "prepared") << Words(out);
  EXPECT_EQ(out.file_count, 1);
  // The staged text <p>draft</p> is 3 + 5 + 4 = 12 bytes.
  EXPECT_EQ(out.total_bytes, 12);
  EXPECT_EQ(out.paths, std::vector<std::string>{"index.html"});
  ASSERT_OK_AND_ASSIGN(TaskUpdateSubmitOperation record,
                       ReadTaskUpdateSubmitOperation(dir_.path(), out.confirmation_hash));
  EXPECT_EQ(record.source_set_id, *in.source_set_id);
  EXPECT_EQ(record.manifest_hash.size(), 64u);
  // The input says nothing about where to publish. The record still carries a target and a title
  // that is not empty.
  EXPECT_EQ(record.publish_target, "new");
  EXPECT_FALSE(record.publish_title.empty());
  EXPECT_EQ(record.kind, "goal");
}

TEST_F(TaskUpdatePrepareTest, APreparedSourceIsAParentUntilTheNextContextRead) {
  // A goal under the origin whose files this process prepares as an update source.
  fake_.AddArtifactSnapshot("a_DDDDDDDDDDDDDDDD", 3, {{"index.html", "text/html", "<h1>Report</h1>"}});
  // Published straight through the service client, so the update coordinator has no knowledge of
  // this node and cannot vouch for it yet.
  task::TaskUpdatePublishInput goal;
  goal.team_id = uuid::Parse(team_).value();
  goal.task_public_id = task_;
  goal.parent_public_id = trusted_->origin_public_id;
  goal.kind = task::TaskUpdateKind::kGoal;
  goal.title = "Report";
  goal.body = "The report.";
  // Slug and revision have to match the snapshot added above.
  goal.snapshot = task::TaskUpdateSnapshotInput{"a_DDDDDDDDDDDDDDDD", 3};
  goal.idempotency_key = "ck_prepare_test";
  ASSERT_OK_AND_ASSIGN(task::TaskUpdatePublishResult node, Service().PublishTaskUpdate(ctx_, goal));
  PrepareSubmitTaskUpdateInput in = Input("branch");
  in.parent_update_public_id = node.update.public_id;
  in.branch_name = "second-look";

  const std::string untrusted =
      "task_context_required stop_terminal 父更新节点不来自当前可信任务上下文或精确 source prepare。";
  // The node exists on the service and belongs to the trusted task, yet that alone does not make
  // it a parent.
  EXPECT_EQ(Words(updates_->PrepareSubmit(ctx_, in)), untrusted);
  ASSERT_EQ(updates_->PrepareSource(ctx_, {team_, task_, node.update.public_id}).status, "ready");
  PrepareSubmitTaskUpdateOutput out = updates_->PrepareSubmit(ctx_, in);
  ASSERT_EQ(out.status, "prepared") << Words(out);
  EXPECT_EQ(out.branch_name, "second-look");
  // A new context read clears the prepared source.
  updates_->ReplaceTaskContext([&] { Trust(task_); });
  EXPECT_EQ(Words(updates_->PrepareSubmit(ctx_, in)), untrusted);
}

TEST_F(TaskUpdatePrepareTest, AnswersWhatStopsAPrepare) {
  const std::string kRequired = "task_context_required get_task_context 请先读取当前任务的完整可信上下文。";
  struct Case {
    const char* name;
    // May change the input, the fixture or both, which is why it runs after both are set up.
    std::function<void(PrepareSubmitTaskUpdateInput&)> arrange;
    // Empty for the unknown staged set, where the loop checks the message and only that the other
    // two fields are sensible.
    std::string want;
  };
  const std::vector<Case> cases{
      {"no context read", [&](PrepareSubmitTaskUpdateInput&) { trusted_.reset(); }, kRequired},
      {"context of another task",
       [&](PrepareSubmitTaskUpdateInput&) { Trust(fake_.AddTask(team_, "Other")); }, kRequired},
      {"parent neither origin nor prepared source",
       [&](PrepareSubmitTaskUpdateInput& in) { in.parent_update_public_id = "tu_AAAAAAAAAAAAAAAA"; },
       "task_context_required stop_terminal 父更新节点不来自当前可信任务上下文或精确 source prepare。"},
      {"origin moved since the context read",
       [&](PrepareSubmitTaskUpdateInput& in) {
         // Context and input agree on the wrong origin, so the local parent check passes. Only the
         // comparison with the fresh read from the service can catch it.
         trusted_->origin_public_id = "tu_AAAAAAAAAAAAAAAA";
         in.parent_update_public_id = trusted_->origin_public_id;
       },
       "service_unavailable stop_terminal 任务起点投影不一致，不能安全发布更新。"},
      {"read by another installation",
       [&](PrepareSubmitTaskUpdateInput&) { trusted_->installation.credential_digest[0] ^= 1; },
       "task_context_required stop_terminal 当前身份或任务上下文不可用。"},
      {"signed out",
       [&](PrepareSubmitTaskUpdateInput&) { ASSERT_OK(store_->DeleteInstallation(ctx_)); },
       "authentication_required stop_terminal 当前身份或任务上下文不可用。"},
      // The service hides the context of an archived task.
      {"task archived since",
       [&](PrepareSubmitTaskUpdateInput&) { fake_.Control("archive_task", {{"task_public_id", task_}}); },
       "not_found stop_terminal 任务当前不可发布更新。"},
      {"staged set unknown",
       [&](PrepareSubmitTaskUpdateInput& in) {
         // The input is a valid goal under the real origin, so the staged set is what stops it.
         in.kind = "goal";
         in.source_set_id = "pf_ZZZZZZZZZZZZZZZZZZZZZZZZ";
       },
       ""},
      {"journal disabled", [&](PrepareSubmitTaskUpdateInput&) { updates_ = Build(""); },
       "service_unavailable stop_terminal 更新确认的本地恢复区暂时不可用。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a task, a context read, a sign-in and a coordinator of its own.
    task_ = fake_.AddTask(team_, c.name);
    Trust(task_);
    // Built before arrange runs, because the "journal disabled" case puts its own coordinator in
    // this place.
    updates_ = Build(dir_.path());
    // Taken before arrange, so the input keeps this task and its real origin even when the case
    // then clears trusted_ or points it at another task.
    PrepareSubmitTaskUpdateInput in = Input();
    c.arrange(in);
    PrepareSubmitTaskUpdateOutput out = updates_->PrepareSubmit(ctx_, in);
    if (c.want.empty()) {
      EXPECT_NE(out.status, "prepared");
      EXPECT_EQ(out.message, "精确文件集暂时无法冻结。");
      EXPECT_FALSE(out.next_action.empty());
    } else {
      EXPECT_EQ(Words(out), c.want);
    }
    EXPECT_EQ(out.file_count, 0);
    // An empty list, not null: null is kept for a successful prepare without files.
    EXPECT_EQ(out.paths, std::vector<std::string>{});
    EXPECT_TRUE(out.operation_token.empty());
    EXPECT_TRUE(out.confirmation_hash.empty());
    // The cases share this directory, so each check also covers the cases before it: none of them
    // may leave a record behind.
    EXPECT_EQ(support::List(JournalDir()), std::vector<std::string>{});
    // Signs in again after the sign-out case, since the next case's Trust needs a working
    // credential.
    ASSERT_OK(store_->SaveInstallation(ctx_, stored_));
  }
}

TEST_F(TaskUpdatePrepareTest, NoMoreThan32OperationsAreTracked) {
  // Operations with equal input count separately towards the limit, as each one gets its own token
  // and hash.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(updates_->PrepareSubmit(ctx_, Input()).status, "prepared") << i;
  EXPECT_EQ(Words(updates_->PrepareSubmit(ctx_, Input())), "service_unavailable stop_terminal 待恢复的更新操作过多，请稍后重试。");
  // The refused 33rd call added no record, so the journal and the tracked operations stay in step.
  EXPECT_EQ(support::List(JournalDir()).size(), 32u);
}

}  // namespace
}  // namespace mcpserver::updates
