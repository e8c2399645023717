// The task coordinator against the fake service: what a prepared mutation's slot does across
// commits (a cached result only for the installation that made it, a sent change replayed without
// a second read, a definite refusal that drops the slot, a newer prepare that replaces an older
// one, a change whose answer was lost never called undone, a creation's record of its sending and
// how long it lasts), and what a context read leaves as the trusted task app context.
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
#include "fakeservice/service_impl.h"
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
// A record is taken up only for that key, and only when it reads whole; for another person signed
// in since, the creation may have been made and is looked for in the inbox.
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
       "outcome_unknown"},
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

// Only the creation prepared last commits, in every process, also after an earlier one was sent
// and met a failure that may pass: the earlier one is never sent again, by this process or the
// next, and its commit answers that the task may exist, to be looked for in the inbox before it
// is prepared again. Its record stays, marked ended, until it lapses. A record an earlier process
// left counts as earlier than any creation this process prepared, even one emptied since.
TEST_F(TaskCoordinatorTest, OnlyTheNewestCreationCommitsAfterAnEarlierOneWasSent) {
  struct Case {
    std::string name;
    bool earlier_process;  // A was sent by a process that ended before B was prepared
    std::string newer;     // the title prepared after the sent one; empty: a prepare that fails
    std::optional<fakeservice::Fault> newer_refused;  // B's request meets this
  };
  const std::vector<Case> cases{
      {"a newer creation prepared", false, "Task B", std::nullopt},
      {"a newer prepare that fails", false, "", std::nullopt},
      {"an earlier process's, while a newer creation is prepared", true, "Task B", std::nullopt},
      {"an earlier process's, then a newer creation refused", true, "Task B",
       fakeservice::Fault::Status(409, "conflict")},
      {"an earlier process's, then a newer prepare that fails", true, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator_ = TaskCoordinator::New(config_);
    PrepareCreateTaskOutput a = PrepareCreation(*coordinator_, "Task A, " + c.name);
    ASSERT_EQ(a.status, "prepared");
    CommitUnanswered(*coordinator_, a);
    if (c.earlier_process) coordinator_ = TaskCoordinator::New(config_);
    PrepareCreateTaskInput newer;
    newer.team_id = team_;
    newer.app_id = "00000000-0000-4000-8000-00000000000a";
    newer.title = c.newer;
    if (c.newer.empty()) newer.participants = {owner_.user_id, owner_.user_id};  // repeated
    PrepareCreateTaskOutput b = coordinator_->PrepareCreateTask(ctx_, newer);
    ASSERT_EQ(b.status, c.newer.empty() ? "invalid_request" : "prepared");
    EXPECT_TRUE(support::Exists(RecordOf(a)));

    fake_.ClearRequests();
    if (c.newer_refused) {
      fake_.InjectFault("POST", "/api/teams/" + team_ + "/tasks", *c.newer_refused);
      EXPECT_EQ(coordinator_->CommitCreateTask(ctx_, CommitOf(b)).next_action, "prepare_create_task");
    }
    CommitCreateTaskOutput older = coordinator_->CommitCreateTask(ctx_, CommitOf(a));
    EXPECT_EQ(older.status + " " + older.next_action, "outcome_unknown list_task_inbox");
    if (!c.newer.empty() && !c.newer_refused) {
      CommitCreateTaskOutput created = coordinator_->CommitCreateTask(ctx_, CommitOf(b));
      EXPECT_EQ(created.status, "created");
    }
    CommitCreateTaskOutput next_process = TaskCoordinator::New(config_)->CommitCreateTask(ctx_, CommitOf(a));
    EXPECT_EQ(next_process.status + " " + next_process.next_action, "outcome_unknown list_task_inbox");
    std::vector<std::string> sent;
    if (!c.newer.empty()) sent.push_back(c.newer);
    EXPECT_EQ(CreationsSent(), sent);
  }
}

// A record of a creation sent stands in for it as long as a confirmed task operation may be
// carried on (a day from its sending): a process started within that commits the creation under
// its key; one started later never sends it again, and answers that the task may exist, for as
// long again. A record no commit comes back for goes when a process starts after that.
TEST_F(TaskCoordinatorTest, ACreationRecordLapsesADayAfterItWasSent) {
  struct Case {
    std::string name;
    std::chrono::seconds later;
    std::string words;
  };
  const std::vector<Case> cases{
      {"within the day", std::chrono::hours(24) - std::chrono::seconds(1), "created get_task_context"},
      {"a day later", std::chrono::hours(24), "outcome_unknown list_task_inbox"},
      {"two days later", std::chrono::hours(48), "prepare_required prepare_create_task"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::SteppingClock clock;
    std::shared_ptr<TaskCoordinator> first = Started(clock);
    PrepareCreateTaskOutput prepared = PrepareCreation(*first, "Sent, then " + c.name);
    CommitUnanswered(*first, prepared);
    clock.Advance(c.later);
    fake_.ClearRequests();
    CommitCreateTaskOutput again = Started(clock)->CommitCreateTask(ctx_, CommitOf(prepared));
    EXPECT_EQ(again.status + " " + again.next_action, c.words);
    EXPECT_EQ(CreationsSent().size(), again.status == "created" ? 1u : 0u);
    EXPECT_EQ(support::Exists(RecordOf(prepared)), again.status == "outcome_unknown");
  }

  support::SteppingClock clock;
  std::shared_ptr<TaskCoordinator> sending = Started(clock);
  PrepareCreateTaskOutput sent = PrepareCreation(*sending, "Never committed again");
  CommitUnanswered(*sending, sent);
  clock.Advance(std::chrono::hours(48) - std::chrono::seconds(1));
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

// A change whose answer was lost, committed again: a rate limit of the request sent again keeps it
// open under its key, and the next commit settles it; any other refusal of it, another person
// signed in, a newer prepare, or five more commits that cannot learn the outcome let it go, saying
// that the change may have been made and where to look. It is never sent again, nor called
// undone, and the service holds it once. The comment, which keeps no prepared slot, answers the
// same for its key (and a call made again with it after that is the agent's own).
TEST_F(TaskCoordinatorTest, AChangeWhoseAnswerWasLostIsNeverCalledUndone) {
  using fakeservice::Fault;
  struct Kind {
    std::string name;
    std::function<std::string()> route;
    std::string done;   // the status of the change made
    std::string retry;  // the next action that sends the same request again
    std::string look;   // where to look for a change let go
    std::function<std::string()> prepare;  // answers the confirmation hash ("" for the comment)
    std::function<std::pair<std::string, std::string>(const std::string& hash)> commit;
    std::function<std::size_t()> made;  // how many times the service holds the change
  };
  const std::string slug = "a_BBBBBBBBBBBBBBBB";
  std::string title;  // of the task a case creates, and the key of its comment
  auto task = [&] { return fake_.Save()->state.task_api.tasks.at(task_); };
  const std::vector<Kind> kinds{
      {"create", [&] { return "/api/teams/" + team_ + "/tasks"; }, "created", "retry_commit_create_task",
       "list_task_inbox", [&] { return PrepareCreation(*coordinator_, title).confirmation_hash; },
       [&](const std::string& hash) {
         CommitCreateTaskOutput out = coordinator_->CommitCreateTask(ctx_, {hash, "ck_" + hash, "", false});
         return std::pair(out.status, out.next_action);
       },
       [&] {
         std::size_t made = 0;
         const auto saved = fake_.Save();
         for (const auto& [id, t] : saved->state.task_api.tasks) made += t.resource.value("title", "") == title;
         return made;
       }},
      {"status", [&] { return TaskPath("/transitions"); }, "updated", "retry_commit_task_status", "get_task_context",
       [&] { return PrepareStart().confirmation_hash; },
       [&](const std::string& hash) {
         CommitTaskStatusOutput out = coordinator_->CommitTaskStatus(ctx_, {hash, "ck_" + hash, "", false});
         return std::pair(out.status, out.next_action);
       },
       [&] { return std::size_t{task().resource.value("status", "") == "in_progress"}; }},
      {"decision", [&] { return TaskPath("/outputs/" + slug + "/decisions"); }, "decided", "retry_commit_task_decision",
       "get_task_context",
       [&] {
         return coordinator_->PrepareDecideTaskOutput(ctx_, {team_, task_, slug, 1, "accepted", ""}).confirmation_hash;
       },
       [&](const std::string& hash) {
         CommitDecideTaskOutputOutput out = coordinator_->CommitDecideTaskOutput(ctx_, {hash, "ck_" + hash, "", false});
         return std::pair(out.status, out.next_action);
       },
       [&] { return std::size_t{task().outputs.at(0).decision.is_object()}; }},
      {"comment", [&] { return TaskPath("/comments"); }, "comment_added", "retry_add_task_comment", "get_task_context",
       [] { return std::string(); },
       [&](const std::string&) {
         AddTaskCommentOutput out = coordinator_->AddComment(ctx_, {team_, task_, "Done.", {}, "ck_" + title, ""});
         return std::pair(out.status, out.next_action);
       },
       [&] { return task().comments.size(); }},
  };
  Fault unanswered = Fault::Status(503, "unavailable");
  unanswered.times = 5;
  struct Case {
    std::string name;
    std::vector<Fault> resent;                   // what the requests sent again meet
    std::function<void(const Kind&)> meanwhile;  // between the lost answer and the next commit
    std::vector<std::string> answers;            // after the lost one: "retry", "done" or "look"
  };
  const std::vector<Case> cases{
      {"rate limited", {Fault::Status(429, "rate_limited")}, nullptr, {"retry", "done"}},
      {"401", {Fault::Status(401, "unauthorized")}, nullptr, {"look", "look"}},
      {"403", {Fault::Status(403, "forbidden")}, nullptr, {"look", "look"}},
      {"404", {Fault::Status(404, "not_found")}, nullptr, {"look", "look"}},
      {"unanswered five times more", {unanswered}, nullptr, {"retry", "retry", "retry", "retry", "look", "look"}},
      {"another person signed in", {}, [&](const Kind&) { SignIn(fake_.AddInstallation()); }, {"look", "look"}},
      {"a newer prepare", {}, [&](const Kind& k) { k.prepare(); }, {"look", "look"}},
  };
  for (const Kind& k : kinds) {
    for (const Case& c : cases) {
      // A comment has nothing prepared and no one it is bound to.
      if (k.name == "comment" && c.meanwhile) continue;
      SCOPED_TRACE(k.name + ", " + c.name);
      title = "made_once_" + std::to_string(&c - cases.data());
      SignIn(owner_);
      coordinator_ = TaskCoordinator::New(config_);
      task_ = fake_.AddTask(team_, "Report", owner_.user_id);
      if (k.name == "decision") {
        fake_.SubmitOutput(task_, slug);
        fake_.PreviewOutput(task_, slug);
      }
      const std::string hash = k.prepare();
      fake_.ClearRequests();
      fake_.InjectFault("POST", k.route(), Fault::Of(Fault::Kind::kApplyThenDrop));
      for (const Fault& f : c.resent) fake_.InjectFault("POST", k.route(), f);
      EXPECT_EQ(k.commit(hash), std::pair(std::string("server_unavailable"), k.retry));
      if (c.meanwhile) c.meanwhile(k);
      std::size_t sent = 1;
      bool let_go = false;
      for (const std::string& expected : c.answers) {
        if (let_go && k.name == "comment") break;
        if (!let_go && !c.meanwhile) ++sent;
        const auto [status, next] = k.commit(hash);
        if (expected == "retry") {
          EXPECT_EQ(next, k.retry) << status;
        } else if (expected == "done") {
          EXPECT_EQ(status, k.done) << next;
        } else {
          EXPECT_EQ(status + " " + next, "outcome_unknown " + k.look);
          let_go = true;
        }
      }
      std::size_t requests = 0;
      for (const fakeservice::LoggedRequest& r : fake_.Requests()) {
        requests += r.method == "POST" && r.path == k.route();
      }
      EXPECT_EQ(requests, sent);
      EXPECT_EQ(k.made(), 1u);
      fake_.ClearFaults();
    }
  }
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
