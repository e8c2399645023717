// The records of the two restore tools: their inputs, decoded strictly, and their answers, written
// with their keys in the order listed next to each record. No answer carries a local path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mcp/json.h"
#include "mcp/schema.h"

namespace mcpserver::restore {

inline constexpr std::string_view kPrepareSchema = "morvane.restore-prepare/v1";
inline constexpr std::string_view kCommitSchema = "morvane.restore-commit/v1";

// Keys: workspace_root, source_revision (both required).
struct PrepareRestoreInput {
  std::string workspace_root;
  std::int64_t source_revision = 0;

  static mcp::Schema Schema();
  static base::Result<PrepareRestoreInput> FromJson(const mcp::Json& json);
};

// Keys: schema_version, status, failure_code (left out when empty), artifact_slug, source_revision,
// base_revision, result_revision, manifest_hash, file_count, total_bytes, dirty, backup_required,
// paths, confirmation_hash, cause, next_action. The texts and revisions between status and
// file_count, confirmation_hash and cause are left out when empty or 0; paths is null when held as
// nullopt.
struct PrepareRestoreOutput {
  std::string schema_version{kPrepareSchema};
  std::string status;
  std::string failure_code;
  std::string artifact_slug;
  std::int64_t source_revision = 0;
  std::int64_t base_revision = 0;
  std::int64_t result_revision = 0;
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
struct CommitRestoreInput {
  std::string confirmation_hash;

  static mcp::Schema Schema();
  static base::Result<CommitRestoreInput> FromJson(const mcp::Json& json);
  mcp::Json ToJson() const;
};

// Keys: schema_version, status, failure_code (left out when empty), artifact_slug, source_revision,
// revision, manifest_hash, file_count, total_bytes, backup_created, cause, next_action; the six
// between status and backup_created, and cause, are left out when empty or 0.
struct CommitRestoreOutput {
  std::string schema_version{kCommitSchema};
  std::string status;
  std::string failure_code;
  std::string artifact_slug;
  std::int64_t source_revision = 0;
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

}  // namespace mcpserver::restore
