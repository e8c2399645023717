// The output records of the task tools, each with its JSON form. A record is written with its
// keys in the order listed beside it, failure_code (a credential store that cannot be used, left
// out otherwise) always right after status; which keys a failure leaves out, and where an empty
// list is null rather than [], is each record's own rule, written once in its ToJson.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "jsonio/value.h"
#include "task/task.h"

namespace mcpserver {

// Keys: schema_version, status, items, next_page_token, total, truncated, next_action; all
// always written (items [] and next_page_token null when there are none).
struct ListTaskInboxOutput {
  std::string status;
  std::string failure_code;  // left out when empty
  std::vector<task::TaskInboxItem> items;
  std::optional<std::string> next_page_token;
  std::int64_t total = 0;
  bool truncated = false;
  std::string next_action;
  jsonio::Value ToJson() const;
};

// Keys: schema_version, status, task, update_origin_public_id, outputs, untrusted_agent_content,
// items, consumer, next_page_token, next_action. With a page each list is null when empty; a
// failure has no page, writes the three lists as [] and leaves out task, the origin and consumer.
struct GetTaskContextOutput {
  std::string status;
  std::string failure_code;  // left out when empty
  std::optional<task::TaskContextPage> page;
  std::string next_action;
  // Fails only when an item of the page cannot be written.
  base::Result<jsonio::Value> ToJson() const;
};

// Keys: schema_version, status, consumer (left out on failure), next_action.
struct AckTaskContextOutput {
  std::string status;
  std::string failure_code;  // left out when empty
  std::optional<task::TaskContextConsumerResource> consumer;
  std::string next_action;
  jsonio::Value ToJson() const;
};

// Keys: schema_version, status, team_id, app_id, title, summary, goal, due_at, due_timezone,
// owner_user_id, participants, confirmation_hash, next_action. Without a request (a failure) the
// ids are the nil UUID, participants [] and the texts left out; with one, an empty text or
// absent value is left out and no participants are null.
struct PrepareCreateTaskOutput {
  std::string status;
  std::string failure_code;  // left out when empty
  std::optional<task::TaskCreateInput> request;
  std::string confirmation_hash;
  std::string next_action;
  jsonio::Value ToJson() const;
};

// Keys: schema_version, status, task (left out when absent), next_action.
struct CommitCreateTaskOutput {
  std::string status;
  std::string failure_code;  // left out when empty
  std::optional<task::TaskResource> task;
  std::string next_action;
  jsonio::Value ToJson() const;
};

// Keys: schema_version, status, task, expected_status, next_status, confirmation_hash,
// next_action; each left out when absent or empty.
struct PrepareTaskStatusOutput {
  std::string status;
  std::string failure_code;  // left out when empty
  std::optional<task::TaskResource> task;
  std::string expected_status;
  std::string next_status;
  std::string confirmation_hash;
  std::string next_action;
  jsonio::Value ToJson() const;
};

// Keys: schema_version, status, task (left out when absent), next_action.
struct CommitTaskStatusOutput {
  std::string status;
  std::string failure_code;  // left out when empty
  std::optional<task::TaskResource> task;
  std::string next_action;
  jsonio::Value ToJson() const;
};

// Keys: schema_version, status, task, output, decision, reason, confirmation_hash, next_action;
// each left out when absent or empty.
struct PrepareDecideTaskOutputOutput {
  std::string status;
  std::string failure_code;  // left out when empty
  std::optional<task::TaskResource> task;
  std::optional<task::TaskOutputResource> output;
  std::string decision;
  std::string reason;
  std::string confirmation_hash;
  std::string next_action;
  jsonio::Value ToJson() const;
};

// Keys: schema_version, status, task, output (each left out when absent), next_action.
struct CommitDecideTaskOutputOutput {
  std::string status;
  std::string failure_code;  // left out when empty
  std::optional<task::TaskResource> task;
  std::optional<task::TaskOutputResource> output;
  std::string next_action;
  jsonio::Value ToJson() const;
};

// Keys: schema_version, status, comment (left out on failure), untrusted_agent_content (always
// []), next_action. The comment is written without its body: keys public_id, created_seq,
// author, mentions (null when none), hop_count, causation_comment_public_id, created_at, deleted.
struct AddTaskCommentOutput {
  std::string status;
  std::string failure_code;  // left out when empty
  std::optional<task::CommentResource> comment;
  std::string next_action;
  jsonio::Value ToJson() const;
};

// Keys: schema_version, status, team_id, task_public_id, next_action, message; the ids and the
// message left out when empty.
struct ResolveTaskOutput {
  std::string status;
  std::string failure_code;  // left out when empty
  std::string team_id;
  std::string task_public_id;
  std::string next_action;
  std::string message;
  jsonio::Value ToJson() const;
};

// Keys: schema_version, status, execution_root, entry, manifest_hash, file_count, next_action,
// message; the texts left out when empty, the count when zero.
struct PrepareTaskAppOutput {
  std::string status;
  std::string failure_code;  // left out when empty
  std::string execution_root;
  std::string entry;
  std::string manifest_hash;
  std::int64_t file_count = 0;
  std::string next_action;
  std::string message;
  jsonio::Value ToJson() const;
};

}  // namespace mcpserver
