// Task confirmation cards and the DudoRazed form of task outputs.
#include <gtest/gtest.h>

#include "jsonio/read.h"
#include "mcpserver/live_server.h"
#include "mcpserver/parse_json.h"
#include "mcpserver/task/results.h"
#include "support/status.h"

namespace mcpserver {
namespace {

using testing::Text;

// One confirmation hash serves every case: inputs splice it in and expected texts splice it back,
// so a lost or altered hash breaks an exact comparison. Where an input has a hash but no
// idempotency key, the expected key is "ck_" followed by these 64 characters.
const std::string kHash(64, 'c');

using testing::ParseJson;

// Kind and JSON are chosen independently, so a case can pair a record with a status or next action
// that does not belong to it, such as a commit record that says "prepared".
TaskOutput Output(TaskOutputKind kind, const std::string& json) { return TaskOutput{kind, ParseJson(json)}; }

// The card of a result, copied out so that it outlives the result.
std::optional<jsonio::Value> Card(const std::optional<mcp::ToolResult>& result) {
  // No result, a result without meta and meta without the card all come back as nullopt, so
  // has_value() answers the one question the tests ask. The order matters, since each check guards
  // the dereference after it.
  if (!result || !result->meta || result->meta->Find("morvaneConfirmation") == nullptr) return std::nullopt;
  return *result->meta->Find("morvaneConfirmation");
}

// Every shaped output read through here is also held to the DudoRazed form: one content item, no
// structured content and no meta, which leaves the text as the carrier of everything. The checks
// are EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
std::string DudoRazedText(const TaskOutput& output) {
  mcp::ToolResult result = DudoRazedTaskToolResult(output);
  EXPECT_EQ(result.content.size(), 1u);
  EXPECT_FALSE(result.structured_content.has_value());
  EXPECT_FALSE(result.meta.has_value());
  // With no content the size check has already failed; returning an empty string avoids indexing
  // an empty vector and lets the test go on.
  return result.content.empty() ? std::string() : result.content[0].text;
}

// Sends one output through both forms, so the card and the DudoRazed text are seen to derive from
// the same members.
TEST(TaskConfirmationResult, PreparedStatusChange) {
  TaskOutput output = Output(TaskOutputKind::kPrepareTaskStatus,
                             R"({"status":"prepared","task":{"title":"周报"},"expected_status":"not_started",)"
                             R"("next_status":"in_progress","confirmation_hash":")" + kHash + R"(","next_action":"commit_task_status"})");
  std::optional<mcp::ToolResult> result = TaskConfirmationResult(output);
  // Fatal, because the lines below dereference both the result and the card.
  ASSERT_TRUE(Card(result).has_value());
  EXPECT_TRUE(result->content.empty());
  // Comparing the whole text pins the order of the members and the values used when the output has
  // nothing to offer: dispatch_tool is "", comment_modes is null and both flags are false. The
  // description joins the two statuses, here "not_started -> in_progress", and commit_args
  // receives the key derived from the hash.
  EXPECT_EQ(Text(*Card(result)),
            R"({"kind":"task_status","title":"更新任务状态","description":"not_started -> in_progress","confirm_label":"确认更新",)"
            R"("commit_tool":"artifact_commit_update_task_status","dispatch_tool":"","commit_args":{"confirmation_hash":")" + kHash +
                R"(","idempotency_key":"ck_)" + kHash + R"("},"title_required":false,"target_choice":false,"work_summary":"",)"
                R"("conclusion":"","comment_modes":null})");

  // The DudoRazed form renames next_action to action, lifts task.title to task_title, adds message
  // and fallback_action, and writes members in alphabetical order. Unlike the card, it shows no
  // derived idempotency key for a status change; the prepared submission further down does.
  EXPECT_EQ(DudoRazedText(output),
            R"({"action":"commit_task_status","confirmation_hash":")" + kHash +
                R"(","expected_status":"not_started","fallback_action":"await_dudorazed_manual_input",)"
                R"("message":"请确认把任务《周报》的状态从 not_started 改为 in_progress。","next_status":"in_progress",)"
                R"("status":"prepared","task_title":"周报"})");
}

// A card needs three things to agree: a prepare kind, the status "prepared" and the next action
// belonging to that kind. The refusing rows each depart from this in one place, for example a
// status record whose next action is commit_create_task.
TEST(TaskConfirmationResult, CardsByRecord) {
  struct Case {
    const char* name;
    TaskOutputKind kind;
    // Owns its text, because several rows are built by concatenation and a pointer into such a
    // temporary would dangle once the table is initialized.
    std::string json;
    const char* title;  // null: no card
    const char* description;
    const char* label;
  };
  // Starts with a comma so that it can follow the last member of a row's object; the row adds the
  // closing brace itself.
  const std::string hash = R"(,"confirmation_hash":")" + kHash + "\"";
  // Accepting and rejecting share one title and differ in description and label, so the decision
  // is what selects the button text. The last row has an allowed comment mode and still gets no
  // card, because its next action is commit_task_submit; TaskToolResult turns that into
  // confirm_task_submit before a card is made, as the host test below shows.
  const Case cases[] = {
      {"create", TaskOutputKind::kPrepareCreateTask, R"({"status":"prepared","title":"新任务","next_action":"commit_create_task")" + hash + "}",
       "创建任务", "新任务", "确认创建"},
      {"accept", TaskOutputKind::kPrepareDecideTaskOutput,
       R"({"status":"prepared","decision":"accepted","next_action":"commit_task_decision")" + hash + "}", "验收任务产出物", "accepted", "确认验收"},
      {"reject", TaskOutputKind::kPrepareDecideTaskOutput,
       R"({"status":"prepared","decision":"rejected","next_action":"commit_task_decision")" + hash + "}", "验收任务产出物", "rejected", "确认退回"},
      {"not prepared", TaskOutputKind::kPrepareCreateTask, R"({"status":"created","next_action":"commit_create_task"})", nullptr, "", ""},
      {"other next action", TaskOutputKind::kPrepareTaskStatus, R"({"status":"prepared","next_action":"commit_create_task"})", nullptr, "", ""},
      {"commit record", TaskOutputKind::kCommitCreateTask, R"({"status":"prepared","next_action":"commit_create_task"})", nullptr, "", ""},
      {"other record", TaskOutputKind::kOther, R"({"status":"prepared","next_action":"commit_create_task"})", nullptr, "", ""},
      {"submit still to dispatch", TaskOutputKind::kPrepareSubmitTask,
       R"({"status":"prepared","next_action":"commit_task_submit","allowed_comment_modes":["submit_only"]})", nullptr, "", ""},
  };
  for (const Case& c : cases) {
    std::optional<jsonio::Value> card = Card(TaskConfirmationResult(Output(c.kind, c.json)));
    // A row without a title checks only that the card is absent; its description and label are
    // placeholders that are not compared.
    if (c.title == nullptr) {
      EXPECT_FALSE(card.has_value()) << c.name;
      continue;
    }
    // Fatal for the whole table: the lookups below dereference the card, so a missing one ends the
    // loop and later rows do not run.
    ASSERT_TRUE(card.has_value()) << c.name;
    EXPECT_EQ(card->Find("title")->string_value(), c.title) << c.name;
    EXPECT_EQ(card->Find("description")->string_value(), c.description) << c.name;
    EXPECT_EQ(card->Find("confirm_label")->string_value(), c.label) << c.name;
  }
}

// Builds a complete prepared submission. The modes are pasted in as raw JSON, so a caller can pass
// an array, [] or null, and extra must begin with a comma because it lands just before the closing
// brace. The default next action is the one that yields a card.
std::string SubmitJson(const std::string& modes, const std::string& extra = "",
                       const std::string& next_action = "confirm_task_submit") {
  return R"({"status":"prepared","next_action":")" + next_action + R"(","task_title":"周报","artifact_title":"看板",)"
         R"("file_count":5,"total_bytes":2048,"paths":["a.html","b.css","c.js","d.png","e.svg"],"confirmation_hash":")" +
         kHash + R"(","work_summary":"做了什么","conclusion":"结论","allowed_comment_modes":)" + modes + extra + "}";
}

// Covers what only a submission's card has: a dispatch tool beside the commit tool, the work
// summary and one button per allowed comment mode.
TEST(TaskConfirmationResult, SubmitCard) {
  std::optional<jsonio::Value> one = Card(TaskConfirmationResult(Output(TaskOutputKind::kPrepareSubmitTask, SubmitJson(R"(["submit_only"])"))));
  ASSERT_TRUE(one.has_value());
  // Five paths are shortened to the first three and closed with 等, while the count still says 5.
  // The parts are joined by " · ".
  EXPECT_EQ(one->Find("description")->string_value(), "任务《周报》 · 产出物《看板》 · 5 个文件 · 2048 字节 · a.html、b.css、c.js 等");
  EXPECT_EQ(one->Find("dispatch_tool")->string_value(), "artifact_mark_task_submit_dispatched");
  EXPECT_EQ(one->Find("commit_tool")->string_value(), "artifact_commit_submit_task_output");
  EXPECT_EQ(one->Find("work_summary")->string_value(), "做了什么");
  // With a single allowed mode there is a single button, carrying the plain confirm label.
  EXPECT_EQ(Text(*one->Find("comment_modes")), R"([{"label":"确认发布","value":"submit_only"}])");

  // Two modes give two buttons in the order listed. This input also brings its own idempotency
  // key, which must win over the one derived from the hash.
  std::optional<jsonio::Value> two = Card(TaskConfirmationResult(Output(
      TaskOutputKind::kPrepareSubmitTask, SubmitJson(R"(["submit_only","submit_with_ai_summary"])", R"(,"idempotency_key":"ck_own")"))));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(Text(*two->Find("comment_modes")),
            R"([{"label":"确认发布","value":"submit_only"},{"label":"确认发布且发布 AI 摘要评论","value":"submit_with_ai_summary"}])");
  EXPECT_EQ(two->Find("commit_args")->Find("idempotency_key")->string_value(), "ck_own");

  // The mode list has to match a known form, not merely contain known names: reversing the
  // accepted pair, offering the AI summary alone, an empty list and null each leave the submission
  // without a card.
  for (const char* modes : {R"(["submit_with_ai_summary","submit_only"])", "[]", R"(["submit_with_ai_summary"])", "null"}) {
    EXPECT_FALSE(Card(TaskConfirmationResult(Output(TaskOutputKind::kPrepareSubmitTask, SubmitJson(modes)))).has_value()) << modes;
  }
}

// Titles that are absent take their separator with them, so the first part present opens the text.
// The counts are written even when they are zero.
TEST(TaskSubmitCardDescription, Parts) {
  EXPECT_EQ(TaskSubmitCardDescription(ParseJson(R"({"file_count":0,"total_bytes":0})")), "0 个文件 · 0 字节");
  EXPECT_EQ(TaskSubmitCardDescription(ParseJson(R"({"artifact_title":"看板","file_count":2,"total_bytes":10,"paths":["a","b"]})")),
            "产出物《看板》 · 2 个文件 · 10 字节 · a、b");
  // No paths give an empty summary, which the description leaves out: the first case above ends at
  // the byte count with no trailing separator.
  EXPECT_EQ(TaskSubmitPathSummary({}), "");
  // Three paths is the boundary: all three are named without 等, and the fourth path below is what
  // brings it in.
  EXPECT_EQ(TaskSubmitPathSummary({"a", "b", "c"}), "a、b、c");
  EXPECT_EQ(TaskSubmitPathSummary({"a", "b", "c", "d"}), "a、b、c 等");
}

TEST(DudoRazedTaskToolResult, PreparedSubmission) {
  // The extras show what survives shaping: a zero retry count, a false limit flag and comment_mode
  // are kept, while schema_version is dropped from a submission. All five paths are listed, unlike
  // on the card, and the derived idempotency key is included.
  EXPECT_EQ(DudoRazedText(Output(TaskOutputKind::kPrepareSubmitTask,
                                 SubmitJson(R"(["submit_only"])",
                                            R"(,"automatic_retry_count":0,"retry_limit_reached":false,"comment_mode":"submit_only","schema_version":"x")",
                                            "confirm_task_submit_in_dudorazed"))),
            R"({"action":"confirm_task_submit_in_dudorazed","allowed_comment_modes":["submit_only"],"artifact_title":"看板",)"
            R"("automatic_retry_count":0,"comment_mode":"submit_only","conclusion":"结论","confirmation_hash":")" + kHash +
                R"(","fallback_action":"await_dudorazed_manual_input","file_count":5,"idempotency_key":"ck_)" + kHash +
                R"(","message":"请确认把产出物《看板》提交到任务《周报》：5 个文件，共 2048 字节。",)"
                R"("paths":["a.html","b.css","c.js","d.png","e.svg"],"retry_limit_reached":false,"status":"prepared",)"
                R"("task_title":"周报","total_bytes":2048,"work_summary":"做了什么"})");
}

// The message depends on kind, status and next action together, so rows that share a status can
// still differ.
TEST(DudoRazedTaskToolResult, Messages) {
  struct Case {
    const char* name;
    TaskOutputKind kind;
    const char* json;
    const char* message;
  };
  // The next action can outweigh the status: rate_limited with retry_commit_task_status says the
  // outcome is unknown, while rate_limited with prepare_create_task says the operation did not
  // complete. In the same way status_conflict with continue_task reports the change as already in
  // effect. A creation without a title falls back to a general request to confirm.
  const Case cases[] = {
      {"rejection", TaskOutputKind::kPrepareDecideTaskOutput,
       R"({"status":"prepared","next_action":"commit_task_decision","decision":"rejected","task":{"title":"T"},"output":{"title":"A"}})",
       "请确认退回任务《T》的产出物《A》。"},
      {"acceptance", TaskOutputKind::kPrepareDecideTaskOutput,
       R"({"status":"prepared","next_action":"commit_task_decision","decision":"accepted","task":{"title":"T"},"output":{"title":"A"}})",
       "请确认验收任务《T》的产出物《A》。"},
      {"creation", TaskOutputKind::kPrepareCreateTask, R"({"status":"prepared","next_action":"commit_create_task","title":"T"})",
       "请确认创建任务《T》。"},
      {"nothing to name", TaskOutputKind::kPrepareCreateTask, R"({"status":"prepared","next_action":"commit_create_task"})",
       "请让用户确认这次操作，或者取消。"},
      {"already confirmed", TaskOutputKind::kPrepareSubmitTask,
       R"({"status":"prepared","next_action":"commit_task_submit","idempotency_key":"ck_x","paths":["a"],"artifact_title":"A"})",
       "这次操作已经确认过，正在按同一次确认继续，不需要再次确认。"},
      {"created", TaskOutputKind::kCommitCreateTask, R"({"status":"created","task":{"title":"T"}})", "这次操作已经完成。"},
      {"submitted", TaskOutputKind::kCommitSubmitTask, R"({"status":"submitted"})", "已提交到任务，正在等待验收。"},
      {"existing output", TaskOutputKind::kCommitSubmitTask, R"({"status":"existing_output_decision_required","artifact_title":"A"})",
       "这个任务已经有产出物《A》，只能更新它并提交，或者取消。"},
      {"lease", TaskOutputKind::kCommitSubmitTask, R"({"status":"lease_unavailable"})", "这个产出物正被其他人编辑，稍后再试。"},
      {"other", TaskOutputKind::kCommitSubmitTask, R"({"status":"quota_exceeded"})", "这次操作没有完成，请按 action 字段处理当前状态。"},
      // A change that went out unanswered is never called undone: sent again, or looked for.
      {"sent, answer lost", TaskOutputKind::kCommitCreateTask,
       R"({"status":"server_unavailable","next_action":"retry_commit_create_task"})",
       "暂时无法确认这次操作是否完成；请稍后用同一操作重试，不要重新准备。"},
      {"sent again, rate limited", TaskOutputKind::kCommitTaskStatus,
       R"({"status":"rate_limited","next_action":"retry_commit_task_status"})",
       "暂时无法确认这次操作是否完成；请稍后用同一操作重试，不要重新准备。"},
      {"comment sent, answer lost", TaskOutputKind::kOther,
       R"({"status":"server_unavailable","next_action":"retry_add_task_comment"})",
       "暂时无法确认这次操作是否完成；请稍后用同一操作重试，不要重新准备。"},
      {"creation let go", TaskOutputKind::kCommitCreateTask,
       R"({"status":"outcome_unknown","next_action":"list_task_inbox"})",
       "任务可能已经创建，但结果无法确认；请先查看任务收件箱，没有这个任务再重新准备。"},
      {"decision let go", TaskOutputKind::kCommitDecideTaskOutput,
       R"({"status":"outcome_unknown","next_action":"get_task_context"})",
       "这次操作可能已经完成，但结果无法确认；请先读取任务查看，确认这次更改不在其中再重新准备。"},
      {"status already there", TaskOutputKind::kPrepareTaskStatus,
       R"({"status":"status_conflict","next_action":"continue_task"})", "这次更改在任务上已经生效，请继续任务。"},
      {"status changed by someone else", TaskOutputKind::kPrepareTaskStatus,
       R"({"status":"status_conflict","next_action":"prepare_task_status"})", "这次操作没有完成，请按 action 字段处理当前状态。"},
      {"confirmation not committable here", TaskOutputKind::kCommitTaskStatus,
       R"({"status":"prepare_required","next_action":"prepare_task_status"})", "这次确认已不能提交，请按 action 字段重新准备。"},
      {"refused the first time", TaskOutputKind::kCommitCreateTask,
       R"({"status":"rate_limited","next_action":"prepare_create_task"})", "这次操作没有完成，请按 action 字段处理当前状态。"},
  };
  for (const Case& c : cases) {
    // Parsed again so that the row compares the message alone; the helper still checks the form of
    // every row's result.
    jsonio::Value shaped = ParseJson(DudoRazedText(Output(c.kind, c.json)));
    ASSERT_NE(shaped.Find("message"), nullptr) << c.name;
    EXPECT_EQ(shaped.Find("message")->string_value(), c.message) << c.name;
  }
  // The "already confirmed" case again, for a member the table does not look at: with an
  // idempotency key and commit_task_submit there is nothing left to ask, so the fallback that
  // waits for manual input must be absent.
  jsonio::Value confirmed = ParseJson(DudoRazedText(Output(TaskOutputKind::kPrepareSubmitTask,
                                                       R"({"status":"prepared","next_action":"commit_task_submit","idempotency_key":"ck_x"})")));
  EXPECT_EQ(confirmed.Find("fallback_action"), nullptr);
}

// Zero and false are meaningful answers about retries, so shaping must not drop them as if they
// were empty. No fallback is added, since nothing is waiting for the person.
TEST(DudoRazedTaskToolResult, CommitOfSubmissionKeepsZeroRetryMembers) {
  EXPECT_EQ(DudoRazedText(Output(TaskOutputKind::kCommitSubmitTask,
                                 R"({"status":"submitted","next_action":"wait_for_acceptance","revision":3,"automatic_retry_count":0,)"
                                 R"("retry_limit_reached":false,"summary_comment_status":"added","task_title":"T"})")),
            R"({"action":"wait_for_acceptance","automatic_retry_count":0,"message":"已提交到任务，正在等待验收。",)"
            R"("retry_limit_reached":false,"revision":3,"status":"submitted","summary_comment_status":"added","task_title":"T"})");
}

TEST(DudoRazedTaskToolResult, OtherOutputs) {
  // Sorting reaches into nested objects: z, a, f come out as a, f, z. Numbers pass through a
  // double, so 9007199254740993, which is 2^53 + 1, rounds to 9007199254740992, and 1.50 is
  // written as 1.5. Here schema_version is kept, unlike for a submission.
  EXPECT_EQ(DudoRazedText(Output(TaskOutputKind::kOther,
                                 R"({"schema_version":"morvane.task-inbox/v1","status":"ok","next_action":"read_task_context",)"
                                 R"("items":[{"z":1,"a":9007199254740993,"f":1.50}]})")),
            R"({"action":"read_task_context","items":[{"a":9007199254740992,"f":1.5,"z":1}],"message":"已读取最新任务信息。",)"
            R"("schema_version":"morvane.task-inbox/v1","status":"ok"})");
  // A missing next action still yields an action member, set to null, so a reader can rely on the
  // key.
  EXPECT_EQ(DudoRazedText(Output(TaskOutputKind::kOther, R"({"status":"invalid_input"})")),
            R"({"action":null,"message":"这次操作没有完成，请按 action 字段处理当前状态。","status":"invalid_input"})");

  // Called directly because DudoRazedText does not hand back the error flag. An output without a
  // usable value becomes a fixed error object that tells the agent to stop.
  mcp::ToolResult failed = DudoRazedTaskToolResult(TaskOutput{TaskOutputKind::kOther, jsonio::Value()});
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.content[0].text, R"({"action":"stop_terminal","message":"Morvane 暂时无法返回这次结果。","status":"service_unavailable"})");
}

}  // namespace
}  // namespace mcpserver

namespace mcpserver {
namespace {

// The same prepared submission is given to both hosts; each has to stop for the person, but the
// signal travels differently.
TEST(TaskToolResult, PreparedSubmitWaitsForThePersonOnEachHost) {
  const std::string prepared = R"({"status":"prepared","next_action":"commit_task_submit","confirmation_hash":")" + kHash +
                               R"(","allowed_comment_modes":["submit_only"],"file_count":1,"total_bytes":2})";
  mcp::ToolResult codex = TaskToolResult(Output(TaskOutputKind::kPrepareSubmitTask, prepared), credentialstore::Host::kCodex);
  ASSERT_TRUE(codex.structured_content.has_value());
  // The input said commit_task_submit. Without an idempotency key nobody has confirmed yet, so the
  // next action is rewritten to the confirming step.
  EXPECT_EQ(codex.structured_content->Find("next_action")->string_value(), "confirm_task_submit");
  // The text repeats the structured content exactly, so a client that reads only one of them
  // misses nothing.
  EXPECT_EQ(codex.content[0].text, mcp::WriteJson(*codex.structured_content));
  ASSERT_TRUE(codex.meta.has_value());
  EXPECT_EQ(codex.meta->Find("morvaneConfirmation")->Find("kind")->string_value(), "submit_task_output");

  mcp::ToolResult shaped = TaskToolResult(Output(TaskOutputKind::kPrepareSubmitTask, prepared), credentialstore::Host::kDudorazed);
  // For this host the whole answer is in the text, and the confirmation is expressed by action and
  // fallback_action instead of a card.
  EXPECT_FALSE(shaped.structured_content.has_value());
  EXPECT_FALSE(shaped.meta.has_value());
  jsonio::Value dudorazed = ParseJson(shaped.content[0].text);
  EXPECT_EQ(dudorazed.Find("action")->string_value(), "confirm_task_submit_in_dudorazed");
  EXPECT_EQ(dudorazed.Find("fallback_action")->string_value(), "await_dudorazed_manual_input");

  // Once an idempotency key exists the commit goes ahead, and there is no card.
  mcp::ToolResult keyed = TaskToolResult(
      Output(TaskOutputKind::kPrepareSubmitTask, R"({"status":"prepared","next_action":"commit_task_submit","idempotency_key":"ck_k"})"),
      credentialstore::Host::kCodex);
  EXPECT_EQ(keyed.structured_content->Find("next_action")->string_value(), "commit_task_submit");
  EXPECT_FALSE(keyed.meta.has_value());
}

// Both hosts mark the result as an error. Codex gets a plain sentence, DudoRazed an object with
// the same action, message and status members as its other outputs.
TEST(TaskToolResult, InvalidArguments) {
  mcp::ToolResult codex = InvalidTaskToolArgumentsResult(credentialstore::Host::kCodex);
  EXPECT_TRUE(codex.is_error);
  EXPECT_EQ(codex.content[0].text, "invalid Task tool arguments");
  mcp::ToolResult dudorazed = InvalidTaskToolArgumentsResult(credentialstore::Host::kDudorazed);
  EXPECT_TRUE(dudorazed.is_error);
  EXPECT_EQ(dudorazed.content[0].text,
            R"({"action":"stop_terminal","message":"任务工具参数无效，请重新核对当前操作。","status":"invalid_input"})");
}

}  // namespace
}  // namespace mcpserver
