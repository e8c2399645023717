// The strict decoder of raw task-tool arguments and its duplicate-key walk.
#include <gtest/gtest.h>

#include "jsonio/errors.h"
#include "mcp/server.h"
#include "mcpserver/live_server.h"
#include "mcpserver/task/arguments.h"
#include "mcpserver/task/inputs.h"
#include "mcpserver/task/results.h"
#include "mcpserver/task/schemas.h"
#include "support/status.h"

namespace mcpserver {
namespace {

// A well-formed id, so the cases that use it are refused for their repeated or misspelled key and
// not for a bad value.
constexpr std::string_view kArgumentsTeam = "8b3c2f1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";

// Takes the key sets from the schemas the tools really publish, so a key added to a schema or
// removed from it changes what these tests accept.
class TaskArguments : public ::testing::Test {
 protected:
  // The tool name must be one of the schemas' keys, as at() throws for an unknown one.
  TaskToolKeys Keys(std::string_view tool) { return KeysOfSchema(schemas_.at(std::string(tool))); }

  // Runs the typed decoder for the inbox tool, which can be called without arguments, and keeps
  // only whether it succeeded.
  bool Inbox(std::string_view raw) { return DecodeTaskToolArguments<ListTaskInboxInput>(raw, Keys("artifact_list_task_inbox")).ok(); }

  std::map<std::string, mcp::Schema, std::less<>> schemas_ = TaskToolSchemas();
};

TEST_F(TaskArguments, ShapeOfTheArguments) {
  struct Case {
    std::string raw;
    bool ok;
  };
  const std::string team = std::string(kArgumentsTeam);
  // Empty text counts as an empty object, but null does not. A repeated key is refused even when
  // both values are equal, keys are compared with their case, and a null page_token is an error,
  // not an absent one. Text after the object is refused unless it is white space.
  const Case cases[] = {
      {"", true},
      {"{}", true},
      {" \n{ }\t", true},
      {"null", false},
      {"[]", false},
      {R"("text")", false},
      {"7", false},
      {"{}{}", false},
      {"{} 1", false},
      {R"({"team_id":")" + team + R"(","team_id":")" + team + R"("})", false},
      {R"({"Team_id":")" + team + R"("})", false},
      {R"({"page_token":null})", false},
      {R"({"page_token":"p1"})", true},
      {R"({"page_token":"p1",})", false},
      {R"({"page_token" "p1"})", false},
      {R"({"page_token":"p1")", false},
      {R"({"page_token":"p\x"})", false},
      {R"({"page_token":1})", false},
      {"{\"page_token\":\"\xff\"}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Inbox(c.raw), c.ok) << c.raw;
}

TEST_F(TaskArguments, EmptyArgumentsAreAnEmptyObject) {
  for (std::string_view tool : kTaskToolNames) {
    // The callback accepts any object, so the required keys alone decide: a tool that has some
    // must refuse empty text, and a tool that has none must take it.
    bool none_required = Keys(tool).required.empty();
    EXPECT_EQ(DecodeTaskToolArguments(std::string_view(), Keys(tool), [](const jsonio::Value&) { return base::Ok(); }).ok(),
              none_required)
        << tool;
  }
}

// A syntax error comes back under the same sentinel and fixed message as other faults, so the
// caller learns neither the cause nor any part of the input.
TEST_F(TaskArguments, EveryFailureIsTheOneGenericError) {
  base::Result<ListTaskInboxInput> bad = DecodeTaskToolArguments<ListTaskInboxInput>("[", Keys("artifact_list_task_inbox"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(kErrInvalidTaskToolArguments));
  EXPECT_EQ(bad.error().message(), "invalid Task tool arguments");
}

TEST_F(TaskArguments, SizeLimit) {
  // {"page_token":"xxx…"} padded to an exact length.
  auto padded = [](std::size_t total) {
    // The head is 15 characters and the closing quote and brace are 2, so a total of 65536 leaves
    // 65519 for the token. The limit counts the whole text and is inclusive: 65536 bytes pass and
    // 65537 do not.
    std::string head = R"({"page_token":")";
    return head + std::string(total - head.size() - 2, 'x') + "\"}";
  };
  EXPECT_EQ(padded(65536).size(), 65536u);
  EXPECT_TRUE(Inbox(padded(65536)));
  EXPECT_FALSE(Inbox(padded(65537)));
}

TEST_F(TaskArguments, NestedDuplicatesAndDepth) {
  TaskToolKeys keys = Keys("artifact_add_task_comment");
  // Inserts the mentions as raw JSON into arguments that are otherwise valid, so each result
  // depends on the mentions alone.
  auto comment = [](std::string mentions) {
    return R"({"team_id":"t","task_public_id":"p","body":"b","idempotency_key":"k","mentions":)" + mentions + "}";
  };
  auto decode = [&](const std::string& raw) { return DecodeTaskToolArguments<AddTaskCommentInput>(raw, keys); };
  EXPECT_TRUE(decode(comment(R"([{"user_id":"u","agent_type":"codex"},{"user_id":"v","agent_type":null}])")).ok());
  EXPECT_FALSE(decode(comment(R"([{"user_id":"u","user_id":"v","agent_type":"codex"}])")).ok());
  EXPECT_FALSE(decode(comment(R"([{"user_id":"u","agent_type":"codex","role":"x"}])")).ok());
  EXPECT_FALSE(decode(comment(R"([{"user_id":1,"agent_type":"codex"}])")).ok());
  // These brackets take 20002 bytes, far below the size limit, so it is not the length that gets
  // them refused.
  EXPECT_FALSE(decode(comment(std::string(10001, '[') + std::string(10001, ']'))).ok());

  base::Result<AddTaskCommentInput> both = decode(comment(R"([{"user_id":"u","agent_type":"codex"},{"user_id":"v","agent_type":null}])"));
  ASSERT_TRUE(both.ok());
  ASSERT_EQ(both->mentions.size(), 2u);
  EXPECT_EQ(both->mentions[0].agent_type->string_value(), "codex");
  // A null agent_type is kept as a present JSON null, so the code behind the decoder can tell it
  // from a key that was left out.
  ASSERT_TRUE(both->mentions[1].agent_type.has_value());
  EXPECT_TRUE(both->mentions[1].agent_type->is_null());
}

// The same text is decoded into the same struct both times. Only the tool's key set differs, so
// comment_mode is refused for creating a task and accepted for submitting output.
TEST_F(TaskArguments, AllowedKeysFollowTheTool) {
  const std::string hash(64, 'a');
  const std::string with_mode = R"({"confirmation_hash":")" + hash + R"(","idempotency_key":"ck_1","comment_mode":"submit_only"})";
  EXPECT_FALSE(DecodeTaskToolArguments<CommitTaskOperationInput>(with_mode, Keys("artifact_commit_create_task")).ok());
  base::Result<CommitTaskOperationInput> submit =
      DecodeTaskToolArguments<CommitTaskOperationInput>(with_mode, Keys("artifact_commit_submit_task_output"));
  ASSERT_TRUE(submit.ok());
  EXPECT_EQ(submit->comment_mode, "submit_only");
}

TEST_F(TaskArguments, TypedDecodeRefusesWrongTypes) {
  TaskToolKeys keys = Keys("artifact_ack_task_context");
  auto ack = [&](std::string seq) {
    return DecodeTaskToolArguments<AckTaskContextInput>(
        R"({"team_id":"t","task_public_id":"p","idempotency_key":"k","processed_up_to_seq":)" + seq + "}", keys);
  };
  EXPECT_EQ(ack("42")->processed_up_to_seq, 42);
  // The last number is 2 to the 63rd, one more than a signed 64-bit integer can hold; it has to be
  // refused, not wrapped or rounded.
  for (const char* bad : {"4.5", "\"42\"", "{}", "9223372036854775808"}) EXPECT_FALSE(ack(bad).ok()) << bad;
}

// The walk on its own, with the errors of each kind of fault.
TEST(WalkTaskToolJSONValue, Errors) {
  // On success the walk returns whether the value was an object, and the object field holds that
  // answer; for failing cases it is not looked at.
  struct Case {
    const char* text;
    const base::Sentinel* error;  // null: succeeds
    bool object;
  };
  const Case cases[] = {
      {R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", nullptr, true},
      {"[1,[2,{}]]", nullptr, false},
      {R"("s")", nullptr, false},
      {R"({"a":1,"a":2})", &kErrDuplicateTaskToolField, false},
      {R"({"\u0061":1,"a":2})", &kErrDuplicateTaskToolField, false},
      {R"([{"x":[{"k":1,"k":1}]}])", &kErrDuplicateTaskToolField, false},
      // A stray closer is no value at all: the reader's own error.
      {"]", &jsonio::kSyntax, false},
      {"}", &jsonio::kSyntax, false},
      {"[1}", &kErrInvalidTaskToolArray, false},
      {R"({"a":1])", &kErrInvalidTaskToolObject, false},
      {"{", &kErrInvalidTaskToolObject, false},
      {"[1 2]", &jsonio::kSyntax, false},
      {"", &jsonio::kUnexpectedEnd, false},
      // Only the first value is walked.
      {"{} [", nullptr, true},
  };
  for (const Case& c : cases) {
    base::Result<bool> walked = WalkTaskToolJSONValue(c.text);
    if (c.error == nullptr) {
      ASSERT_OK(walked) << c.text;
      EXPECT_EQ(*walked, c.object) << c.text;
    } else {
      ASSERT_FALSE(walked.ok()) << c.text;
      EXPECT_TRUE(walked.error().Is(*c.error)) << c.text << ": " << walked.error().message();
    }
  }
}

TEST(WalkTaskToolJSONValue, DeepNestingFailsWithoutExhaustingTheStack) {
  // The two halves make 65536 bytes, the longest text the argument decoder accepts, so this is the
  // deepest nesting that could reach the walk through it.
  std::string deep = std::string(32768, '[') + std::string(32768, ']');
  base::Result<bool> walked = WalkTaskToolJSONValue(deep);
  ASSERT_FALSE(walked.ok());
  EXPECT_TRUE(walked.error().Is(jsonio::kTooDeep));
}

// A task tool as the server carries it: its arguments reach it as written, so a repeated key or a
// deep value inside them is answered with the tool's own invalid-input answer, for the request's
// id, on each host.
TEST_F(TaskArguments, TheToolAnswersArgumentsTheEnvelopeWillNotRead) {
  // The invalid-input answer is built for a host, so the exchange is repeated for each and
  // compared with that host's own answer.
  for (OptionalHost host : {OptionalHost(credentialstore::Host::kDudorazed), OptionalHost(credentialstore::Host::kCodex)}) {
    mcp::Server server({"morvane", "test"});
    mcp::Tool tool;
    tool.name = "artifact_list_task_inbox";
    tool.description = "inbox";
    tool.input_schema = schemas_.at(tool.name);
    // Captured by value below, so the handler has its own copy of the keys.
    TaskToolKeys keys = Keys(tool.name);
    ASSERT_TRUE(server
                    .AddRawTool(tool,
                                [keys, host](const base::Context&, mcp::ToolCall& call) -> base::Result<mcp::ToolResult> {
                                  // Decodes the text as it was written. In a parsed object a
                                  // repeated key could already have been merged, and there would
                                  // be nothing left to refuse.
                                  if (!DecodeTaskToolArguments<ListTaskInboxInput>(call.raw_arguments(), keys).ok()) {
                                    return InvalidTaskToolArgumentsResult(host);
                                  }
                                  return mcp::ToolResult{{mcp::Content::Text("decoded")}, std::nullopt, false, std::nullopt};
                                })
                    .ok());
    support::LiveServer live(server);
    live.Initialize();
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    const std::string invalid = testing::Text(mcp::ToJson(InvalidTaskToolArgumentsResult(host)));
    EXPECT_EQ(testing::Text(live.Call(tool.name, R"({"page_token":"a","page_token":"b"})")), invalid);
    EXPECT_EQ(testing::Text(live.Call(tool.name, R"({"page_token":)" + deep + "}")), invalid);
    // The valid call shows that the handler does decode, and that the two refusals before it left
    // the connection usable.
    EXPECT_EQ(live.Call(tool.name, R"({"page_token":"a"})").Find("content")->array()[0].Find("text")->string_value(),
              "decoded");
  }
}

}  // namespace
}  // namespace mcpserver
