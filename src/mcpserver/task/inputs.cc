/*
 * Turns the JSON arguments of the task tools into typed input records. Each FromJson passes Read a
 * lambda that pairs the JSON keys with the record's members; Read runs it over a strict reader and
 * hands out the record only if the reader finishes without an error. The lambdas test no value for
 * emptiness, range or known words, so a record that was read successfully may still hold a request
 * that makes no sense. No state is shared between calls.
 */
#include "mcpserver/task/inputs.h"

#include "jsonio/object_reader.h"

namespace mcpserver {
namespace {

using jsonio::ObjectReader;

// Applies to all the records below: a key that no lambda names is refused. A member added to a
// record must therefore be named in its lambda too, or callers that send it are turned away.
constexpr jsonio::UndeclaredKeys kStrict = jsonio::UndeclaredKeys::kRefuse;

// The lambda returns nothing, so it cannot report a bad member itself; errors surface when the
// reader is finished.
template <class T, class Fill>
base::Result<T> Read(const jsonio::Value& json, Fill fill) {
  // A member the reader leaves untouched keeps the default from the record's declaration; plain
  // integers and flags have no other source of a starting value.
  T record;
  ObjectReader reader(json, kStrict);
  fill(reader, record);
  // Has to come after the lambda has named its keys and before the record is returned, so that a
  // half-filled record never reaches the caller.
  RETURN_IF_ERROR(reader.Finish());
  return record;
}

}  // namespace

base::Result<ListTaskInboxInput> ListTaskInboxInput::FromJson(const jsonio::Value& json) {
  return Read<ListTaskInboxInput>(json, [](ObjectReader& r, ListTaskInboxInput& in) {
    r.String("team_id", in.team_id).String("page_token", in.page_token);
  });
}

base::Result<GetTaskContextInput> GetTaskContextInput::FromJson(const jsonio::Value& json) {
  return Read<GetTaskContextInput>(json, [](ObjectReader& r, GetTaskContextInput& in) {
    r.String("team_id", in.team_id).String("task_public_id", in.task_public_id).String("page_token", in.page_token);
  });
}

base::Result<AckTaskContextInput> AckTaskContextInput::FromJson(const jsonio::Value& json) {
  return Read<AckTaskContextInput>(json, [](ObjectReader& r, AckTaskContextInput& in) {
    r.String("team_id", in.team_id)
        .String("task_public_id", in.task_public_id)
        .Int64("processed_up_to_seq", in.processed_up_to_seq)
        .String("idempotency_key", in.idempotency_key);
  });
}

// The due date and its time zone stay two separate texts here; they are neither parsed nor
// combined. The coordinator keeps this record beside the prepared creation as the agent's request.
base::Result<PrepareCreateTaskInput> PrepareCreateTaskInput::FromJson(const jsonio::Value& json) {
  return Read<PrepareCreateTaskInput>(json, [](ObjectReader& r, PrepareCreateTaskInput& in) {
    r.String("team_id", in.team_id)
        .String("app_id", in.app_id)
        .String("title", in.title)
        .String("summary", in.summary)
        .String("goal", in.goal)
        .String("due_at", in.due_at)
        .String("due_timezone", in.due_timezone)
        .Strings("participants", in.participants);
  });
}

// One record serves the commits of a creation, a status change and an output decision, so
// `comment_mode` and `resume_after_retry_limit` are accepted for each of them.
base::Result<CommitTaskOperationInput> CommitTaskOperationInput::FromJson(const jsonio::Value& json) {
  return Read<CommitTaskOperationInput>(json, [](ObjectReader& r, CommitTaskOperationInput& in) {
    r.String("confirmation_hash", in.confirmation_hash)
        .String("idempotency_key", in.idempotency_key)
        .String("comment_mode", in.comment_mode)
        .Bool("resume_after_retry_limit", in.resume_after_retry_limit);
  });
}

// The two statuses are not compared here, so a request naming the same word twice passes this
// step.
base::Result<PrepareTaskStatusInput> PrepareTaskStatusInput::FromJson(const jsonio::Value& json) {
  return Read<PrepareTaskStatusInput>(json, [](ObjectReader& r, PrepareTaskStatusInput& in) {
    r.String("team_id", in.team_id)
        .String("task_public_id", in.task_public_id)
        .String("expected_status", in.expected_status)
        .String("next_status", in.next_status);
  });
}

base::Result<PrepareSubmitTaskInput> PrepareSubmitTaskInput::FromJson(const jsonio::Value& json) {
  return Read<PrepareSubmitTaskInput>(json, [](ObjectReader& r, PrepareSubmitTaskInput& in) {
    r.String("team_id", in.team_id)
        .String("task_public_id", in.task_public_id)
        .String("workspace_root", in.workspace_root)
        .String("artifact_slug", in.artifact_slug)
        .String("source_set_id", in.source_set_id)
        .String("action", in.action)
        .String("title", in.title)
        .String("work_summary", in.work_summary)
        .String("conclusion", in.conclusion);
  });
}

// Unlike the commit record, this one does not name `resume_after_retry_limit`, so sending that key
// is refused.
base::Result<MarkTaskSubmitDispatchedInput> MarkTaskSubmitDispatchedInput::FromJson(const jsonio::Value& json) {
  return Read<MarkTaskSubmitDispatchedInput>(json, [](ObjectReader& r, MarkTaskSubmitDispatchedInput& in) {
    r.String("confirmation_hash", in.confirmation_hash)
        .String("idempotency_key", in.idempotency_key)
        .String("comment_mode", in.comment_mode);
  });
}

base::Result<PrepareDecideTaskOutputInput> PrepareDecideTaskOutputInput::FromJson(const jsonio::Value& json) {
  return Read<PrepareDecideTaskOutputInput>(json, [](ObjectReader& r, PrepareDecideTaskOutputInput& in) {
    r.String("team_id", in.team_id)
        .String("task_public_id", in.task_public_id)
        .String("artifact_slug", in.artifact_slug)
        .Int64("submission_generation", in.submission_generation)
        .String("decision", in.decision)
        .String("reason", in.reason);
  });
}

base::Result<AddTaskCommentInput> AddTaskCommentInput::FromJson(const jsonio::Value& json) {
  return Read<AddTaskCommentInput>(json, [](ObjectReader& r, AddTaskCommentInput& in) {
    r.String("team_id", in.team_id)
        .String("task_public_id", in.task_public_id)
        .String("body", in.body)
        .Objects("mentions",
                 [&in](ObjectReader& m) {
                   // The callback appends one mention and fills it in place. The reference must
                   // not be kept beyond the callback, since appending the next mention may move
                   // the earlier ones.
                   TaskCommentMentionInput& mention = in.mentions.emplace_back();
                   // Kept as raw JSON and accepted whatever its type: a number is stored just as a
                   // text would be. Code that uses `agent_type` has to check the type first.
                   m.String("user_id", mention.user_id).Field("agent_type", [&mention](const jsonio::Value& v) {
                     mention.agent_type = v;
                     return base::Ok();
                   });
                 })
        .String("idempotency_key", in.idempotency_key)
        .String("causation_comment_public_id", in.causation_comment_public_id);
  });
}

// The only task record here without a `team_id` that still names a task by its public id; a
// `team_id` sent along is refused as an undeclared key.
base::Result<ResolveTaskInput> ResolveTaskInput::FromJson(const jsonio::Value& json) {
  return Read<ResolveTaskInput>(json,
                                [](ObjectReader& r, ResolveTaskInput& in) { r.String("task_public_id", in.task_public_id); });
}

base::Result<PrepareTaskAppInput> PrepareTaskAppInput::FromJson(const jsonio::Value& json) {
  return Read<PrepareTaskAppInput>(json, [](ObjectReader& r, PrepareTaskAppInput& in) {
    r.String("team_id", in.team_id).String("task_public_id", in.task_public_id);
  });
}

}  // namespace mcpserver
