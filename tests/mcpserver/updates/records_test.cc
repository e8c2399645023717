// The JSON of the task update tools' records: keys in order, the members left out when empty,
// and the staged paths of a prepare answer (an empty list on failure, null without staged files).
#include <gtest/gtest.h>

#include "mcpserver/live_server.h"
#include "mcpserver/updates/records.h"

namespace mcpserver::updates {
namespace {

// Fills the output records of the source prepare, submit prepare and submit commit by hand and
// compares their JSON as text, so the order of keys counts as much as their values. The records
// build on copies of each other, so that a pair differs only in the members under test. The second
// test covers the input record, which follows another rule, writing null for absent texts, and has
// to survive a round trip through FromJson.
TEST(TaskUpdateRecords, OutputsLeaveOutWhatIsEmpty) {
  PrepareTaskUpdateSourceOutput source;
  source.status = "task_context_required";
  source.next_action = "get_task_context";
  source.message = "m";
  // Leaves paths at its default, which is an empty list and is written as [].
  PrepareSubmitTaskUpdateOutput failed;
  failed.status = "service_unavailable";
  failed.next_action = "stop_terminal";
  failed.message = "m";
  PrepareSubmitTaskUpdateOutput prepared;
  prepared.status = "prepared";
  prepared.kind = "branch";
  prepared.branch_name = "alt";
  prepared.title = "T";
  prepared.body = "B";
  // Set explicitly because the default is an empty list, and the two are written differently: null
  // here, [] for a failure.
  prepared.paths = std::nullopt;
  prepared.operation_token = "tok";
  prepared.confirmation_hash = "h";
  prepared.idempotency_key = "ck_h";
  prepared.next_action = "confirm";
  prepared.message = "m";
  PrepareSubmitTaskUpdateOutput staged = prepared;
  // The kind stays "branch", so the expected text shows that the key is dropped because the member
  // is empty and not because of the kind.
  staged.branch_name.reset();
  staged.paths = std::vector<std::string>{"a.txt", "b/c.txt"};
  staged.file_count = 2;
  // Larger than 4,294,967,295, so a total squeezed into 32 bits anywhere on the way to the text
  // would show.
  staged.total_bytes = 5'000'000'000;
  CommitSubmitTaskUpdateOutput published;
  published.status = "published";
  published.update_public_id = "tu_AAAAAAAAAAAAAAAA";
  published.next_action = "task_update_published";
  published.message = "m";
  CommitSubmitTaskUpdateOutput retry = published;
  // An empty id drops its key even though the status is still "published".
  retry.update_public_id.clear();

  struct Case {
    jsonio::Value json;
    std::string text;
  };
  // The counts are written even when they are 0, unlike the texts, which disappear when empty.
  const Case cases[] = {
      {source.ToJson(),
       R"({"schema_version":"morvane.task-update-source-prepare/v1","status":"task_context_required",)"
       R"("next_action":"get_task_context","message":"m"})"},
      {failed.ToJson(),
       R"({"schema_version":"morvane.task-update-submit-prepare/v1","status":"service_unavailable",)"
       R"("file_count":0,"total_bytes":0,"paths":[],"next_action":"stop_terminal","message":"m"})"},
      {prepared.ToJson(),
       R"({"schema_version":"morvane.task-update-submit-prepare/v1","status":"prepared","kind":"branch",)"
       R"("branch_name":"alt","title":"T","body":"B","file_count":0,"total_bytes":0,"paths":null,)"
       R"("operation_token":"tok","confirmation_hash":"h","idempotency_key":"ck_h","next_action":"confirm","message":"m"})"},
      {staged.ToJson(),
       R"({"schema_version":"morvane.task-update-submit-prepare/v1","status":"prepared","kind":"branch",)"
       R"("title":"T","body":"B","file_count":2,"total_bytes":5000000000,"paths":["a.txt","b/c.txt"],)"
       R"("operation_token":"tok","confirmation_hash":"h","idempotency_key":"ck_h","next_action":"confirm","message":"m"})"},
      {published.ToJson(),
       R"({"schema_version":"morvane.task-update-submit-commit/v1","status":"published",)"
       R"("update_public_id":"tu_AAAAAAAAAAAAAAAA","next_action":"task_update_published","message":"m"})"},
      {retry.ToJson(),
       R"({"schema_version":"morvane.task-update-submit-commit/v1","status":"published",)"
       R"("next_action":"task_update_published","message":"m"})"},
  };
  // Comparing parsed values would miss a change in the order of keys.
  for (const Case& c : cases) EXPECT_EQ(testing::Text(c.json), c.text);
}

TEST(TaskUpdateRecords, PrepareInputWritesAbsentTextsAsNull) {
  // Filled by position: team, task, parent, kind, branch name, title, body, source set. A member
  // added in the middle of the record would shift these values.
  PrepareSubmitTaskUpdateInput in{"team", "t_x", "tu_y", "progress", std::nullopt, "T", "B", std::nullopt};
  EXPECT_EQ(testing::Text(in.ToJson()),
            R"({"team_id":"team","task_public_id":"t_x","parent_update_public_id":"tu_y","kind":"progress",)"
            R"("branch_name":null,"title":"T","body":"B","source_set_id":null})");
  base::Result<PrepareSubmitTaskUpdateInput> back = PrepareSubmitTaskUpdateInput::FromJson(in.ToJson());
  ASSERT_TRUE(back.ok());
  // Comparing the texts covers all the members at once, including the two nulls, which have to
  // come back as absent and not as empty strings.
  EXPECT_EQ(testing::Text(back->ToJson()), testing::Text(in.ToJson()));
}

}  // namespace
}  // namespace mcpserver::updates
