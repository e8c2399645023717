// Task outputs through the real client against the fake: attach, submit and decide with the
// generations and states each step produces, the service's conflicts, and the fault table.
#include <gtest/gtest.h>

#include "support/status.h"
#include "task_fixture.h"

namespace apiclient {
namespace {

using fakeservice::Fault;
using testing::Outcome;
using testing::TaskAPITest;

const std::string kSlug = "a_CCCCCCCCCCCCCCCC";
const uuid::UUID kWorkspace = uuid::Parse("1c000000-0000-4000-8000-000000000001").value();
const uuid::UUID kLease = uuid::Parse("1d000000-0000-4000-8000-000000000002").value();

class TaskOutputs : public TaskAPITest {
 protected:
  task::TaskOutputAttachInput Attach(const std::string& task) { return {team_, task, kSlug, Key()}; }
  // The epoch is fixed at 3, which AttachSubmitRejectResubmitAccept finds again in the request
  // body; the client refuses 0. The generation is the one the caller believes to be current, so 0
  // fits an output nothing was submitted to yet.
  task::TaskOutputSubmitInput Submit(const std::string& task, std::int64_t generation) {
    return {team_, task, kSlug, generation, kWorkspace, kLease, 3, Key()};
  }
  task::TaskOutputDecisionInput Decide(const std::string& task, std::int64_t generation, task::AcceptanceDecision d,
                                       std::string reason) {
    return {team_, task, kSlug, generation, d, std::move(reason), Key()};
  }
  std::string OutputPath(const std::string& task) const { return TaskPath(task) + "/outputs/" + kSlug; }
};

// The generation counts submissions: 0 before the first, 1 after it, still 1 after the rejection,
// 2 after the second. A submission names the count it expects to find, a decision the submission
// it judges, and either one is answered 409 here when it names an older number.
TEST_F(TaskOutputs, AttachSubmitRejectResubmitAccept) {
  using task::OutputPhase;
  using task::Status;
  std::string id = NewTask().public_id;
  // The submit input carries no revision. The service takes it from the artifact, so the 4 given
  // here is the submitted_revision expected below.
  fake_.AddArtifactSnapshot(kSlug, 4, {});

  auto attached = client().AttachTaskOutput(ctx_, Attach(id));
  ASSERT_OK(attached);
  EXPECT_TRUE(attached->created);
  EXPECT_EQ(attached->task.status, Status::kInProgress);
  auto again = client().AttachTaskOutput(ctx_, Attach(id));
  ASSERT_OK(again);
  EXPECT_FALSE(again->created);

  auto submitted = client().SubmitTaskOutput(ctx_, Submit(id, 0));
  ASSERT_OK(submitted);
  // The whole text is compared, so member order and spacing count too. The last request has to be
  // read here, before another call adds its own to the log.
  EXPECT_EQ(fake_.Requests().back().body, R"({"expected_submission_generation":0,"workspace_id":")" +
                                              kWorkspace.String() + R"(","lease_id":")" + kLease.String() +
                                              R"(","lease_epoch":3})");
  EXPECT_EQ(submitted->output.submission_generation, 1);
  EXPECT_EQ(submitted->output.submitted_revision, 4);
  EXPECT_EQ(submitted->output.phase, OutputPhase::kAwaitingDecision);
  EXPECT_EQ(submitted->task.status, Status::kPendingAcceptance);

  auto rejected = client().DecideTaskOutput(ctx_, Decide(id, 1, task::AcceptanceDecision::kRejected, "Missing figures"));
  ASSERT_OK(rejected);
  EXPECT_EQ(rejected->output.phase, OutputPhase::kWorking);
  EXPECT_EQ(rejected->task.status, Status::kInProgress);

  // Rejecting did not take the count back to 0, so the number that was right for the first
  // submission is now out of date; the next one expects 1 and makes generation 2.
  EXPECT_EQ(Outcome(client().SubmitTaskOutput(ctx_, Submit(id, 0))), "409 generation_conflict");
  ASSERT_EQ(Outcome(client().SubmitTaskOutput(ctx_, Submit(id, 1))), "ok");
  // Generation 1 was already decided and 2 is the one waiting, so an acceptance aimed at 1 must
  // not land on 2.
  EXPECT_EQ(Outcome(client().DecideTaskOutput(ctx_, Decide(id, 1, task::AcceptanceDecision::kAccepted, ""))),
            "409 decision_conflict");
  auto accepted = client().DecideTaskOutput(ctx_, Decide(id, 2, task::AcceptanceDecision::kAccepted, ""));
  ASSERT_OK(accepted);
  EXPECT_EQ(accepted->output.phase, OutputPhase::kAccepted);
  EXPECT_TRUE(accepted->task.completion_ready);
  // Accepting the output makes the task ready but does not complete it; that takes a status change
  // of its own, starting from kPendingAcceptance, where the second submission left the task.
  auto done = client().ChangeTaskStatus(ctx_, {team_, id, Status::kPendingAcceptance, Status::kCompleted, Key()});
  EXPECT_EQ(Outcome(done), "ok");
}

TEST_F(TaskOutputs, OutputsOfACompletedOrArchivedTaskAreRefused) {
  task::TaskResource done = NewTask(true);
  ASSERT_EQ(Outcome(client().ChangeTaskStatus(ctx_, {team_, done.public_id, task::Status::kInProgress,
                                                    task::Status::kCompleted, Key()})),
            "ok");
  EXPECT_EQ(Outcome(client().AttachTaskOutput(ctx_, Attach(done.public_id))), "409 status_conflict");
  std::string archived = NewTask().public_id;
  fake_.ArchiveTask(archived);
  EXPECT_EQ(Outcome(client().AttachTaskOutput(ctx_, Attach(archived))), "409 task_archived");
  EXPECT_EQ(Outcome(client().SubmitTaskOutput(ctx_, Submit(archived, 0))), "404 not_found");
}

TEST_F(TaskOutputs, BadInputIsRefusedBeforeSending) {
  // No such task is created in the fake; a well-formed id is enough, as the calls should end at
  // the client's own checks.
  std::string id = "t_AAAAAAAAAAAAAAAA";
  auto no_epoch = Submit(id, 0);
  no_epoch.lease_epoch = 0;
  auto no_workspace = Submit(id, 0);
  no_workspace.workspace_id = uuid::UUID();
  auto bad_slug = Attach(id);
  bad_slug.artifact_slug = "t_CCCCCCCCCCCCCCCC";
  struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string outcome;
  } cases[] = {
      {"slug prefix", [&] { return Outcome(client().AttachTaskOutput(ctx_, bad_slug)); }, "invalid Task output attach input"},
      {"lease epoch", [&] { return Outcome(client().SubmitTaskOutput(ctx_, no_epoch)); }, "invalid Task output submit input"},
      {"workspace", [&] { return Outcome(client().SubmitTaskOutput(ctx_, no_workspace)); }, "invalid Task output submit input"},
      {"generation 0",
       [&] { return Outcome(client().DecideTaskOutput(ctx_, Decide(id, 0, task::AcceptanceDecision::kAccepted, ""))); },
       "invalid Task output decision input"},
      {"blank rejection",
       [&] { return Outcome(client().DecideTaskOutput(ctx_, Decide(id, 1, task::AcceptanceDecision::kRejected, " \t"))); },
       "invalid Task output decision input"},
      {"reason too long",
       [&] {
         // An acceptance may have an empty reason, so the length of 4097 bytes is all that can be
         // wrong here.
         return Outcome(
             client().DecideTaskOutput(ctx_, Decide(id, 1, task::AcceptanceDecision::kAccepted, std::string(4097, 'r'))));
       },
       "invalid Task output decision input"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.outcome) << c.name;
  // The messages alone would not show where a call stopped; the empty log shows that none of the
  // six reached the service.
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(TaskOutputs, FaultTable) {
  // Each call works on a task of its own, brought to the state the step needs.
  auto attach = [&] {
    std::string id = NewTask().public_id;
    // The id is captured by value because the call runs after this lambda has returned and its
    // local is gone. What is captured by reference belongs to the fixture, which outlives the
    // table.
    return testing::FaultTarget{"POST", TaskPath(id) + "/outputs",
                                [&, id] { return Outcome(client().AttachTaskOutput(ctx_, Attach(id))); }};
  };
  auto submit = [&] {
    std::string id = NewTask().public_id;
    // EXPECT_TRUE rather than ASSERT_TRUE: the fatal form returns without a value, which does not
    // compile in a lambda that returns a FaultTarget.
    EXPECT_TRUE(client().AttachTaskOutput(ctx_, Attach(id)).ok());
    return testing::FaultTarget{"POST", OutputPath(id) + "/submissions",
                                [&, id] { return Outcome(client().SubmitTaskOutput(ctx_, Submit(id, 0))); }};
  };
  auto decide = [&] {
    std::string id = NewTask().public_id;
    EXPECT_TRUE(client().AttachTaskOutput(ctx_, Attach(id)).ok());
    EXPECT_TRUE(client().SubmitTaskOutput(ctx_, Submit(id, 0)).ok());
    return testing::FaultTarget{"POST", OutputPath(id) + "/decisions", [&, id] {
                                  return Outcome(client().DecideTaskOutput(
                                      ctx_, Decide(id, 1, task::AcceptanceDecision::kAccepted, "Fine")));
                                }};
  };
  // Each body parses as JSON but has members of the wrong type, such as a number for the task, so
  // that the check of the response's shape is what has to catch it.
  std::vector<testing::FaultOperation> ops = {
      {"AttachTaskOutput", attach, "invalid Task output attach response", R"({"output":null,"task":null})", 201, {}},
      {"SubmitTaskOutput", submit, "invalid Task output submit response", R"({"output":{},"task":7})", 201, {}},
      {"DecideTaskOutput", decide, "invalid Task output decision response", R"({"output":"x","task":{}})", 201, {}},
  };
  testing::RunFaultTable(fake_, ops);

  // A submission or decision answered 200 is not a success, whatever its body.
  using Prepare = std::function<testing::FaultTarget()>;
  for (const Prepare& prepare : {Prepare(submit), Prepare(decide)}) {
    // The target comes first, because its path holds the id of the task it has just made, and the
    // fault is set on that path.
    testing::FaultTarget target = prepare();
    fake_.InjectFault(target.method, target.path, Fault::Raw(200, R"({"output":{},"task":{}})"));
    EXPECT_EQ(target.call(), "200 unknown_error") << target.path;
  }
}

}  // namespace
}  // namespace apiclient
