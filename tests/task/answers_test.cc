// The answer checks of the inbox, task, comment and output operations: each fault gives the
// operation's own response error.
#include "task/answers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "task/resource.h"
#include "task_fixtures.h"

namespace task {
namespace {

using namespace task::testing;

const uuid::UUID kOwnerID = U("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
const uuid::UUID kAppID = U("aaaaaaaa-0000-4000-8000-000000000001");

jsonio::Value InboxItem(std::vector<std::pair<std::string, std::string>> edits = {}) {
  jsonio::Value item = With(ValidTask(), "team_name", R"("Design")");
  item = With(item, "pending_count", "2");
  item = With(item, "has_pending", "true");
  return Edit(item, edits);
}

std::string Page(const std::vector<jsonio::Value>& items, std::string next_cursor, std::string total,
                 std::string truncated) {
  jsonio::Value list = jsonio::Value::EmptyArray();
  for (const auto& i : items) list.Append(i);
  jsonio::Value page = jsonio::Value::EmptyObject();
  page.Set("items", list);
  page = With(page, "next_cursor", next_cursor);
  page = With(page, "total", total);
  return Compact(With(page, "truncated", truncated));
}

TEST(DecodeListTaskInboxResponse, FaultTable) {
  struct Case {
    std::string name;
    TaskInboxListQuery query;
    std::string body;
    std::string want;
  };
  const std::string bad = "invalid Task inbox response";
  const std::vector<jsonio::Value> fifty(50, InboxItem()), fifty_one(51, InboxItem());
  const Case cases[] = {
      {"one item", {}, Page({InboxItem()}, R"("next")", "1", "false"), "ok"},
      {"empty", {}, Page({}, "null", "0", "false"), "ok"},
      {"50 items by default", {}, Page(fifty, "null", "50", "false"), "ok"},
      {"51 items for 50", {}, Page(fifty_one, "null", "51", "false"), bad},
      {"2 items for limit 1", {std::nullopt, 1, ""}, Page({InboxItem(), InboxItem()}, "null", "2", "false"), bad},
      {"total below the count", {}, Page({InboxItem()}, "null", "0", "false"), bad},
      {"501 not truncated", {}, Page({InboxItem()}, "null", "501", "false"), bad},
      {"501 truncated", {}, Page({InboxItem()}, "null", "501", "true"), "ok"},
      {"500 truncated", {}, Page({InboxItem()}, "null", "500", "true"), bad},
      {"cursor without items", {}, Page({}, R"("next")", "0", "false"), bad},
      {"empty cursor", {}, Page({InboxItem()}, R"("")", "1", "false"), bad},
      {"completed task", {}, Page({InboxItem({{"status", R"("completed")"}, {"completion_ready", "true"}})}, "null", "1", "false"), bad},
      {"archived task", {}, Page({InboxItem({{"archived_at", R"("2026-03-02T00:00:00Z")"}})}, "null", "1", "false"), bad},
      {"another team", {U("99999999-2222-4333-8444-555555555555"), 0, ""}, Page({InboxItem()}, "null", "1", "false"), bad},
      {"the team asked", {kTeamID, 0, ""}, Page({InboxItem()}, "null", "1", "false"), "ok"},
      {"pending 0 but has_pending", {}, Page({InboxItem({{"pending_count", "0"}})}, "null", "1", "false"), bad},
      {"pending -1", {}, Page({InboxItem({{"pending_count", "-1"}, {"has_pending", "false"}})}, "null", "1", "false"), bad},
      {"empty team name", {}, Page({InboxItem({{"team_name", R"("")"}})}, "null", "1", "false"), bad},
      {"19th key", {}, Page({InboxItem({{"extra", "1"}})}, "null", "1", "false"), bad},
      {"no has_pending", {}, Page({Without(InboxItem(), "has_pending")}, "null", "1", "false"), bad},
      {"bad task in an item", {}, Page({InboxItem({{"public_id", R"("x")"}})}, "null", "1", "false"), bad},
      {"trailing data", {}, Page({}, "null", "0", "false") + "{}", bad},
      {"repeated key", {}, R"({"items":[],"next_cursor":null,"total":0,"truncated":false,"total":0})", bad},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(DecodeListTaskInboxResponse(c.query, c.body)), c.want) << c.name;

  auto page = DecodeListTaskInboxResponse({}, Page({InboxItem()}, R"("next")", "1", "false"));
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->items[0].team_name, "Design");
  EXPECT_EQ(page->items[0].pending_count, 2);
  EXPECT_EQ(*page->next_cursor, "next");
}

TaskCreateInput CreateInput() {
  TaskCreateInput in;
  in.team_id = kTeamID;
  in.app_id = kAppID;
  in.title = "Write the report";
  in.goal = "A clear report";
  in.due_at = *timestamp::Timestamp::Parse("2026-04-01T16:30:00.1234567+08:00");
  in.due_timezone = "Asia/Shanghai";
  in.owner_id = kOwnerID;
  in.idempotency_key = "ck_key";
  return in;
}

jsonio::Value CreatedTask(std::vector<std::pair<std::string, std::string>> edits = {}) {
  jsonio::Value t = Edit(ValidTask(), {{"app_id", R"("aaaaaaaa-0000-4000-8000-000000000001")"},
                                       {"app_version_id", R"("aaaaaaaa-0000-4000-8000-000000000002")"},
                                       {"status", R"("not_started")"},
                                       {"due_at", R"("2026-04-01T08:30:00.123456Z")"},
                                       {"due_timezone", R"("Asia/Shanghai")"}});
  t = With(t, "owner", Owner());
  return Edit(t, edits);
}

std::string Envelope(std::string key, const jsonio::Value& v) {
  jsonio::Value e = jsonio::Value::EmptyObject();
  e.Set(std::move(key), v);
  return Compact(e);
}

TEST(DecodeCreateTaskResponse, TheTaskAsRequested) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  const std::string bad = "invalid Task response";
  const Case cases[] = {
      {"as requested, due time cut to microseconds", Envelope("task", CreatedTask()), "ok"},
      {"due time a microsecond off", Envelope("task", CreatedTask({{"due_at", R"("2026-04-01T08:30:00.123457Z")"}})), bad},
      {"in progress", Envelope("task", CreatedTask({{"status", R"("in_progress")"}})), bad},
      {"title one byte off", Envelope("task", CreatedTask({{"title", R"("Write the reporT")"}})), bad},
      {"another app", Envelope("task", CreatedTask({{"app_id", R"("aaaaaaaa-0000-4000-8000-000000000009")"}})), bad},
      {"another team", Envelope("task", CreatedTask({{"team_id", R"("99999999-2222-4333-8444-555555555555")"}})), bad},
      {"another zone", Envelope("task", CreatedTask({{"due_timezone", R"("UTC")"}})), bad},
      {"no owner", Envelope("task", CreatedTask({{"owner", "null"}})), bad},
      {"archived", Envelope("task", CreatedTask({{"archived_at", R"("2026-03-02T00:00:00Z")"}})), bad},
      {"extra envelope key", R"({"task":)" + Compact(CreatedTask()) + R"(,"x":1})", bad},
      {"not an envelope", Compact(CreatedTask()), bad},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(DecodeCreateTaskResponse(CreateInput(), c.body)), c.want) << c.name;

  TaskCreateInput plain = CreateInput();
  plain.due_at.reset();
  plain.due_timezone.reset();
  plain.owner_id.reset();
  EXPECT_EQ(ErrorOf(DecodeCreateTaskResponse(plain, Envelope("task", CreatedTask()))), bad);
  EXPECT_EQ(ErrorOf(DecodeCreateTaskResponse(
                plain, Envelope("task", CreatedTask({{"due_at", "null"}, {"due_timezone", "null"}, {"owner", "null"}})))),
            "ok");
}

TEST(DecodeChangeTaskStatusResponse, TheSameTaskInItsNewStatus) {
  TaskStatusChangeInput in{kTeamID, std::string(kTaskID), Status::kInProgress, Status::kCompleted, "ck_key"};
  const std::string bad = "invalid Task response";
  EXPECT_EQ(ErrorOf(DecodeChangeTaskStatusResponse(
                in, Envelope("task", Edit(ValidTask(), {{"status", R"("completed")"}, {"completion_ready", "true"}})))),
            "ok");
  EXPECT_EQ(ErrorOf(DecodeChangeTaskStatusResponse(in, Envelope("task", ValidTask()))), bad);
  EXPECT_EQ(ErrorOf(DecodeChangeTaskStatusResponse(
                in, Envelope("task", Edit(ValidTask(), {{"status", R"("completed")"}})))),
            bad);  // completed without completion_ready
  EXPECT_EQ(ErrorOf(DecodeChangeTaskStatusResponse(
                in, Envelope("task", Edit(ValidTask(), {{"status", R"("completed")"}, {"completion_ready", "true"},
                                                        {"public_id", R"("t_CCCCCCCCCCCCCCCC")"}})))),
            bad);
  EXPECT_EQ(ErrorOf(DecodeChangeTaskStatusResponse(
                in, Envelope("task", Edit(ValidTask(), {{"status", R"("completed")"}, {"completion_ready", "true"},
                                                        {"archived_at", R"("2026-03-02T00:00:00Z")"}})))),
            bad);
}

const std::string kUserA = "00000000-0000-4000-8000-00000000000a";
const std::string kUserB = "00000000-0000-4000-8000-00000000000b";

jsonio::Value Comment(std::vector<std::pair<std::string, std::string>> edits = {}) {
  jsonio::Value c = Parse(
      R"({"public_id":"tc_CCCCCCCCCCCCCCCC","created_seq":4,)"
      R"("author":{"user_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","display_name":"Li Wei","kind":"agent","agent_type":"codex"},)"
      R"("body":"done","mentions":[{"user_id":"00000000-0000-4000-8000-00000000000b","agent_type":null},)"
      R"({"user_id":"00000000-0000-4000-8000-00000000000a","agent_type":"claude"}],"hop_count":0,)"
      R"("causation_comment_public_id":null,"created_at":"2026-03-03T00:00:00Z","deleted":false})");
  return Edit(c, edits);
}

TEST(DecodeCreateTaskCommentResponse, CheckedAgainstTheRequest) {
  TaskCommentInput fresh{kTeamID, std::string(kTaskID), "done",
                         {{U(kUserA), AgentType::kClaude}, {U(kUserB), std::nullopt}, {U(kUserA), AgentType::kClaude}},
                         "", "ck_key"};
  TaskCommentInput reply = fresh;
  reply.causation_comment_public_id = "tc_DDDDDDDDDDDDDDDD";
  const std::string human = R"({"user_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","display_name":"Li Wei","kind":"human","agent_type":null})";
  const std::string as_reply = R"("tc_DDDDDDDDDDDDDDDD")";
  struct Case {
    std::string name;
    const TaskCommentInput& input;
    int status;
    jsonio::Value comment;
    bool ok;
  };
  const Case cases[] = {
      {"new comment, mentions in another order and without the repeat", fresh, 201, Comment(), true},
      {"new comment answered 200", fresh, 200, Comment(), false},
      {"new comment with hop 1", fresh, 201, Comment({{"hop_count", "1"}}), false},
      {"body one byte off", fresh, 201, Comment({{"body", R"("Done")"}}), false},
      {"a mention missing", fresh, 201, Comment({{"mentions", R"([{"user_id":")" + kUserB + R"(","agent_type":null}])"}}), false},
      {"the person instead of the agent", fresh, 201,
       Comment({{"mentions", R"([{"user_id":")" + kUserB + R"(","agent_type":null},{"user_id":")" + kUserA + R"(","agent_type":null}])"}}), false},
      {"a mention repeated in the answer", fresh, 201,
       Comment({{"mentions", R"([{"user_id":")" + kUserB + R"(","agent_type":null},{"user_id":")" + kUserB + R"(","agent_type":null}])"}}), false},
      {"written by a person", fresh, 201, Comment({{"author", human}}), false},
      {"deleted", fresh, 201, Comment({{"deleted", "true"}, {"body", R"("该评论已删除")"}}), false},
      {"deleted with another body", fresh, 200, Comment({{"deleted", "true"}}), false},
      {"reply answered 200 without comparing", reply, 200,
       Comment({{"hop_count", "2"}, {"causation_comment_public_id", as_reply}, {"body", R"("other")"}, {"mentions", "[]"}}), true},
      {"reply with hop 0", reply, 201, Comment({{"causation_comment_public_id", as_reply}}), false},
      {"reply with hop 4", reply, 201, Comment({{"hop_count", "4"}, {"causation_comment_public_id", as_reply}}), false},
      {"reply to another comment", reply, 201, Comment({{"hop_count", "1"}, {"causation_comment_public_id", R"("tc_EEEEEEEEEEEEEEEE")"}}), false},
      {"agent without agent type", fresh, 201,
       Comment({{"author", R"({"user_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","display_name":"Li Wei","kind":"agent","agent_type":null})"}}), false},
      {"sequence 0", fresh, 201, Comment({{"created_seq", "0"}}), false},
      {"comment id prefix", fresh, 201, Comment({{"public_id", R"("t_CCCCCCCCCCCCCCCC")"}}), false},
  };
  for (const auto& c : cases) {
    auto r = DecodeCreateTaskCommentResponse(c.input, c.status, Envelope("comment", c.comment));
    EXPECT_EQ(ErrorOf(r), c.ok ? "ok" : "invalid Task comment response") << c.name;
  }
  EXPECT_EQ(ErrorOf(DecodeTaskAPIComment(Comment({{"author", human}, {"hop_count", "1"}}))), "invalid Task comment");
  // An author of an unknown kind breaks the comment there, before its later values are read.
  const std::string robot = R"({"user_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","display_name":"Li Wei","kind":"robot","agent_type":null})";
  EXPECT_EQ(ErrorOf(DecodeTaskAPIComment(Comment({{"author", robot}, {"deleted", "0"}}))), "invalid Task comment");
}

struct OutputCase {
  std::string name;
  int status;
  jsonio::Value output;
  jsonio::Value task;
  bool ok;
};

std::string Mutation(const jsonio::Value& output, const jsonio::Value& task) {
  jsonio::Value e = jsonio::Value::EmptyObject();
  e.Set("output", output);
  e.Set("task", task);
  return Compact(e);
}

TEST(DecodeAttachTaskOutputResponse, FreshOn201AnyStateOn200) {
  TaskOutputAttachInput in{kTeamID, std::string(kTaskID), std::string(kSlug), "ck_key"};
  const jsonio::Value pending = Edit(ValidTask(), {{"status", R"("pending_acceptance")"}});
  const OutputCase cases[] = {
      {"fresh", 201, ValidOutput(), ValidTask(), true},
      {"201 with a submission", 201, SubmittedOutput(), ValidTask(), false},
      {"200 with a submission", 200, SubmittedOutput(), ValidTask(), true},
      {"201 on a pending task", 201, ValidOutput(), pending, false},
      {"200 on a pending task", 200, ValidOutput(), pending, true},
      {"201 not started", 201, ValidOutput(), Edit(ValidTask(), {{"status", R"("not_started")"}}), false},
      {"201 completion ready", 201, ValidOutput(), Edit(ValidTask(), {{"completion_ready", "true"}}), false},
      {"deleted artifact", 200, Edit(ValidOutput(), {{"artifact_deleted", "true"}}), ValidTask(), false},
      {"archived task", 201, ValidOutput(), Edit(ValidTask(), {{"archived_at", R"("2026-03-02T00:00:00Z")"}}), false},
      {"another artifact", 200, Edit(ValidOutput(), {{"artifact_slug", R"("a_CCCCCCCCCCCCCCCC")"}}), ValidTask(), false},
      {"another team", 200, ValidOutput(), Edit(ValidTask(), {{"team_id", R"("99999999-2222-4333-8444-555555555555")"}}), false},
      {"another task", 200, ValidOutput(), Edit(ValidTask(), {{"public_id", R"("t_CCCCCCCCCCCCCCCC")"}}), false},
  };
  for (const auto& c : cases) {
    auto r = DecodeAttachTaskOutputResponse(in, c.status, Mutation(c.output, c.task));
    EXPECT_EQ(ErrorOf(r), c.ok ? "ok" : "invalid Task output attach response") << c.name;
    if (r.ok()) {
      EXPECT_EQ(r->created, c.status == 201);
    }
  }
}

TEST(DecodeSubmitTaskOutputResponse, TheNextGenerationAwaitingTheDecision) {
  TaskOutputSubmitInput in{kTeamID, std::string(kTaskID), std::string(kSlug), 1, kAppID, kOwnerID, 1, "ck_key"};
  const jsonio::Value rejected = Edit(SubmittedOutput(), {{"current_decision", Compact(Decision("rejected", "no"))},
                                                          {"phase", R"("working")"}});
  const OutputCase cases[] = {
      {"generation 2", 201, SubmittedOutput(), ValidTask(), true},
      {"task pending acceptance", 201, SubmittedOutput(), Edit(ValidTask(), {{"status", R"("pending_acceptance")"}}), true},
      {"generation 3", 201, Edit(SubmittedOutput(), {{"submission_generation", "3"}}), ValidTask(), false},
      {"stale", 201, Edit(SubmittedOutput(), {{"submission_stale", "true"}, {"phase", R"("working")"}}), ValidTask(), false},
      {"with a decision", 201, rejected, ValidTask(), false},
      {"task completed", 201, SubmittedOutput(), Edit(ValidTask(), {{"status", R"("completed")"}, {"completion_ready", "true"}}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(DecodeSubmitTaskOutputResponse(in, Mutation(c.output, c.task))),
              c.ok ? "ok" : "invalid Task output submit response")
        << c.name;
  }
}

TEST(DecodeDecideTaskOutputResponse, TheDecisionAsSent) {
  TaskOutputDecisionInput accept{kTeamID, std::string(kTaskID), std::string(kSlug), 2, AcceptanceDecision::kAccepted,
                                 "good", "ck_key"};
  TaskOutputDecisionInput reject = accept;
  reject.decision = AcceptanceDecision::kRejected;
  const jsonio::Value accepted = Edit(SubmittedOutput(), {{"current_decision", Compact(Decision("accepted", "good"))},
                                                          {"phase", R"("accepted")"}});
  const jsonio::Value rejected = Edit(SubmittedOutput(), {{"current_decision", Compact(Decision("rejected", "good"))},
                                                          {"phase", R"("working")"}});
  const jsonio::Value pending_ready = Edit(ValidTask(), {{"status", R"("pending_acceptance")"}, {"completion_ready", "true"}});
  struct Case {
    std::string name;
    const TaskOutputDecisionInput& input;
    jsonio::Value output;
    jsonio::Value task;
    bool ok;
  };
  const Case cases[] = {
      {"accepted", accept, accepted, ValidTask(), true},
      {"accepted, pending and ready", accept, accepted, pending_ready, true},
      {"accepted, in progress and ready", accept, accepted, Edit(ValidTask(), {{"completion_ready", "true"}}), false},
      {"reason one byte off", accept,
       Edit(accepted, {{"current_decision", Compact(Decision("accepted", "Good"))}}), ValidTask(), false},
      {"rejected", reject, rejected, ValidTask(), true},
      {"rejected on a pending task", reject, rejected, Edit(ValidTask(), {{"status", R"("pending_acceptance")"}}), false},
      {"the other decision", reject, accepted, ValidTask(), false},
      {"no decision", accept, SubmittedOutput(), ValidTask(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(DecodeDecideTaskOutputResponse(c.input, Mutation(c.output, c.task))),
              c.ok ? "ok" : "invalid Task output decision response")
        << c.name;
  }
}

}  // namespace
}  // namespace task
