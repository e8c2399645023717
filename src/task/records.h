// The task records the service's Task API answers with and the program passes on: tasks, their
// owners and outputs, inbox rows and comments. Optional values are std::optional (null on the
// wire, never an omitted key), times are UTC instants and UUIDs 16-byte values. Each record's
// JSON keys, in wire order, are written once in each record's field table (record_json.h), which
// both the JSON forms and the decoders use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "task/vocabulary.h"
#include "timestamp/timestamp.h"
#include "uuid/uuid.h"

namespace task {

using Time = timestamp::Timestamp;

struct TaskOwnerResource {
  uuid::UUID user_id;
  std::string display_name;
  friend bool operator==(const TaskOwnerResource&, const TaskOwnerResource&) = default;
};

struct TaskResource {
  uuid::UUID team_id;
  std::optional<uuid::UUID> app_id;          // present exactly with app_version_id
  std::optional<uuid::UUID> app_version_id;
  std::string public_id;                     // "t_" public id
  std::string title;                         // 1 to 512 bytes
  std::string summary;                       // 0 to 4096 bytes
  std::string goal;                          // 0 to 8192 bytes
  std::optional<Time> due_at;                // present exactly with due_timezone
  std::optional<std::string> due_timezone;   // a canonical zone name
  std::optional<TaskOwnerResource> owner;
  Status status = Status::kNotStarted;
  bool completion_ready = false;             // true whenever the status is completed
  std::optional<Time> archived_at;
  Time created_at;
  Time updated_at;                           // not before created_at
  friend bool operator==(const TaskResource&, const TaskResource&) = default;
};

struct TaskOutputDecisionResource {
  std::int64_t generation = 0;
  std::int64_t revision = 0;
  AcceptanceDecision decision = AcceptanceDecision::kAccepted;
  std::string reason;
  Time decided_at;
  friend bool operator==(const TaskOutputDecisionResource&, const TaskOutputDecisionResource&) = default;
};

// An artifact attached to a task as its output.
struct TaskOutputResource {
  std::string artifact_slug;                   // "a_" public id
  std::string title;                           // 1 to 200 bytes
  std::int64_t submission_generation = 0;
  std::optional<std::int64_t> submitted_revision;
  std::optional<Time> submitted_at;
  bool submission_stale = false;
  bool artifact_deleted = false;
  bool owner_previewed = false;                // true exactly when owner_previewed_at is present
  std::optional<Time> owner_previewed_at;
  OutputPhase phase = OutputPhase::kWorking;
  std::optional<TaskOutputDecisionResource> current_decision;
  friend bool operator==(const TaskOutputResource&, const TaskOutputResource&) = default;
};

// One row of the inbox: a task with its team's name and its pending count.
struct TaskInboxItem {
  TaskResource task;
  std::string team_name;
  std::int64_t pending_count = 0;
  bool has_pending = false;  // true exactly when pending_count > 0
  friend bool operator==(const TaskInboxItem&, const TaskInboxItem&) = default;
};

struct TaskInboxListPage {
  std::vector<TaskInboxItem> items;  // in the order of the answer
  std::optional<std::string> next_cursor;
  std::int64_t total = 0;
  bool truncated = false;
};

struct CommentAuthorResource {
  uuid::UUID user_id;
  std::string display_name;
  CommentAuthorKind kind = CommentAuthorKind::kHuman;
  std::optional<AgentType> agent_type;
  friend bool operator==(const CommentAuthorResource&, const CommentAuthorResource&) = default;
};

// A mention of a person (no agent type) or of that person's agent of one kind.
struct CommentMentionResource {
  uuid::UUID user_id;
  std::optional<AgentType> agent_type;
  friend bool operator==(const CommentMentionResource&, const CommentMentionResource&) = default;
};

struct CommentResource {
  std::string public_id;  // "tc_" public id
  std::int64_t created_seq = 0;
  CommentAuthorResource author;
  std::string body;
  std::vector<CommentMentionResource> mentions;
  std::int64_t hop_count = 0;  // 0 to 3
  std::optional<std::string> causation_comment_public_id;
  Time created_at;
  bool deleted = false;
  friend bool operator==(const CommentResource&, const CommentResource&) = default;
};

// The body every deleted comment carries instead of its text.
inline constexpr std::string_view kDeletedCommentBody = "该评论已删除";

}  // namespace task
