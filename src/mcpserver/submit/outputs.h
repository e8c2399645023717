// The answers of the three submission tools, each with its JSON form (keys in the order listed).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jsonio/value.h"
#include "task/task.h"

namespace mcpserver::submit {

inline constexpr std::string_view kPrepareSchema = "morvane.task-submit-prepare/v3";
inline constexpr std::string_view kCommitSchema = "morvane.task-submit-commit/v3";
inline constexpr std::string_view kDispatchSchema = "morvane.task-submit-dispatch/v1";

// Keys: schema_version, status, failure_code, task, task_title, output, artifact_slug,
// artifact_title, source_set_id, action, expected_submission_generation, publish_required,
// file_count, total_bytes, paths, ignored, deletions, confirmation_hash, idempotency_key,
// retry_after_seconds, automatic_retry_count, retry_limit_reached, work_summary, conclusion,
// allowed_comment_modes (null when unset), comment_mode, next_action. Empty texts, absent records
// and zero generation and retry-after are left out.
struct PrepareSubmitOutput {
  std::string status;
  std::string failure_code;  // left out when empty
  std::optional<task::TaskResource> task;
  std::string task_title;
  std::optional<task::TaskOutputResource> output;
  std::string artifact_slug;
  std::string artifact_title;
  std::string source_set_id;
  std::string action;
  std::int64_t expected_submission_generation = 0;
  bool publish_required = false;
  std::int64_t file_count = 0;
  std::int64_t total_bytes = 0;
  std::vector<std::string> paths;
  std::vector<std::string> ignored;
  std::vector<std::string> deletions;
  std::string confirmation_hash;
  std::string idempotency_key;
  std::int64_t retry_after_seconds = 0;
  std::int64_t automatic_retry_count = 0;
  bool retry_limit_reached = false;
  std::string work_summary;
  std::string conclusion;
  std::optional<std::vector<std::string>> allowed_comment_modes;
  std::string comment_mode;
  std::string next_action;

  jsonio::Value ToJson() const;
};

// Keys: schema_version, status, failure_code, stage, task, task_title, output, artifact_slug,
// artifact_title, revision, retry_after_seconds, automatic_retry_count, retry_limit_reached,
// comment_mode, summary_comment_status, next_action; the count, the flag and the three words always
// written.
struct CommitSubmitOutput {
  std::string status;
  std::string failure_code;  // left out when empty
  std::string stage;
  std::optional<task::TaskResource> task;
  std::string task_title;
  std::optional<task::TaskOutputResource> output;
  std::string artifact_slug;
  std::string artifact_title;
  std::int64_t revision = 0;
  std::int64_t retry_after_seconds = 0;
  std::int64_t automatic_retry_count = 0;
  bool retry_limit_reached = false;
  std::string comment_mode;
  std::string summary_comment_status;
  std::string next_action;

  jsonio::Value ToJson() const;
};

// Keys: schema_version, status, comment_mode (left out when empty), next_action.
struct DispatchSubmitOutput {
  std::string status;
  std::string comment_mode;
  std::string next_action;

  jsonio::Value ToJson() const;
};

}  // namespace mcpserver::submit
