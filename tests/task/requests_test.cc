// The request builder: paths, queries in their order, bodies in key order, headers, and the
// input checks that keep a bad request from being sent.
#include "task/requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/status.h"
#include "task_fixtures.h"

namespace task {
namespace {

using testing::kSlug;
using testing::kTaskID;
using testing::kTeamID;
using testing::ErrorOf;
using testing::U;

// kA sorts before kB, which the participant test relies on when it passes them out of order.
const uuid::UUID kA = U("00000000-0000-4000-8000-00000000000a");
const uuid::UUID kB = U("00000000-0000-4000-8000-00000000000b");
const std::vector<Header> kRead{{"Accept", "application/json"}};
// Compared as a whole vector, so the order of the headers counts and an extra one fails. Tests
// that use it must pass "ck_key" as their idempotency key.
const std::vector<Header> kWrite{
    {"Accept", "application/json"}, {"Content-Type", "application/json"}, {"Idempotency-Key", "ck_key"}};
// Both paths are spelled out instead of being built from kTeamID and kTaskID, so they must be
// changed together with those fixtures.
const std::string kTeamPath = "/api/teams/11111111-2222-4333-8444-555555555555";
const std::string kTaskPath = kTeamPath + "/tasks/t_AAAAAAAAAAAAAAAA";

TEST(TaskAPIRequest, RefusesPathsOutsideTheAPIAndBadKeys) {
  EXPECT_EQ(ErrorOf(NewTaskAPIRequest("GET", "/healthz", std::nullopt, "")), "authenticated Task API client is required");
  EXPECT_EQ(ErrorOf(NewTaskAPIRequest("GET", "api/x", std::nullopt, "")), "authenticated Task API client is required");
  auto body = jsonio::Value::EmptyObject();
  EXPECT_EQ(ErrorOf(NewTaskAPIJSONRequest("POST", "/api/x", body, "")), "invalid Task idempotency key");
  // Both the path and the key are bad here, and the key's message wins: the key is checked before
  // the path. Together with the 128-character key accepted below, it also fixes the upper limit.
  EXPECT_EQ(ErrorOf(NewTaskAPIJSONRequest("POST", "/healthz", body, std::string(129, 'k'))),
            "invalid Task idempotency key");
  auto ok = NewTaskAPIJSONRequest("POST", "/api/x", body, std::string(128, 'k'));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok->body, "{}");
}

TEST(FormEncode, FormRulesOfURLQueries) {
  // A space becomes a plus, so a literal plus has to become %2B or the two could not be told
  // apart. The characters ~ . _ - stay as they are.
  EXPECT_EQ(FormEncode("a b/c?d=e&f+g~h.i_j-k"), "a+b%2Fc%3Fd%3De%26f%2Bg~h.i_j-k");
  // Text outside ASCII is escaped byte by byte in upper-case hex, here three UTF-8 bytes for one
  // character, followed by the percent sign itself.
  EXPECT_EQ(FormEncode("\xe4\xb8\xad%"), "%E4%B8%AD%25");
}

TEST(BuildListTaskInboxRequest, QueryInOrderOnlyWhenSet) {
  auto none = BuildListTaskInboxRequest({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->method, "GET");
  // With nothing set there is no question mark either.
  EXPECT_EQ(none->path, "/api/task-inbox");
  EXPECT_EQ(none->headers, kRead);
  EXPECT_FALSE(none->body.has_value());
  EXPECT_TRUE(none->Accepts(200));
  EXPECT_FALSE(none->Accepts(201));

  auto all = BuildListTaskInboxRequest({kTeamID, 50, "c 1/2"});
  ASSERT_TRUE(all.ok());
  // Parameters come out in alphabetical order of their names, not in the order of the input's
  // fields.
  EXPECT_EQ(all->path, "/api/task-inbox?cursor=c+1%2F2&limit=50&team_id=11111111-2222-4333-8444-555555555555");

  // A limit of 50 passed above, so 51 is the first one refused. The last entry holds a team id
  // that is present but nil, which is an error, whereas an absent team id just leaves the
  // parameter out.
  for (TaskInboxListQuery bad : {TaskInboxListQuery{std::nullopt, 51, ""}, TaskInboxListQuery{std::nullopt, -1, ""},
                                 TaskInboxListQuery{uuid::UUID(), 0, ""}}) {
    EXPECT_EQ(ErrorOf(BuildListTaskInboxRequest(bad)), "invalid Task inbox input");
  }
}

// The smallest input that builds. InputFaults depends on that, since each of its rows changes this
// input and blames the result on the change. The angle brackets in the title are there to show
// escaping in the body.
TaskCreateInput MinimalCreateInput() {
  TaskCreateInput in;
  in.team_id = kTeamID;
  in.app_id = kA;
  in.title = "<Report>";
  in.goal = "Ship";
  in.idempotency_key = "ck_key";
  return in;
}

TEST(BuildCreateTaskRequest, BodyInKeyOrderWithCanonicalParticipants) {
  TaskCreateInput in = MinimalCreateInput();
  // Given as B, A, B and sent as A, B: participants are sorted and repeats dropped.
  in.participant_ids = {kB, kA, kB};
  // The fraction .250 is sent as .25, while the +08:00 offset is kept and not converted to UTC.
  in.due_at = *timestamp::Timestamp::Parse("2026-04-01T08:00:00.250+08:00");
  in.due_timezone = "Asia/Shanghai";
  auto r = BuildCreateTaskRequest(in);
  ASSERT_OK(r);
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->path, kTeamPath + "/tasks");
  EXPECT_EQ(r->headers, kWrite);
  EXPECT_EQ(r->success_statuses, std::vector<int>{201});
  EXPECT_EQ(*r->body,
            R"({"app_id":"00000000-0000-4000-8000-00000000000a","title":"\u003cReport\u003e","summary":"",)"
            R"("goal":"Ship","due_at":"2026-04-01T08:00:00.25+08:00","due_timezone":"Asia/Shanghai","owner_id":null,)"
            R"("participant_ids":["00000000-0000-4000-8000-00000000000a","00000000-0000-4000-8000-00000000000b"]})");
  // No participants must give an empty array, not null or a missing key.
  EXPECT_NE(BuildCreateTaskRequest(MinimalCreateInput())->body->find(R"("participant_ids":[])"), std::string::npos);
}

TEST(BuildCreateTaskRequest, InputFaults) {
  struct Case {
    std::string name;
    void (*edit)(TaskCreateInput&);
    bool ok;
  };
  // The 201 participants are all the same id and would shrink to one, yet they are refused, so the
  // count is taken before repeats are dropped. The rows with an alias zone or a zero time fill in
  // the other half of the due date, so that a missing half is not the reason for the failure.
  const Case cases[] = {
      {"200 participants", [](TaskCreateInput& in) { in.participant_ids.assign(200, kA); }, true},
      {"201 participants", [](TaskCreateInput& in) { in.participant_ids.assign(201, kA); }, false},
      {"nil participant", [](TaskCreateInput& in) { in.participant_ids = {uuid::UUID()}; }, false},
      {"due time without zone", [](TaskCreateInput& in) { in.due_at = timestamp::Timestamp::FromUnix(1); }, false},
      {"alias zone", [](TaskCreateInput& in) {
         in.due_at = timestamp::Timestamp::FromUnix(1);
         in.due_timezone = "Asia/Calcutta";
       }, false},
      {"zero due time", [](TaskCreateInput& in) {
         in.due_at = timestamp::Timestamp();
         in.due_timezone = "UTC";
       }, false},
      {"zero app", [](TaskCreateInput& in) { in.app_id = uuid::UUID(); }, false},
      {"nil owner", [](TaskCreateInput& in) { in.owner_id = uuid::UUID(); }, false},
      {"empty title", [](TaskCreateInput& in) { in.title.clear(); }, false},
      {"goal of 8193 bytes", [](TaskCreateInput& in) { in.goal.assign(8193, 'g'); }, false},
      {"no key", [](TaskCreateInput& in) { in.idempotency_key.clear(); }, false},
  };
  for (const auto& c : cases) {
    // A fresh input for each row keeps one edit from leaking into the next.
    TaskCreateInput in = MinimalCreateInput();
    c.edit(in);
    EXPECT_EQ(ErrorOf(BuildCreateTaskRequest(in)), c.ok ? "ok" : "invalid Task create input") << c.name;
  }
}

TEST(BuildChangeTaskStatusRequest, OnlyTheAllowedMoves) {
  const Status all[] = {Status::kNotStarted, Status::kInProgress, Status::kPendingAcceptance, Status::kCompleted};
  int allowed = 0;
  for (Status from : all) {
    for (Status to : all) {
      auto r = BuildChangeTaskStatusRequest({kTeamID, std::string(kTaskID), from, to, "ck_key"});
      // The loop only proves that the builder agrees with this predicate over all 16 pairs. The
      // count of 4 and the named moves after the loop pin down the predicate itself.
      if (!ValidTaskAPIStatusTransition(from, to)) {
        EXPECT_EQ(ErrorOf(r), "invalid Task status input") << WireText(from) << " -> " << WireText(to);
        continue;
      }
      ++allowed;
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->path, kTaskPath + "/transitions");
      EXPECT_EQ(*r->body, R"({"expected_status":")" + std::string(WireText(from)) + R"(","next_status":")" +
                              std::string(WireText(to)) + R"("})");
    }
  }
  EXPECT_EQ(allowed, 4);
  EXPECT_TRUE(ValidTaskAPIStatusTransition(Status::kCompleted, Status::kInProgress));
  EXPECT_FALSE(ValidTaskAPIStatusTransition(Status::kInProgress, Status::kPendingAcceptance));
  EXPECT_FALSE(ValidTaskAPIStatusTransition(Status::kNotStarted, Status::kCompleted));
  // The move is an allowed one, so the id with the wrong prefix is the only fault.
  EXPECT_EQ(ErrorOf(BuildChangeTaskStatusRequest({kTeamID, "a_AAAAAAAAAAAAAAAA", Status::kNotStarted,
                                                  Status::kInProgress, "ck_key"})),
            "invalid Task status input");
}

TEST(BuildCreateTaskCommentRequest, BodyAndLimits) {
  // The mentions are given as kB, kA and must stay in that order in the body, unlike the
  // participants of a new task. The empty cause is sent as null.
  TaskCommentInput in{kTeamID, std::string(kTaskID), "hello", {{kB, AgentType::kCodex}, {kA, std::nullopt}}, "", "ck_key"};
  auto r = BuildCreateTaskCommentRequest(in);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->path, kTaskPath + "/comments");
  EXPECT_EQ(r->success_statuses, (std::vector<int>{200, 201}));
  EXPECT_EQ(*r->body,
            R"({"body":"hello","mentions":[{"user_id":"00000000-0000-4000-8000-00000000000b","agent_type":"codex"},)"
            R"({"user_id":"00000000-0000-4000-8000-00000000000a","agent_type":null}],"causation_comment_public_id":null})");

  // Edits a copy of the valid input and returns "ok" or the message, so each check below tests a
  // single change.
  auto with = [&](auto edit) {
    TaskCommentInput c = in;
    edit(c);
    return ErrorOf(BuildCreateTaskCommentRequest(c));
  };
  const std::string bad = "invalid Task comment input";
  EXPECT_EQ(with([](TaskCommentInput& c) { c.body.assign(16384, 'b'); }), "ok");
  EXPECT_EQ(with([](TaskCommentInput& c) { c.body.assign(16385, 'b'); }), bad);
  // The same mention is repeated, and 20 copies pass, so the limit is on the count and repeats are
  // not refused.
  EXPECT_EQ(with([](TaskCommentInput& c) { c.mentions.assign(21, {kA, std::nullopt}); }), bad);
  EXPECT_EQ(with([](TaskCommentInput& c) { c.mentions.assign(20, {kA, std::nullopt}); }), "ok");
  EXPECT_EQ(with([](TaskCommentInput& c) { c.causation_comment_public_id = "t_AAAAAAAAAAAAAAAA"; }), bad);
  EXPECT_EQ(with([](TaskCommentInput& c) { c.causation_comment_public_id = "tc_AAAAAAAAAAAAAAAA"; }), "ok");
  EXPECT_EQ(with([](TaskCommentInput& c) { c.mentions = {{uuid::UUID(), std::nullopt}}; }), bad);
}

TEST(BuildOutputRequests, PathsBodiesAndInputFaults) {
  auto attach = BuildAttachTaskOutputRequest({kTeamID, std::string(kTaskID), std::string(kSlug), "ck_key"});
  ASSERT_TRUE(attach.ok());
  EXPECT_EQ(attach->path, kTaskPath + "/outputs");
  EXPECT_EQ(*attach->body, R"({"artifact_slug":"a_BBBBBBBBBBBBBBBB"})");
  EXPECT_EQ(ErrorOf(BuildAttachTaskOutputRequest({kTeamID, std::string(kTaskID), "t_BBBBBBBBBBBBBBBB", "ck_key"})),
            "invalid Task output attach input");

  // Generation 0 is valid as the expected value for a submission, whereas a decision needs a
  // generation of at least 1, as the table further down shows.
  TaskOutputSubmitInput submit{kTeamID, std::string(kTaskID), std::string(kSlug), 0, kA, kB, 3, "ck_key"};
  auto s = BuildSubmitTaskOutputRequest(submit);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->path, kTaskPath + "/outputs/a_BBBBBBBBBBBBBBBB/submissions");
  EXPECT_EQ(*s->body, R"({"expected_submission_generation":0,"workspace_id":"00000000-0000-4000-8000-00000000000a",)"
                      R"("lease_id":"00000000-0000-4000-8000-00000000000b","lease_epoch":3})");
  // The unary plus turns each lambda into a plain function pointer. Without it the three would
  // have different types and could not share one braced list.
  for (auto edit : {+[](TaskOutputSubmitInput& in) { in.lease_epoch = 0; },
                    +[](TaskOutputSubmitInput& in) { in.workspace_id = uuid::UUID(); },
                    +[](TaskOutputSubmitInput& in) { in.expected_submission_generation = -1; }}) {
    TaskOutputSubmitInput in = submit;
    edit(in);
    EXPECT_EQ(ErrorOf(BuildSubmitTaskOutputRequest(in)), "invalid Task output submit input");
  }

  TaskOutputDecisionInput decide{kTeamID, std::string(kTaskID), std::string(kSlug), 2, AcceptanceDecision::kRejected,
                                 "needs a chart", "ck_key"};
  auto d = BuildDecideTaskOutputRequest(decide);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->path, kTaskPath + "/outputs/a_BBBBBBBBBBBBBBBB/decisions");
  EXPECT_EQ(*d->body, R"({"submission_generation":2,"decision":"rejected","reason":"needs a chart"})");
  struct Case {
    std::int64_t generation;
    AcceptanceDecision decision;
    std::string reason;
    bool ok;
  };
  // A rejection needs a reason and an acceptance does not. A reason made only of white space
  // counts as empty, including the ideographic space encoded by the last three bytes. The length
  // limit of 4096 applies to acceptances as well.
  const Case cases[] = {{0, AcceptanceDecision::kAccepted, "", false},
                        {1, AcceptanceDecision::kAccepted, "", true},
                        {1, AcceptanceDecision::kRejected, "", false},
                        {1, AcceptanceDecision::kRejected, " \n\xe3\x80\x80", false},
                        {1, AcceptanceDecision::kAccepted, std::string(4096, 'r'), true},
                        {1, AcceptanceDecision::kAccepted, std::string(4097, 'r'), false}};
  for (const auto& c : cases) {
    TaskOutputDecisionInput in = decide;
    in.submission_generation = c.generation;
    in.decision = c.decision;
    in.reason = c.reason;
    EXPECT_EQ(ErrorOf(BuildDecideTaskOutputRequest(in)), c.ok ? "ok" : "invalid Task output decision input")
        << c.generation << " " << c.reason.size();
  }
}

TEST(BuildContextRequests, QueryLimitsAndAck) {
  struct Case {
    std::int64_t limit;
    std::string cursor;
    TaskContextPurpose purpose;
    std::string want;
  };
  const std::string base = kTaskPath + "/context?";
  // The last column holds either the expected path or the expected error message, and the loop
  // picks the one that applies. A limit of 0 means unset and is left out of the query; 100 is the
  // largest accepted.
  const Case cases[] = {
      {0, "", TaskContextPurpose::kLaunch, base + "purpose=launch"},
      {100, "", TaskContextPurpose::kAgent, base + "limit=100&purpose=agent"},
      {1, "tctx_a b", TaskContextPurpose::kAgent, base + "cursor=tctx_a+b&limit=1&purpose=agent"},
      {101, "", TaskContextPurpose::kAgent, "invalid Task context input"},
      {-1, "", TaskContextPurpose::kAgent, "invalid Task context input"},
  };
  for (const auto& c : cases) {
    auto r = BuildGetTaskContextRequest({kTeamID, std::string(kTaskID), c.purpose, c.limit, c.cursor});
    EXPECT_EQ(r.ok() ? r->path : r.error().message(), c.want);
    if (r.ok()) {
      // The request carries the same byte limit that the page decoder enforces.
      EXPECT_EQ(r->max_response_bytes, kMaxTaskContextResponseBytes);
    }
  }
  EXPECT_EQ(ErrorOf(BuildGetTaskContextRequest({kTeamID, "tu_AAAAAAAAAAAAAAAA", TaskContextPurpose::kAgent, 0, ""})),
            "invalid Task context input");

  auto ack = BuildAckTaskContextRequest({kTeamID, std::string(kTaskID), 7, "ck_key"});
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ(ack->path, kTaskPath + "/context/ack");
  EXPECT_EQ(*ack->body, R"({"processed_up_to_seq":7})");
  EXPECT_EQ(ack->headers, kWrite);
  // One fault per entry: a negative sequence, a key one character too long, a key with a byte
  // outside ASCII, and a nil team.
  for (TaskContextAckInput bad : {TaskContextAckInput{kTeamID, std::string(kTaskID), -1, "ck_key"},
                                  TaskContextAckInput{kTeamID, std::string(kTaskID), 7, std::string(129, 'k')},
                                  TaskContextAckInput{kTeamID, std::string(kTaskID), 7, "ck_\x80"},
                                  TaskContextAckInput{uuid::UUID(), std::string(kTaskID), 7, "ck_key"}}) {
    EXPECT_EQ(ErrorOf(BuildAckTaskContextRequest(bad)), "invalid Task context ack input");
  }
}

}  // namespace
}  // namespace task
