/*
 * Builds the input schemas of the task tools from a small set of shared field schemas.
 * TaskToolSchemas makes one FieldSchemas value, lends it to the builder functions and returns a
 * fresh map keyed by tool name; the two functions at the end serve tools outside that map.
 * AddTaskTools in tools.cc looks each tool up here by name and also derives the keys for decoding
 * from the schema it finds. A property added, renamed or made optional here therefore changes
 * which arguments a call may carry, so the matching input record has to change with it.
 */
#include "mcpserver/task/schemas.h"

namespace mcpserver {
namespace {

// The field schemas several tool schemas share.
struct FieldSchemas {
  // Lowercase only: 123e4567-e89b-12d3-a456-426614174000 matches, the same text in capitals does
  // not. The third group is free, while the fourth must begin with 8, 9, a or b.
  mcp::Schema uuid = mcp::Schema::String().Pattern(
      "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  // The prefix and 16 characters make 18 in all. The prefixes keep the kinds of id apart: a tc_ id
  // fails here because its second character is not an underscore.
  mcp::Schema task_id = mcp::Schema::String().Pattern("^t_[A-Za-z0-9_-]{16}$");
  mcp::Schema artifact_slug = mcp::Schema::String().Pattern("^a_[A-Za-z0-9_-]{16}$");
  mcp::Schema comment_id = mcp::Schema::String().Pattern("^tc_[A-Za-z0-9_-]{16}$");
  // An empty token is refused, so a caller that has none leaves the optional property out.
  mcp::Schema page_token = mcp::Schema::String().MinLength(1);
  mcp::Schema idempotency_key = mcp::Schema::String().MinLength(1).MaxLength(128);
  // The same form LowerHex64 in sent_creations.cc asks for before a hash becomes part of a file
  // name.
  mcp::Schema confirmation_hash = mcp::Schema::String().Pattern("^[0-9a-f]{64}$");
  mcp::Schema task_status =
      mcp::Schema::String().Enum({"not_started", "in_progress", "pending_acceptance", "completed"});
  mcp::Schema comment_mode = mcp::Schema::String().Enum({"submit_only", "submit_with_ai_summary"});
  // Reads the uuid member, so it has to stay declared after it: default member initializers run in
  // declaration order.
  mcp::Schema mention = mcp::Schema::Object()
                            .Property("user_id", uuid)
                            .Property("agent_type", mcp::Schema::String()
                                                        .Enum({"dudorazed", "claude", "codex", "generic"})
                                                        .Description("提及成员的 AI 宿主类型；对方没有对应 AI 时传 JSON null。"));
};

// A commit names what was prepared only by its hash and key. The schema is returned by value, so a
// caller can add properties to its own without touching the other commit tools.
mcp::Schema CommitSchema(const FieldSchemas& p) {
  return mcp::Schema::Object()
      .Property("confirmation_hash", p.confirmation_hash)
      .Property("idempotency_key", p.idempotency_key);
}

// summary and goal are required but may be empty, while title needs at least one character. due_at
// and due_timezone are optional one by one; that they go together is told in their descriptions,
// not enforced by the schema. participants may be an empty array but may not repeat an id. The
// creation is also stored as a record that is read back under kMaxRecordBytes in
// sent_creations.cc, so longer limits here have to be weighed against that one.
mcp::Schema CreateTaskSchema(const FieldSchemas& p) {
  return mcp::Schema::Object()
      .Property("team_id", p.uuid)
      .Property("app_id", p.uuid)
      .Property("title", mcp::Schema::String().MinLength(1).MaxLength(512))
      .Property("summary", mcp::Schema::String().MaxLength(4096))
      .Property("goal", mcp::Schema::String().MaxLength(8192))
      .OptionalProperty("due_at",
                        mcp::Schema::String().Description("RFC3339 截止时间；必须与 due_timezone 同时提供或同时省略。"))
      .OptionalProperty("due_timezone", mcp::Schema::String().MinLength(1).Description(
                                            "IANA 时区名；必须与 due_at 同时提供或同时省略。"))
      .Property("participants", mcp::Schema::Array(p.uuid).MaxItems(200).UniqueItems());
}

// Only the team and the task are required. An optional text that is given must not be empty, so a
// caller with nothing to say omits the key. A title here ends at 200 characters, not at the 512 of
// a new task.
mcp::Schema SubmitTaskSchema(const FieldSchemas& p) {
  return mcp::Schema::Object()
      .Property("team_id", p.uuid)
      .Property("task_public_id", p.task_id)
      .OptionalProperty("workspace_root", mcp::Schema::String().MinLength(1))
      .OptionalProperty("artifact_slug", p.artifact_slug)
      .OptionalProperty("source_set_id", mcp::Schema::String().Pattern("^pf_[A-Za-z0-9_-]{24}$"))
      .OptionalProperty("action", mcp::Schema::String().Enum({"new", "update"}))
      .OptionalProperty("title", mcp::Schema::String().MinLength(1).MaxLength(200))
      .OptionalProperty("work_summary", mcp::Schema::String().MinLength(1).MaxLength(16384))
      .OptionalProperty("conclusion", mcp::Schema::String().MinLength(1).MaxLength(16384));
}

// reason is optional because an accepted decision needs none. That a rejection needs a non-empty
// one stands in the description; the schema alone accepts a rejection without it. Generations
// count from 1, so 0 is refused.
mcp::Schema DecideTaskSchema(const FieldSchemas& p) {
  return mcp::Schema::Object()
      .Property("team_id", p.uuid)
      .Property("task_public_id", p.task_id)
      .Property("artifact_slug", p.artifact_slug)
      .Property("submission_generation", mcp::Schema::Integer().Minimum(1))
      .Property("decision", mcp::Schema::String().Enum({"accepted", "rejected"}))
      .OptionalProperty("reason",
                        mcp::Schema::String().MaxLength(4096).Description("decision 为 rejected 时必须提供非空理由。"));
}

// mentions must be present even when nobody is mentioned, as an empty array. Unlike participants
// of a new task, its items are not declared unique.
mcp::Schema CommentSchema(const FieldSchemas& p) {
  return mcp::Schema::Object()
      .Property("team_id", p.uuid)
      .Property("task_public_id", p.task_id)
      .Property("body", mcp::Schema::String().MinLength(1).MaxLength(16384))
      .Property("mentions", mcp::Schema::Array(p.mention).MaxItems(20))
      .Property("idempotency_key", p.idempotency_key)
      .OptionalProperty("causation_comment_public_id", p.comment_id);
}

}  // namespace

// The transparent std::less<> lets callers look up a std::string_view without building a string.
// emplace keeps the first entry for a name, so a second schema under the same name would be
// dropped without notice.
std::map<std::string, mcp::Schema, std::less<>> TaskToolSchemas() {
  const FieldSchemas p;
  std::map<std::string, mcp::Schema, std::less<>> schemas;
  // The one tool here without a required property: an empty object is a valid call.
  schemas.emplace("artifact_list_task_inbox", mcp::Schema::Object()
                                                  .OptionalProperty("team_id", p.uuid)
                                                  .OptionalProperty("page_token", p.page_token));
  schemas.emplace("artifact_get_task_context", mcp::Schema::Object()
                                                   .Property("team_id", p.uuid)
                                                   .Property("task_public_id", p.task_id)
                                                   .OptionalProperty("page_token", p.page_token));
  // A sequence of 0 is allowed, unlike the submission generation, which starts at 1.
  schemas.emplace("artifact_ack_task_context", mcp::Schema::Object()
                                                   .Property("team_id", p.uuid)
                                                   .Property("task_public_id", p.task_id)
                                                   .Property("processed_up_to_seq", mcp::Schema::Integer().Minimum(0))
                                                   .Property("idempotency_key", p.idempotency_key));
  schemas.emplace("artifact_prepare_create_task", CreateTaskSchema(p));
  schemas.emplace("artifact_commit_create_task", CommitSchema(p));
  // The two enums by themselves admit 16 pairs, such as not_started to completed. The description
  // narrows them to four, so a change to the permitted moves has to be made in that text too.
  schemas.emplace("artifact_prepare_update_task_status",
                  mcp::Schema::Object()
                      .Property("team_id", p.uuid)
                      .Property("task_public_id", p.task_id)
                      .Property("expected_status", p.task_status)
                      .Property("next_status", p.task_status)
                      .Description("仅允许 expected_status -> next_status 组合：not_started -> in_progress、in_progress -> "
                                   "completed、pending_acceptance -> completed、completed -> in_progress。"));
  schemas.emplace("artifact_commit_update_task_status", CommitSchema(p));
  schemas.emplace("artifact_prepare_submit_task_output", SubmitTaskSchema(p));
  // comment_mode is required when a submission is marked dispatched, but optional when it is
  // committed below.
  schemas.emplace("artifact_mark_task_submit_dispatched",
                  CommitSchema(p).Property("comment_mode", p.comment_mode));
  schemas.emplace("artifact_commit_submit_task_output",
                  CommitSchema(p)
                      .OptionalProperty("resume_after_retry_limit", mcp::Schema::Boolean())
                      .OptionalProperty("comment_mode", p.comment_mode));
  schemas.emplace("artifact_prepare_decide_task_output", DecideTaskSchema(p));
  schemas.emplace("artifact_commit_decide_task_output", CommitSchema(p));
  schemas.emplace("artifact_add_task_comment", CommentSchema(p));
  return schemas;
}

// Each FieldSchemas() is a temporary that lasts until the end of the return statement, so the
// member taken from it is still alive while Property runs.
mcp::Schema TaskAppToolSchema() {
  return mcp::Schema::Object()
      .Property("team_id", FieldSchemas().uuid)
      .Property("task_public_id", FieldSchemas().task_id);
}

// Takes no team_id: the task's public id is the whole question.
mcp::Schema ResolveTaskSchema() {
  return mcp::Schema::Object().Property("task_public_id", FieldSchemas().task_id);
}

}  // namespace mcpserver
