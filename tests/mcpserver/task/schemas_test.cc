// The hand-written task-tool schemas against golden files, and as the published input schemas.
#include <gtest/gtest.h>

#include "mcp/validator.h"
#include "mcpserver/task/arguments.h"
#include "mcpserver/task/schemas.h"
#include "mcpserver/test_files.h"

namespace mcpserver {
namespace {

// Returns the property names in document order, so that a schema and its golden file can be
// compared for order as well as content. A schema without properties gives an empty list rather
// than a failure.
std::vector<std::string> PropertyOrder(const jsonio::Value& schema) {
  std::vector<std::string> names;
  if (const jsonio::Value* properties = schema.Find("properties")) {
    for (const jsonio::Member& m : properties->members()) names.push_back(m.key);
  }
  return names;
}

TEST(TaskToolSchemas, MatchGoldenFiles) {
  std::map<std::string, mcp::Schema, std::less<>> schemas = TaskToolSchemas();
  // Equal sizes, together with the lookup of each name below, mean that the map holds no tool
  // beyond the named ones.
  ASSERT_EQ(schemas.size(), kTaskToolNames.size());
  for (std::string_view name : kTaskToolNames) {
    SCOPED_TRACE(name);
    auto found = schemas.find(name);
    ASSERT_NE(found, schemas.end());
    jsonio::Value golden = testing::ReadJsonFile(testing::TestPath("task/golden/task_tool_schemas/" + std::string(name) + ".json"));
    // Stops before the comparisons when the golden file does not hold an object, so a bad golden
    // file is not reported as a schema mismatch.
    ASSERT_TRUE(golden.is_object());
    EXPECT_TRUE(mcp::JsonEqual(found->second.json(), golden)) << found->second.ToText();
    EXPECT_EQ(PropertyOrder(found->second.json()), PropertyOrder(golden));
    // Every keyword is one the validator knows, so the published schema is a checkable one.
    EXPECT_TRUE(mcp::Validator::Compile(found->second.json()).ok());
  }
}

TEST(TaskToolSchemas, ResolveSchemaMatchesItsGoldenFile) {
  jsonio::Value golden = testing::ReadJsonFile(testing::TestPath("task/golden/task_tool_schemas/artifact_resolve_task.json"));
  EXPECT_TRUE(mcp::JsonEqual(ResolveTaskSchema().json(), golden)) << ResolveTaskSchema().ToText();
}

// This schema is fetched through its own function, so the loop over kTaskToolNames is not relied
// on to cover it.
TEST(TaskToolSchemas, TaskAppSchemaMatchesItsGoldenFile) {
  jsonio::Value golden =
      testing::ReadJsonFile(testing::TestPath("task/golden/task_tool_schemas/artifact_prepare_task_app.json"));
  EXPECT_TRUE(mcp::JsonEqual(TaskAppToolSchema().json(), golden)) << TaskAppToolSchema().ToText();
  EXPECT_EQ(PropertyOrder(TaskAppToolSchema().json()), PropertyOrder(golden));
}

TEST(TaskToolSchemas, KeysComeFromTheSchema) {
  std::map<std::string, mcp::Schema, std::less<>> schemas = TaskToolSchemas();
  TaskToolKeys submit = KeysOfSchema(schemas.at("artifact_commit_submit_task_output"));
  // The vectors compare in order, so the allowed keys must follow the schema's property order. The
  // last two are allowed but not required.
  EXPECT_EQ(submit.allowed, (std::vector<std::string>{"confirmation_hash", "idempotency_key", "resume_after_retry_limit", "comment_mode"}));
  EXPECT_EQ(submit.required, (std::vector<std::string>{"confirmation_hash", "idempotency_key"}));
  // A tool that requires nothing gives an empty list.
  EXPECT_TRUE(KeysOfSchema(schemas.at("artifact_list_task_inbox")).required.empty());
}

TEST(TaskToolSchemas, EachCallBuildsANewMap) {
  std::map<std::string, mcp::Schema, std::less<>> first = TaskToolSchemas();
  // Edits this caller's map only. If calls shared one map, the description would show up in the
  // fresh one below, and one user's change would leak into the published schemas.
  first.at("artifact_list_task_inbox").Description("changed");
  EXPECT_EQ(TaskToolSchemas().at("artifact_list_task_inbox").json().Find("description"), nullptr);
}

}  // namespace
}  // namespace mcpserver
