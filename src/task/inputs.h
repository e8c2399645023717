// What the callers ask of the Task API: one input record per operation. The request builders
// (requests.h) check each input whole before anything is built, and the answer decoders
// (answers.h) compare the answer with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "task/records.h"
#include "task/vocabulary.h"
#include "uuid/uuid.h"

namespace task {

struct TaskInboxListQuery {
  std::optional<uuid::UUID> team_id;  // only this team's tasks
  std::int64_t limit = 0;             // 0: the service's default of 50; else 1 to 50
  std::string cursor;                 // empty for the first page
};

struct TaskCreateInput {
  uuid::UUID team_id;
  uuid::UUID app_id;
  std::string title;
  std::string summary;
  std::string goal;
  std::optional<Time> due_at;                // given exactly with due_timezone
  std::optional<std::string> due_timezone;
  std::optional<uuid::UUID> owner_id;
  std::vector<uuid::UUID> participant_ids;   // at most 200, repeats counted
  std::string idempotency_key;
};

struct TaskStatusChangeInput {
  uuid::UUID team_id;
  std::string task_public_id;
  Status expected_status = Status::kNotStarted;
  Status next_status = Status::kInProgress;
  std::string idempotency_key;
};

// Mentions a person (no agent type) or that person's agent of one kind.
struct CommentMentionInput {
  uuid::UUID user_id;
  std::optional<AgentType> agent_type;
};

struct TaskCommentInput {
  uuid::UUID team_id;
  std::string task_public_id;
  std::string body;
  std::vector<CommentMentionInput> mentions;  // at most 20; repeats allowed
  std::string causation_comment_public_id;    // empty: the comment answers nothing
  std::string idempotency_key;
};

struct TaskOutputAttachInput {
  uuid::UUID team_id;
  std::string task_public_id;
  std::string artifact_slug;
  std::string idempotency_key;
};

struct TaskOutputSubmitInput {
  uuid::UUID team_id;
  std::string task_public_id;
  std::string artifact_slug;
  std::int64_t expected_submission_generation = 0;  // as the caller last saw it
  uuid::UUID workspace_id;
  uuid::UUID lease_id;
  std::int64_t lease_epoch = 0;
  std::string idempotency_key;
};

struct TaskOutputDecisionInput {
  uuid::UUID team_id;
  std::string task_public_id;
  std::string artifact_slug;
  std::int64_t submission_generation = 0;  // the submission decided on
  AcceptanceDecision decision = AcceptanceDecision::kAccepted;
  std::string reason;
  std::string idempotency_key;
};

struct TaskContextQuery {
  uuid::UUID team_id;
  std::string task_public_id;
  TaskContextPurpose purpose = TaskContextPurpose::kAgent;
  std::int64_t limit = 0;  // 0: the service's page size; else 1 to 100
  std::string cursor;      // empty for the first page, else a previous page's next_cursor
};

struct TaskContextAckInput {
  uuid::UUID team_id;
  std::string task_public_id;
  std::int64_t processed_up_to_seq = 0;
  std::string idempotency_key;
};

}  // namespace task
