// The input and output records of the three task update tools, each with its JSON form. Keys are
// written in field order; a member marked "omitted when empty" is left out when its text is
// empty, its count 0 or its optional value absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "jsonio/value.h"

namespace mcpserver::updates {

inline constexpr std::string_view kSourceSchema = "morvane.task-update-source-prepare/v1";
inline constexpr std::string_view kPrepareSchema = "morvane.task-update-submit-prepare/v1";
inline constexpr std::string_view kCommitSchema = "morvane.task-update-submit-commit/v1";

// artifact_prepare_task_update_source. Keys: team_id, task_public_id, update_public_id.
struct PrepareTaskUpdateSourceInput {
  std::string team_id;
  std::string task_public_id;
  std::string update_public_id;

  static base::Result<PrepareTaskUpdateSourceInput> FromJson(const jsonio::Value& json);
  jsonio::Value ToJson() const;
};

// Keys: schema_version, status, failure_code, execution_root, manifest_hash, file_count,
// next_action, message; the failure code, the root, the hash and the count omitted when empty.
struct PrepareTaskUpdateSourceOutput {
  std::string status;
  std::string failure_code;
  std::string execution_root;
  std::string manifest_hash;
  std::int64_t file_count = 0;
  std::string next_action;
  std::string message;

  jsonio::Value ToJson() const;
};

// artifact_prepare_submit_task_update. Keys: team_id, task_public_id, parent_update_public_id,
// kind, branch_name, title, body, source_set_id; the two optional texts written as null when
// absent.
struct PrepareSubmitTaskUpdateInput {
  std::string team_id;
  std::string task_public_id;
  std::string parent_update_public_id;
  std::string kind;  // "progress", "goal" or "branch"
  std::optional<std::string> branch_name;
  std::string title;
  std::string body;
  std::optional<std::string> source_set_id;

  static base::Result<PrepareSubmitTaskUpdateInput> FromJson(const jsonio::Value& json);
  jsonio::Value ToJson() const;
};

// Keys: schema_version, status, failure_code, kind, branch_name, title, body, file_count,
// total_bytes, paths, operation_token, confirmation_hash, idempotency_key, next_action, message.
// The texts (and an absent branch name) are omitted when empty; the two counts and `paths` are always written.
// `paths` is an empty list unless set: a prepared answer sets the staged paths, or nullopt (JSON
// null) when the update stages no files.
struct PrepareSubmitTaskUpdateOutput {
  std::string status;
  std::string failure_code;
  std::string kind;
  std::optional<std::string> branch_name;
  std::string title;
  std::string body;
  std::int64_t file_count = 0;
  std::int64_t total_bytes = 0;
  std::optional<std::vector<std::string>> paths = std::vector<std::string>{};
  std::string operation_token;
  std::string confirmation_hash;
  std::string idempotency_key;
  std::string next_action;
  std::string message;

  jsonio::Value ToJson() const;
};

// artifact_commit_submit_task_update. Keys: operation_token, confirmation_hash, idempotency_key.
struct CommitSubmitTaskUpdateInput {
  std::string operation_token;
  std::string confirmation_hash;
  std::string idempotency_key;

  static base::Result<CommitSubmitTaskUpdateInput> FromJson(const jsonio::Value& json);
  jsonio::Value ToJson() const;
};

// Keys: schema_version, status, update_public_id (omitted when empty), next_action, message.
struct CommitSubmitTaskUpdateOutput {
  std::string status;
  std::string update_public_id;
  std::string next_action;
  std::string message;

  jsonio::Value ToJson() const;
};

}  // namespace mcpserver::updates
