// The records of the two pull tools: their inputs, decoded strictly, and their answers, written
// with their keys in the order listed next to each record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mcp/json.h"
#include "mcp/schema.h"

namespace mcpserver::pull {

inline constexpr std::string_view kPrepareSchema = "morvane.pull-prepare/v1";
inline constexpr std::string_view kCommitSchema = "morvane.pull-commit/v1";

// Keys: workspace_root (required), artifact_slug.
struct PreparePullInput {
  std::string workspace_root;
  std::string artifact_slug;

  static mcp::Schema Schema();
  static base::Result<PreparePullInput> FromJson(const mcp::Json& json);
};

// Keys: schema_version, status, failure_code (left out when empty), artifact_slug, target_revision,
// manifest_hash, file_count, total_bytes, dirty, backup_required, paths, confirmation_hash, cause,
// next_action. artifact_slug, manifest_hash, confirmation_hash and cause are left out when empty,
// target_revision when 0; paths is null when held as nullopt.
struct PreparePullOutput {
  std::string schema_version{kPrepareSchema};
  std::string status;
  std::string failure_code;
  std::string artifact_slug;
  std::int64_t target_revision = 0;
  std::string manifest_hash;
  std::int64_t file_count = 0;
  std::int64_t total_bytes = 0;
  bool dirty = false;
  bool backup_required = false;
  std::optional<std::vector<std::string>> paths;
  std::string confirmation_hash;
  std::string cause;
  std::string next_action;

  static mcp::Schema Schema();
  mcp::Json ToJson() const;
};

// Keys: confirmation_hash (required).
struct CommitPullInput {
  std::string confirmation_hash;

  static mcp::Schema Schema();
  static base::Result<CommitPullInput> FromJson(const mcp::Json& json);
  mcp::Json ToJson() const;
};

// Keys: schema_version, status, failure_code (left out when empty), artifact_slug, revision,
// manifest_hash, file_count, total_bytes, backup_created, cause, next_action; the five between
// status and backup_created, and cause, are left out when empty or 0.
struct CommitPullOutput {
  std::string schema_version{kCommitSchema};
  std::string status;
  std::string failure_code;
  std::string artifact_slug;
  std::int64_t revision = 0;
  std::string manifest_hash;
  std::int64_t file_count = 0;
  std::int64_t total_bytes = 0;
  bool backup_created = false;
  std::string cause;
  std::string next_action;

  static mcp::Schema Schema();
  mcp::Json ToJson() const;
};

}  // namespace mcpserver::pull
