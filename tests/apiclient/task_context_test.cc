// The task context feed through the real client against the fake: pages in feed order with their
// cursors, agent text as untrusted content, the consumer position and its acknowledgement, and
// the fault table.
#include <gtest/gtest.h>

#include "support/status.h"
#include "task_fixture.h"

namespace apiclient {
namespace {

using testing::Outcome;
using testing::TaskAPITest;

const uuid::UUID kOther = uuid::Parse("0b000000-0000-4000-8000-000000000002").value();

class TaskContext : public TaskAPITest {
 protected:
  // A started task with a person's comment and an agent's reply that mentions two people.
  std::string BusyTask() {
    std::string id = NewTask(true).public_id;
    std::string person = fake_.AddHumanComment(id, installation_.user_id, "Which chart?");
    task::TaskCommentInput reply{team_, id, "The second one", {}, person, Key()};
    reply.mentions = {{kOther, task::AgentType::kClaude}, {kOther, std::nullopt}};
    EXPECT_EQ(Outcome(client().CreateTaskComment(ctx_, reply)), "ok");
    return id;
  }
  task::TaskContextQuery Query(const std::string& task, std::int64_t limit = 100, std::string cursor = "") {
    return {team_, task, task::TaskContextPurpose::kAgent, limit, std::move(cursor)};
  }
};

TEST_F(TaskContext, OnePageCarriesTheFeedAndTheAgentTextApart) {
  std::string id = BusyTask();
  auto page = client().GetTaskContext(ctx_, Query(id));
  ASSERT_OK(page);
  EXPECT_EQ(page->task.public_id, id);
  EXPECT_EQ(fake_.Requests().back().query, "limit=100&purpose=agent");
  // created, status changed, person's comment with its event, agent's comment with two mentions
  // and its event.
  std::vector<std::pair<std::int64_t, task::TaskContextItemKind>> seen;
  for (const auto& item : page->items) seen.emplace_back(item.created_seq, item.kind);
  using K = task::TaskContextItemKind;
  std::vector<std::pair<std::int64_t, K>> expected = {{1, K::kTaskEvent}, {2, K::kTaskEvent}, {3, K::kComment},
                                                      {3, K::kTaskEvent}, {4, K::kComment},   {4, K::kMention},
                                                      {4, K::kMention},   {4, K::kTaskEvent}};
  EXPECT_EQ(seen, expected);
  ASSERT_EQ(page->untrusted_agent_content.size(), 1u);
  EXPECT_EQ(page->untrusted_agent_content[0].body, "The second one");
  EXPECT_EQ(page->untrusted_agent_content[0].hop_count, 1);
  EXPECT_FALSE(page->next_cursor);
  EXPECT_EQ(page->consumer.delivered_seq, 4);
  EXPECT_EQ(page->consumer.processed_seq, 0);
}

TEST_F(TaskContext, CursorsWalkTheFeedAndTheAckMovesTheConsumer) {
  std::string id = BusyTask();
  auto whole = client().GetTaskContext(ctx_, Query(id));
  ASSERT_OK(whole);
  std::vector<std::int64_t> walked;
  task::TaskContextQuery query = Query(id, 3);
  query.purpose = task::TaskContextPurpose::kLaunch;
  for (int pages = 0; pages < 5; ++pages) {
    auto page = client().GetTaskContext(ctx_, query);
    ASSERT_OK(page);
    for (const auto& item : page->items) walked.push_back(item.created_seq);
    if (!page->next_cursor) break;
    query.cursor = *page->next_cursor;
  }
  EXPECT_EQ(walked.size(), whole->items.size());
  EXPECT_EQ(fake_.Requests().back().query, "cursor=tctx_6&limit=3&purpose=launch");
  EXPECT_EQ(Outcome(client().GetTaskContext(ctx_, Query(id, 3, "elsewhere"))), "400 invalid_cursor");

  task::TaskContextAckInput ack{team_, id, 4, Key()};
  auto consumer = client().AckTaskContext(ctx_, ack);
  ASSERT_OK(consumer);
  EXPECT_EQ(consumer->processed_seq, 4);
  EXPECT_EQ(fake_.Requests().back().body, R"({"processed_up_to_seq":4})");
  // The service keeps the highest position: acknowledging less answers more, which is fine.
  auto behind = client().AckTaskContext(ctx_, {team_, id, 2, Key()});
  ASSERT_OK(behind);
  EXPECT_EQ(behind->processed_seq, 4);
  EXPECT_EQ(Outcome(client().AckTaskContext(ctx_, {team_, id, 9, Key()})), "409 ack_beyond_delivered");
  // The same key with the same body replays; with another body it is refused.
  EXPECT_EQ(Outcome(client().AckTaskContext(ctx_, ack)), "ok");
  ack.processed_up_to_seq = 3;
  EXPECT_EQ(Outcome(client().AckTaskContext(ctx_, ack)), "409 idempotency_mismatch");
}

TEST_F(TaskContext, ArchivedTasksAndBadInput) {
  std::string id = NewTask().public_id;
  fake_.ArchiveTask(id);
  EXPECT_EQ(Outcome(client().GetTaskContext(ctx_, Query(id))), "404 not_found");
  fake_.ClearRequests();
  EXPECT_EQ(Outcome(client().GetTaskContext(ctx_, Query(id, 101))), "invalid Task context input");
  EXPECT_EQ(Outcome(client().GetTaskContext(ctx_, Query(id, -1))), "invalid Task context input");
  EXPECT_EQ(Outcome(client().AckTaskContext(ctx_, {team_, id, -1, Key()})), "invalid Task context ack input");
  EXPECT_EQ(Outcome(client().AckTaskContext(ctx_, {team_, id, 1, std::string(129, 'k')})),
            "invalid Task context ack input");
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(TaskContext, FaultTable) {
  auto get = [&] {
    std::string id = NewTask().public_id;
    return testing::FaultTarget{"GET", TaskPath(id) + "/context",
                                [&, id] { return Outcome(client().GetTaskContext(ctx_, Query(id))); }};
  };
  auto ack = [&] {
    std::string id = NewTask().public_id;
    return testing::FaultTarget{"POST", TaskPath(id) + "/context/ack",
                                [&, id] { return Outcome(client().AckTaskContext(ctx_, {team_, id, 0, Key()})); }};
  };
  std::vector<testing::FaultOperation> ops = {
      {"GetTaskContext", get, "invalid Task context response",
       R"({"task":1,"update_origin_public_id":"","outputs":[],"untrusted_agent_content":[],"items":[],)"
       R"("consumer":{},"next_cursor":null})",
       200, {}},
      // An answer that is not exactly {consumer} fails as an object; a broken consumer as the ack.
      {"AckTaskContext", ack, "invalid Task context response",
       R"({"consumer":{"delivered_seq":"1","processed_seq":0}})", 200,
       {{"extra key", "invalid Task API object"}, {"wrong type", "invalid Task context ack response"}}},
  };
  testing::RunFaultTable(fake_, ops);
}

}  // namespace
}  // namespace apiclient
