// The typed input records of the task tools, decoded strictly from their arguments: a member
// the record does not declare fails at every depth, and a value of the wrong JSON type fails.
// JSON keys are the field names, in field order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "jsonio/value.h"

namespace mcpserver {

// Keys: team_id, page_token.
struct ListTaskInboxInput {
  std::string team_id;
  std::string page_token;
  static base::Result<ListTaskInboxInput> FromJson(const jsonio::Value& json);
};

// Keys: team_id, task_public_id, page_token.
struct GetTaskContextInput {
  std::string team_id;
  std::string task_public_id;
  std::string page_token;
  static base::Result<GetTaskContextInput> FromJson(const jsonio::Value& json);
};

// Keys: team_id, task_public_id, processed_up_to_seq, idempotency_key.
struct AckTaskContextInput {
  std::string team_id;
  std::string task_public_id;
  std::int64_t processed_up_to_seq = 0;
  std::string idempotency_key;
  static base::Result<AckTaskContextInput> FromJson(const jsonio::Value& json);
};

// Keys: team_id, app_id, title, summary, goal, due_at, due_timezone, participants.
struct PrepareCreateTaskInput {
  std::string team_id;
  std::string app_id;
  std::string title;
  std::string summary;
  std::string goal;
  std::optional<std::string> due_at;
  std::optional<std::string> due_timezone;
  std::vector<std::string> participants;
  static base::Result<PrepareCreateTaskInput> FromJson(const jsonio::Value& json);
};

// One record for the four commit tools; the create, status and decide commits allow only the
// first two keys. Keys: confirmation_hash, idempotency_key, comment_mode,
// resume_after_retry_limit.
struct CommitTaskOperationInput {
  std::string confirmation_hash;
  std::string idempotency_key;
  std::string comment_mode;
  bool resume_after_retry_limit = false;
  static base::Result<CommitTaskOperationInput> FromJson(const jsonio::Value& json);
};

// Keys: team_id, task_public_id, expected_status, next_status.
struct PrepareTaskStatusInput {
  std::string team_id;
  std::string task_public_id;
  std::string expected_status;
  std::string next_status;
  static base::Result<PrepareTaskStatusInput> FromJson(const jsonio::Value& json);
};

// Keys: team_id, task_public_id, workspace_root, artifact_slug, source_set_id, action, title,
// work_summary, conclusion.
struct PrepareSubmitTaskInput {
  std::string team_id;
  std::string task_public_id;
  std::string workspace_root;
  std::string artifact_slug;
  std::string source_set_id;
  std::string action;
  std::string title;
  std::string work_summary;
  std::string conclusion;
  static base::Result<PrepareSubmitTaskInput> FromJson(const jsonio::Value& json);
};

// Keys: confirmation_hash, idempotency_key, comment_mode.
struct MarkTaskSubmitDispatchedInput {
  std::string confirmation_hash;
  std::string idempotency_key;
  std::string comment_mode;
  static base::Result<MarkTaskSubmitDispatchedInput> FromJson(const jsonio::Value& json);
};

// Keys: team_id, task_public_id, artifact_slug, submission_generation, decision, reason.
struct PrepareDecideTaskOutputInput {
  std::string team_id;
  std::string task_public_id;
  std::string artifact_slug;
  std::int64_t submission_generation = 0;
  std::string decision;
  std::string reason;
  static base::Result<PrepareDecideTaskOutputInput> FromJson(const jsonio::Value& json);
};

// Keys: user_id, agent_type. `agent_type` keeps the raw value (absent, null or any JSON), so
// that the comment tool's own check can tell a string from null.
struct TaskCommentMentionInput {
  std::string user_id;
  std::optional<jsonio::Value> agent_type;
};

// Keys: team_id, task_public_id, body, mentions, idempotency_key, causation_comment_public_id.
struct AddTaskCommentInput {
  std::string team_id;
  std::string task_public_id;
  std::string body;
  std::vector<TaskCommentMentionInput> mentions;
  std::string idempotency_key;
  std::string causation_comment_public_id;
  static base::Result<AddTaskCommentInput> FromJson(const jsonio::Value& json);
};

// Keys: task_public_id.
struct ResolveTaskInput {
  std::string task_public_id;
  static base::Result<ResolveTaskInput> FromJson(const jsonio::Value& json);
};

// Keys: team_id, task_public_id.
struct PrepareTaskAppInput {
  std::string team_id;
  std::string task_public_id;
  static base::Result<PrepareTaskAppInput> FromJson(const jsonio::Value& json);
};

}  // namespace mcpserver
