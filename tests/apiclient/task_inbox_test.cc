// The task inbox, task creation, status changes and comments through the real client against the
// fake: the flows, what goes on the wire, idempotent replay, and the fault table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/status.h"
#include "task_fixture.h"

namespace apiclient {
namespace {

using fakeservice::Fault;
using testing::Outcome;
using testing::TaskAPITest;

using TaskInbox = TaskAPITest;

// kUserA sorts before kUserB by its first byte, 0a against 0b; the expected participant order in
// the create test relies on that.
const uuid::UUID kUserA = uuid::Parse("0a000000-0000-4000-8000-000000000001").value();
const uuid::UUID kUserB = uuid::Parse("0b000000-0000-4000-8000-000000000002").value();

TEST_F(TaskInbox, CreateSendsTheCanonicalRequestAndGetsTheTaskAsAsked) {
  task::TaskCreateInput in = CreateInput();
  in.summary = "Quarterly";
  // The same instant is seen in two forms below. The request keeps the +08:00 offset and all nine
  // fraction digits, while the task that comes back has it in UTC, 18:30 less eight hours being
  // 10:30, with the fraction cut to .123456.
  in.due_at = task::Time::Parse("2026-05-01T18:30:00.123456789+08:00").value();
  in.due_timezone = "Asia/Shanghai";
  in.owner_id = uuid::Parse(installation_.user_id).value();
  // Out of order and with a repeat: the request must carry A then B, each once.
  in.participant_ids = {kUserB, kUserA, kUserB};
  auto created = client().CreateTask(ctx_, in);
  ASSERT_OK(created);
  EXPECT_EQ(created->due_at->Format(), "2026-05-01T10:30:00.123456Z");
  EXPECT_EQ(created->owner->user_id.String(), installation_.user_id);
  EXPECT_EQ(created->status, task::Status::kNotStarted);

  // This takes the newest recorded request, so it has to stay ahead of any further client call.
  auto sent = fake_.Requests().back();
  EXPECT_EQ(sent.path, "/api/teams/" + team_text_ + "/tasks");
  EXPECT_EQ(sent.Header("Idempotency-Key"), in.idempotency_key);
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_EQ(sent.Header("Accept"), "application/json");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer " + installation_.credential);
  // The comparison is on raw text, so member order and spacing count as well as values. The team
  // is absent from the body because it travels in the path.
  EXPECT_EQ(sent.body, R"({"app_id":"5a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","title":"Write the report",)"
                       R"("summary":"Quarterly","goal":"A clear report","due_at":"2026-05-01T18:30:00.123456789+08:00",)"
                       R"("due_timezone":"Asia/Shanghai","owner_id":")" +
                           installation_.user_id + R"(","participant_ids":[")" + kUserA.String() + R"(",")" +
                           kUserB.String() + R"("]})");
}

TEST_F(TaskInbox, InboxListsOpenTasksPageByPage) {
  // One task not started, one in progress, and one that the next line completes. That last one
  // must drop out of the inbox, which leaves a total of 2.
  task::TaskResource first = NewTask(), second = NewTask(true), done = NewTask(true);
  ASSERT_TRUE(client().ChangeTaskStatus(ctx_, {team_, done.public_id, task::Status::kInProgress, task::Status::kCompleted, Key()}).ok());
  std::string other_team = fake_.AddTeam("Elsewhere", {installation_.user_id});

  // A limit of one forces the two open tasks onto separate pages. The loop allows a third round,
  // so a cursor that failed to run out would end in a failed check and not in an endless loop.
  task::TaskInboxListQuery query{team_, 1, ""};
  std::vector<std::string> seen;
  for (int page = 0; page < 3; ++page) {
    auto listed = client().ListTaskInbox(ctx_, query);
    ASSERT_OK(listed);
    // The total covers the whole listing, not the page, so it is 2 on a page holding one item.
    EXPECT_EQ(listed->total, 2);
    for (const auto& item : listed->items) {
      EXPECT_EQ(item.team_name, "Design");
      seen.push_back(item.task.public_id);
    }
    if (!listed->next_cursor) break;
    query.cursor = *listed->next_cursor;
  }
  // Both lists are sorted because the test fixes which tasks are listed, not their order.
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> open = {first.public_id, second.public_id};
  std::sort(open.begin(), open.end());
  EXPECT_EQ(seen, open);
  // The last request used the cursor from the first page, so the walk ended on the second.
  EXPECT_EQ(fake_.Requests().back().query, "cursor=ib_1&limit=1&team_id=" + team_text_);

  // A default query sends no parameters at all: no team, no cursor, and a limit of 0 is left out.
  auto everything = client().ListTaskInbox(ctx_, {});
  ASSERT_OK(everything);
  EXPECT_EQ(everything->items.size(), 2u);
  EXPECT_EQ(fake_.Requests().back().query, "");
  EXPECT_EQ(Outcome(client().ListTaskInbox(ctx_, {uuid::Parse(other_team).value(), 0, ""})), "ok");
  EXPECT_EQ(Outcome(client().ListTaskInbox(ctx_, {team_, 0, "elsewhere"})), "400 invalid_cursor");
}

// One task goes through the rows in order, and each row relies on the state the previous one left.
// The first is refused by the service because its `from` does not match the stored status. The
// last is refused as bad input although the task is in progress by then, since the client does not
// take that target status.
TEST_F(TaskInbox, StatusMovesFollowTheService) {
  task::TaskResource t = NewTask();
  using S = task::Status;
  struct Move {
    S from, to;
    std::string outcome;
  } moves[] = {
      {S::kInProgress, S::kCompleted, "409 status_conflict"},  // still not started
      {S::kNotStarted, S::kInProgress, "ok"},
      {S::kInProgress, S::kCompleted, "ok"},
      {S::kCompleted, S::kInProgress, "ok"},
      {S::kInProgress, S::kPendingAcceptance, "invalid Task status input"},
  };
  for (const auto& m : moves) {
    // Each move takes a new key; a reused one with a different body would be answered with an
    // idempotency mismatch instead of the outcome in the table.
    auto moved = client().ChangeTaskStatus(ctx_, {team_, t.public_id, m.from, m.to, Key()});
    EXPECT_EQ(Outcome(moved), m.outcome) << task::WireText(m.from) << " -> " << task::WireText(m.to);
    if (moved.ok()) {
      EXPECT_EQ(moved->status, m.to);
    }
  }
  // The id is well formed but unknown, so it passes the input check and the 404 comes from the
  // service.
  EXPECT_EQ(Outcome(client().ChangeTaskStatus(ctx_, {team_, "t_BBBBBBBBBBBBBBBB", S::kNotStarted, S::kInProgress, Key()})),
            "404 not_found");
}

TEST_F(TaskInbox, CommentsAndReplies) {
  task::TaskResource t = NewTask(true);
  std::string person = fake_.AddHumanComment(t.public_id, installation_.user_id, "Please add the figures");
  task::TaskCommentInput in{team_, t.public_id, "Added them", {}, person, Key()};
  // The repeated mention goes on the wire as given, three entries in this order, and the answer
  // holds two. Participants at task creation differ: their repeats are gone before the request is
  // sent.
  in.mentions = {{kUserB, task::AgentType::kCodex}, {kUserA, std::nullopt}, {kUserB, task::AgentType::kCodex}};
  auto reply = client().CreateTaskComment(ctx_, in);
  ASSERT_OK(reply);
  // A reply caused by a person's comment is one hop away; the comment without a cause further down
  // has hop count 0.
  EXPECT_EQ(reply->hop_count, 1);
  EXPECT_EQ(reply->mentions.size(), 2u);
  EXPECT_EQ(reply->author.kind, task::CommentAuthorKind::kAgent);
  EXPECT_EQ(fake_.Requests().back().body,
            R"({"body":"Added them","mentions":[{"user_id":")" + kUserB.String() + R"(","agent_type":"codex"},)"
            R"({"user_id":")" + kUserA.String() + R"(","agent_type":null},{"user_id":")" + kUserB.String() +
                R"(","agent_type":"codex"}],"causation_comment_public_id":")" + person + R"("})");

  // Asked again under another key, the service answers 200 with the reply it already has.
  in.body = "Added them again";
  // The body has changed, so keeping the old key would bring an idempotency mismatch rather than
  // the existing reply.
  in.idempotency_key = Key();
  auto again = client().CreateTaskComment(ctx_, in);
  ASSERT_OK(again);
  EXPECT_EQ(again->public_id, reply->public_id);

  // An empty cause is sent as null and an empty mention list as `[]`; neither member is dropped.
  auto fresh = client().CreateTaskComment(ctx_, {team_, t.public_id, "Done", {}, "", Key()});
  ASSERT_OK(fresh);
  EXPECT_EQ(fresh->hop_count, 0);
  EXPECT_EQ(fake_.Requests().back().body, R"({"body":"Done","mentions":[],"causation_comment_public_id":null})");
}

TEST_F(TaskInbox, MutationsReplayByIdempotencyKeyPerEndpoint) {
  task::TaskCreateInput in = CreateInput();
  auto first = client().CreateTask(ctx_, in);
  // The input is reused whole, key included, so the service must answer with the task it already
  // made, equal in every compared field.
  auto replayed = client().CreateTask(ctx_, in);
  ASSERT_OK(first);
  ASSERT_OK(replayed);
  EXPECT_EQ(*first, *replayed);
  // Only the title changes while the key stays, which makes it a conflict and not a replay.
  in.title = "Another title";
  EXPECT_EQ(Outcome(client().CreateTask(ctx_, in)), "409 idempotency_mismatch");
  // The same key on another endpoint is a request of its own.
  auto moved = client().ChangeTaskStatus(ctx_, {team_, first->public_id, task::Status::kNotStarted,
                                                task::Status::kInProgress, in.idempotency_key});
  EXPECT_EQ(Outcome(moved), "ok");
  auto inbox = client().ListTaskInbox(ctx_, {team_, 0, ""});
  ASSERT_TRUE(inbox.ok());
  // Three create calls left a single task behind: neither the replay nor the refused one added
  // another.
  EXPECT_EQ(inbox->total, 1);
}

TEST_F(TaskInbox, NothingIsSentForBadInputOrWithoutCredential) {
  // The tasks here come from CreateInput or from literal ids, not from NewTask, whose own requests
  // would spoil the empty log checked at the end.
  task::TaskCreateInput bad_zone = CreateInput();
  bad_zone.due_at = task::Time::Parse("2026-05-01T10:00:00Z").value();
  // An older alias of Asia/Kolkata in the time zone database; the client refuses it before
  // sending.
  bad_zone.due_timezone = "Asia/Calcutta";
  struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string outcome;
  } cases[] = {
      {"inbox limit", [&] { return Outcome(client().ListTaskInbox(ctx_, {std::nullopt, 51, ""})); }, "invalid Task inbox input"},
      {"zone alias", [&] { return Outcome(client().CreateTask(ctx_, bad_zone)); }, "invalid Task create input"},
      {"move", [&] {
         return Outcome(client().ChangeTaskStatus(
             ctx_, {team_, "t_AAAAAAAAAAAAAAAA", task::Status::kNotStarted, task::Status::kCompleted, Key()}));
       }, "invalid Task status input"},
      {"comment cause", [&] {
         // The cause given is a task id, with the prefix `t_`, where comment ids start with `tc_`.
         return Outcome(client().CreateTaskComment(ctx_, {team_, "t_AAAAAAAAAAAAAAAA", "x", {}, "t_AAAAAAAAAAAAAAAA", Key()}));
       }, "invalid Task comment input"},
      {"no credential", [&] { return Outcome(anonymous().ListTaskInbox(ctx_, {})); },
       "authenticated Task API client is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.outcome) << c.name;
  EXPECT_TRUE(fake_.Requests().empty());
}

// The fakeservice program is steered with the same commands over its control routes.
TEST_F(TaskInbox, ControlCommandsSteerTheTaskAPI) {
  nlohmann::json team = fake_.Control("add_team", {{"name", "Ops"}, {"members", {installation_.user_id}}});
  task::TaskCreateInput in = CreateInput();
  // The new team replaces the fixture's, so the task made below is the only one in it and the
  // inbox must be empty once that task is archived.
  in.team_id = uuid::Parse(team.value("team_id", "")).value();
  auto created = client().CreateTask(ctx_, in);
  ASSERT_OK(created);
  nlohmann::json comment = fake_.Control(
      "add_human_comment", {{"task_public_id", created->public_id}, {"user_id", installation_.user_id}, {"body", "Hi"}});
  EXPECT_TRUE(comment.value("comment_public_id", "").starts_with("tc_"));
  EXPECT_EQ(fake_.Control("archive_task", {{"task_public_id", created->public_id}}), nlohmann::json::object());
  auto inbox = client().ListTaskInbox(ctx_, {in.team_id, 0, ""});
  ASSERT_OK(inbox);
  EXPECT_TRUE(inbox->items.empty());
}

// Four operations go through nine faults each, 36 calls in all. The number in each entry is the
// operation's success status, used for the wrong-type body so that it is read as an answer and not
// as an API error: 201 for the two that create something, 200 for the others.
TEST_F(TaskInbox, FaultTable) {
  std::string inbox_path = "/api/task-inbox";
  std::vector<testing::FaultOperation> ops = {
      {"ListTaskInbox",
       [&] { return testing::FaultTarget{"GET", inbox_path, [&] { return Outcome(client().ListTaskInbox(ctx_, {})); }}; },
       "invalid Task inbox response", R"({"items":{},"next_cursor":null,"total":0,"truncated":false})", 200, {}},
      {"CreateTask",
       [&] {
         // CreateInput runs inside the call, so each run has its own idempotency key.
         return testing::FaultTarget{"POST", "/api/teams/" + team_text_ + "/tasks",
                                     [&] { return Outcome(client().CreateTask(ctx_, CreateInput())); }};
       },
       "invalid Task response", R"({"task":"t_AAAAAAAAAAAAAAAA"})", 201, {}},
      {"ChangeTaskStatus",
       [&] {
         // Made while the row is prepared, before its fault is armed, so each row starts from a
         // task that is still not started.
         std::string id = NewTask().public_id;
         // The id is captured by value because the call runs after this outer lambda has returned
         // and its local is gone.
         return testing::FaultTarget{"POST", TaskPath(id) + "/transitions", [&, id] {
                                       return Outcome(client().ChangeTaskStatus(
                                           ctx_, {team_, id, task::Status::kNotStarted, task::Status::kInProgress, Key()}));
                                     }};
       },
       "invalid Task response", R"({"task":[]})", 200, {}},
      {"CreateTaskComment",
       [&] {
         std::string id = NewTask().public_id;
         return testing::FaultTarget{"POST", TaskPath(id) + "/comments", [&, id] {
                                       return Outcome(client().CreateTaskComment(ctx_, {team_, id, "Hello", {}, "", Key()}));
                                     }};
       },
       "invalid Task comment response", R"({"comment":{"public_id":5}})", 201, {}},
  };
  testing::RunFaultTable(fake_, ops);
}

}  // namespace
}  // namespace apiclient
