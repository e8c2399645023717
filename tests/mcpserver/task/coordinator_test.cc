// The task coordinator against the fake service: what a prepared mutation's slot does across
// commits (a cached result only for the installation that made it, a sent change replayed without
// a second read, a definite refusal that drops the slot, a newer prepare that replaces an older
// one, a creation's record of its sending and how long it lasts), and what a context read leaves
// as the trusted task app context.
#include "mcpserver/task/coordinator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "credentialstore/memory_backend.h"
#include "fakeservice/fake_service.h"
#include "localsync/legacy_bindings.h"
#include "localsync/lock.h"
#include "platform/fs.h"
#include "support/stepping_clock.h"
#include "support/temp_dir.h"

namespace mcpserver {
namespace {

class TaskCoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    store_ = credentialstore::ForLocalProfile(credentialstore::LocalProfile::kCodex,
                                              std::make_shared<credentialstore::MemoryBackend>())
                 .value();
    owner_ = fake_.AddInstallation();
    SignIn(owner_);
    team_ = fake_.AddTeam("Team", {owner_.user_id});
    task_ = fake_.AddTask(team_, "Report", owner_.user_id);
    Config config;
    config.server_url = fake_.origin();
#ifdef MORVANE_TEST_HOOKS
    config.http_client = apiclient::HTTPClient{apiclient::TestTransport({}), std::chrono::milliseconds(10'000)};
#endif
    config.credential_store = store_;
    config.lock_manager = localsync::NewLockManager(dir_.Join("locks")).value();
    config.binding_store = localsync::NewFileBindingStore(dir_.Join("bindings.json")).value();
    config.managed_publish_root = dir_.Join("app/managed-publish");
    config_ = config;
    coordinator_ = TaskCoordinator::New(config);
    ASSERT_NE(coordinator_, nullptr);
  }

  void SignIn(const fakeservice::Installation& installation) {
    base::Result<uuid::UUID> device = store_->DeviceID(ctx_);
    ASSERT_TRUE(device.ok());
    ASSERT_TRUE(store_
                    ->SaveInstallation(ctx_, {*device, uuid::Parse(installation.installation_id).value(),
                                              uuid::Parse(installation.user_id).value(), installation.credential})
                    .ok());
  }

  std::string TaskPath(std::string_view tail) const { return "/api/teams/" + team_ + "/tasks/" + task_ + std::string(tail); }

  // The requests since the last ClearRequests, as "METHOD path".
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const fakeservice::LoggedRequest& r : fake_.Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  PrepareTaskStatusOutput PrepareStart() {
    return coordinator_->PrepareTaskStatus(ctx_, {team_, task_, "not_started", "in_progress"});
  }

  PrepareCreateTaskOutput PrepareCreation(TaskCoordinator& coordinator, const std::string& title) {
    PrepareCreateTaskInput create;
    create.team_id = team_;
    create.app_id = "00000000-0000-4000-8000-00000000000a";
    create.title = title;
    return coordinator.PrepareCreateTask(ctx_, create);
  }
  static CommitTaskOperationInput CommitOf(const PrepareCreateTaskOutput& prepared) {
    return {prepared.confirmation_hash, "ck_" + prepared.confirmation_hash, "", false};
  }
  // Commits the prepared creation while the service answers its request 503, which leaves the
  // record of a creation sent.
  void CommitUnanswered(TaskCoordinator& coordinator, const PrepareCreateTaskOutput& prepared) {
    fake_.InjectFault("POST", "/api/teams/" + team_ + "/tasks", fakeservice::Fault::Status(503, "unavailable"));
    ASSERT_EQ(coordinator.CommitCreateTask(ctx_, CommitOf(prepared)).status, "service_unavailable");
    ASSERT_TRUE(support::Exists(RecordOf(prepared)));
  }
  std::string RecordOf(const PrepareCreateTaskOutput& prepared) const {
    return dir_.Join("app/task-create-requests/" + prepared.confirmation_hash + ".json");
  }
  // The titles of the creations sent since the last ClearRequests.
  std::vector<std::string> CreationsSent() const {
    std::vector<std::string> out;
    for (const fakeservice::LoggedRequest& r : fake_.Requests()) {
      if (r.method == "POST" && r.path == "/api/teams/" + team_ + "/tasks") {
        out.push_back(nlohmann::json::parse(r.body).value("title", ""));
      }
    }
    return out;
  }
  // A coordinator as a process starts it, on `clock`.
  std::shared_ptr<TaskCoordinator> Started(const base::Clock& clock) {
    std::optional<TaskCoordinator::Options> options = TaskCoordinator::OptionsFor(config_);
    EXPECT_TRUE(options.has_value());
    options->clock = &clock;
    return std::make_shared<TaskCoordinator>(*std::move(options));
  }

  fakeservice::FakeService fake_;
  support::TempDir dir_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<credentialstore::Store> store_;
  fakeservice::Installation owner_;
  std::string team_;
  std::string task_;
  Config config_;
  std::shared_ptr<TaskCoordinator> coordinator_;
};

TEST_F(TaskCoordinatorTest, ACachedCommitIsServedOnlyToTheInstallationThatMadeIt) {
  PrepareCreateTaskInput create;
  create.team_id = team_;
  create.app_id = "00000000-0000-4000-8000-00000000000a";
  create.title = "New";
  PrepareCreateTaskOutput prepared = coordinator_->PrepareCreateTask(ctx_, create);
  ASSERT_EQ(prepared.status, "prepared");
  const CommitTaskOperationInput commit{prepared.confirmation_hash, "ck_" + prepared.confirmation_hash, "", false};
  CommitCreateTaskOutput created = coordinator_->CommitCreateTask(ctx_, commit);
  ASSERT_EQ(created.status, "created");

  fake_.ClearRequests();
  SignIn(fake_.AddInstallation());
  CommitCreateTaskOutput other = coordinator_->CommitCreateTask(ctx_, commit);
  EXPECT_EQ(other.status, "prepare_required");
  EXPECT_FALSE(other.task.has_value());
  SignIn(owner_);
  EXPECT_EQ(coordinator_->CommitCreateTask(ctx_, commit).ToJson(), created.ToJson());
  EXPECT_TRUE(Sent().empty());
}

// A creation whose answer was lost with its process: the next process, committing the same hash
// with the same key, sends it again under that key, and the service answers the one task it made.
// A record is taken up only for that key and installation, and only when it reads whole.
TEST_F(TaskCoordinatorTest, ACreationSentByAnEndedProcessIsSentAgainByTheNext) {
  struct Case {
    std::string name;
    std::function<void(const std::string& hash)> meanwhile;
    std::string key;  // the next process's key; empty: the one sent
    std::string status;
  };
  const std::vector<Case> cases{
      {"as sent", nullptr, "", "created"},
      {"another key", nullptr, "ck_another", "prepare_required"},
      {"another installation signed in", [this](const std::string&) { SignIn(fake_.AddInstallation()); }, "",
       "prepare_required"},
      {"record damaged",
       [this](const std::string& hash) {
         support::WriteFile(dir_.Join("app/task-create-requests/" + hash + ".json.new"), "{");
         ASSERT_TRUE(platform::Rename(dir_.Join("app/task-create-requests/" + hash + ".json.new"),
                                      dir_.Join("app/task-create-requests/" + hash + ".json"))
                         .ok());
       },
       "", "prepare_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignIn(owner_);
    coordinator_ = TaskCoordinator::New(config_);
    PrepareCreateTaskInput create;
    create.team_id = team_;
    create.app_id = "00000000-0000-4000-8000-00000000000a";
    create.title = "Made once, " + c.name;
    PrepareCreateTaskOutput prepared = coordinator_->PrepareCreateTask(ctx_, create);
    ASSERT_EQ(prepared.status, "prepared");
    const std::string key = "ck_" + prepared.confirmation_hash;
    fake_.InjectFault("POST", "/api/teams/" + team_ + "/tasks", fakeservice::Fault::Of(fakeservice::Fault::Kind::kApplyThenDrop));
    ASSERT_EQ(coordinator_->CommitCreateTask(ctx_, {prepared.confirmation_hash, key, "", false}).status,
              "server_unavailable");
    if (c.meanwhile) c.meanwhile(prepared.confirmation_hash);
    coordinator_ = TaskCoordinator::New(config_);
    fake_.ClearRequests();
    CommitCreateTaskOutput again =
        coordinator_->CommitCreateTask(ctx_, {prepared.confirmation_hash, c.key.empty() ? key : c.key, "", false});
    EXPECT_EQ(again.status, c.status);
    if (c.status == "created") {
      ASSERT_EQ(Sent().size(), 1u);
      EXPECT_EQ(fake_.Requests().at(0).Header("Idempotency-Key"), key);
      ASSERT_TRUE(again.task.has_value());
      EXPECT_EQ(again.task->title, create.title);
      EXPECT_FALSE(support::Exists(dir_.Join("app/task-create-requests/" + prepared.confirmation_hash + ".json")));
    } else {
      EXPECT_TRUE(Sent().empty());
    }
  }
}

// Within a process only the creation prepared last commits, also after an earlier one was sent
// and met a failure that may pass: the earlier one's record goes with the prepare that replaced
// it, so neither this process nor the next one sends it again.
TEST_F(TaskCoordinatorTest, OnlyTheNewestCreationCommitsAfterAnEarlierOneWasSent) {
  struct Case {
    std::string name;
    std::string newer;  // the title prepared after the sent one; empty: a prepare that fails
  };
  const std::vector<Case> cases{{"a newer creation prepared", "Task B"}, {"a newer prepare that fails", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator_ = TaskCoordinator::New(config_);
    PrepareCreateTaskOutput a = PrepareCreation(*coordinator_, "Task A, " + c.name);
    ASSERT_EQ(a.status, "prepared");
    CommitUnanswered(*coordinator_, a);
    PrepareCreateTaskInput newer;
    newer.team_id = team_;
    newer.app_id = "00000000-0000-4000-8000-00000000000a";
    newer.title = c.newer;
    if (c.newer.empty()) newer.participants = {owner_.user_id, owner_.user_id};  // repeated
    PrepareCreateTaskOutput b = coordinator_->PrepareCreateTask(ctx_, newer);
    ASSERT_EQ(b.status, c.newer.empty() ? "invalid_request" : "prepared");
    EXPECT_FALSE(support::Exists(RecordOf(a)));

    fake_.ClearRequests();
    CommitCreateTaskOutput older = coordinator_->CommitCreateTask(ctx_, CommitOf(a));
    EXPECT_EQ(older.status + " " + older.next_action, "prepare_required prepare_create_task");
    if (!c.newer.empty()) {
      CommitCreateTaskOutput created = coordinator_->CommitCreateTask(ctx_, CommitOf(b));
      EXPECT_EQ(created.status, "created");
    }
    EXPECT_EQ(TaskCoordinator::New(config_)->CommitCreateTask(ctx_, CommitOf(a)).status, "prepare_required");
    EXPECT_EQ(CreationsSent(), c.newer.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.newer});
  }
}

// A record of a creation sent stands in for it as long as a confirmed task operation may be
// carried on (a day from its sending): a process started within that commits the creation under
// its key, one started later answers "prepare_required" and removes it. A record no commit comes
// back for goes when a process starts after it lapsed.
TEST_F(TaskCoordinatorTest, ACreationRecordLapsesADayAfterItWasSent) {
  struct Case {
    std::string name;
    std::chrono::seconds later;
    std::string status;
  };
  const std::vector<Case> cases{{"within the day", std::chrono::hours(24) - std::chrono::seconds(1), "created"},
                                {"a day later", std::chrono::hours(24), "prepare_required"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::SteppingClock clock;
    std::shared_ptr<TaskCoordinator> first = Started(clock);
    PrepareCreateTaskOutput prepared = PrepareCreation(*first, "Sent, then " + c.name);
    CommitUnanswered(*first, prepared);
    clock.Advance(c.later);
    fake_.ClearRequests();
    CommitCreateTaskOutput again = Started(clock)->CommitCreateTask(ctx_, CommitOf(prepared));
    EXPECT_EQ(again.status, c.status);
    EXPECT_EQ(CreationsSent().size(), c.status == "created" ? 1u : 0u);
    EXPECT_FALSE(support::Exists(RecordOf(prepared)));
  }

  support::SteppingClock clock;
  std::shared_ptr<TaskCoordinator> sending = Started(clock);
  PrepareCreateTaskOutput sent = PrepareCreation(*sending, "Never committed again");
  CommitUnanswered(*sending, sent);
  clock.Advance(std::chrono::hours(24) - std::chrono::seconds(1));
  Started(clock);
  EXPECT_TRUE(support::Exists(RecordOf(sent)));
  clock.Advance(std::chrono::seconds(1));
  Started(clock);
  EXPECT_FALSE(support::Exists(RecordOf(sent)));
}

TEST_F(TaskCoordinatorTest, AChangeSentOnceIsReplayedUnderItsKeyWithoutReadingAgain) {
  PrepareTaskStatusOutput prepared = PrepareStart();
  ASSERT_EQ(prepared.status, "prepared");
  const CommitTaskOperationInput commit{prepared.confirmation_hash, "status-key", "", false};
  fake_.InjectFault("POST", TaskPath("/transitions"), fakeservice::Fault::Of(fakeservice::Fault::Kind::kApplyThenDrop));
  CommitTaskStatusOutput dropped = coordinator_->CommitTaskStatus(ctx_, commit);
  EXPECT_EQ(dropped.status, "server_unavailable");
  EXPECT_EQ(dropped.next_action, "retry_commit_task_status");

  fake_.ClearRequests();
  EXPECT_EQ(coordinator_->CommitTaskStatus(ctx_, {prepared.confirmation_hash, "other", "", false}).status,
            "idempotency_mismatch");
  CommitTaskStatusOutput updated = coordinator_->CommitTaskStatus(ctx_, commit);
  EXPECT_EQ(updated.status, "updated");
  EXPECT_EQ(Sent(), std::vector<std::string>{"POST " + TaskPath("/transitions")});
}

TEST_F(TaskCoordinatorTest, ADefiniteRefusalDropsThePreparedChange) {
  PrepareTaskStatusOutput prepared = PrepareStart();
  const CommitTaskOperationInput commit{prepared.confirmation_hash, "status-key", "", false};
  fake_.InjectFault("POST", TaskPath("/transitions"), fakeservice::Fault::Status(409, "Status Conflict"));
  CommitTaskStatusOutput refused = coordinator_->CommitTaskStatus(ctx_, commit);
  EXPECT_EQ(refused.status, "service_unavailable");  // a code that is not a plain word is not passed on
  EXPECT_EQ(refused.next_action, "retry_commit_task_status");
  EXPECT_EQ(coordinator_->CommitTaskStatus(ctx_, commit).status, "prepare_required");
}

TEST_F(TaskCoordinatorTest, OnlyTheNewestPrepareCommits) {
  PrepareTaskStatusOutput first = PrepareStart();
  PrepareTaskStatusOutput second = PrepareStart();
  ASSERT_NE(first.confirmation_hash, second.confirmation_hash);
  EXPECT_EQ(coordinator_->CommitTaskStatus(ctx_, {first.confirmation_hash, "k", "", false}).status, "prepare_required");
  EXPECT_EQ(coordinator_->CommitTaskStatus(ctx_, {second.confirmation_hash, "k", "", false}).status, "updated");
  // A prepare that fails withdraws the one before it.
  PrepareTaskStatusOutput third = coordinator_->PrepareTaskStatus(ctx_, {team_, task_, "in_progress", "completed"});
  ASSERT_EQ(third.status, "completion_not_ready");
  EXPECT_EQ(third.next_action, "continue_task");
  EXPECT_EQ(coordinator_->CommitTaskStatus(ctx_, {second.confirmation_hash, "k", "", false}).status, "prepare_required");
}

TEST_F(TaskCoordinatorTest, AContextReadIsTheTrustedTaskAppContextUntilTheNextOne) {
  EXPECT_FALSE(coordinator_->AppContext().has_value());
  GetTaskContextOutput read = coordinator_->GetContext(ctx_, {team_, task_, ""});
  ASSERT_EQ(read.status, "ok");
  std::optional<TrustedTaskAppContext> context = coordinator_->AppContext();
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->team_id.String(), team_);
  EXPECT_EQ(context->task_public_id, task_);
  EXPECT_EQ(context->app_id, read.page->task.app_id);
  EXPECT_EQ(context->version_id, read.page->task.app_version_id);
  EXPECT_EQ(context->origin_public_id, read.page->update_origin_public_id);
  EXPECT_EQ(context->installation.user_id.String(), owner_.user_id);

  fake_.InjectFault("GET", TaskPath("/context"), fakeservice::Fault::Status(404, "not_found"));
  GetTaskContextOutput missing = coordinator_->GetContext(ctx_, {team_, task_, ""});
  EXPECT_EQ(missing.status, "not_found");
  EXPECT_EQ(missing.next_action, "select_task");
  EXPECT_EQ(coordinator_->AppContext()->task_public_id, task_);
}

}  // namespace
}  // namespace mcpserver
