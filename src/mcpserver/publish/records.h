// The records of the publish tools: their inputs, decoded strictly, and their answers, written
// with their keys in the order listed next to each record. In an answer an empty list may be
// written as null or as [], and which one is part of the contract: a list held as nullopt is
// written as null, an empty vector as [].
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mcp/json.h"
#include "mcp/schema.h"

namespace mcpserver::publish {

inline constexpr std::string_view kPrepareSchema = "morvane.publish-prepare/v1";
inline constexpr std::string_view kPrepareFilesSchema = "morvane.publish-source-set-prepare/v1";
inline constexpr std::string_view kCommitSchema = "morvane.publish-commit/v1";
inline constexpr std::string_view kOpenSchema = "morvane.open/v1";

// Keys: workspace_root (required), target, artifact_slug.
struct PreparePublishInput {
  std::string workspace_root;
  std::string target;
  std::string artifact_slug;

  static mcp::Schema Schema();
  static base::Result<PreparePublishInput> FromJson(const mcp::Json& json);
};

// Keys: source_path (required), publish_path.
struct PreparePublishFile {
  std::string source_path;
  std::string publish_path;
};

// Keys: files, entry_path, source_set_id, target, artifact_slug.
struct PreparePublishFilesInput {
  std::vector<PreparePublishFile> files;
  std::string entry_path;
  std::string source_set_id;
  std::string target;
  std::string artifact_slug;

  static mcp::Schema Schema();
  static base::Result<PreparePublishFilesInput> FromJson(const mcp::Json& json);
};

// Keys: manifest_hash (required), target (required), title, source_set_id; the last two are
// left out when empty.
struct CommitPublishInput {
  std::string manifest_hash;
  std::string target;
  std::string title;
  std::string source_set_id;

  static mcp::Schema Schema();
  static base::Result<CommitPublishInput> FromJson(const mcp::Json& json);
  mcp::Json ToJson() const;
};

// Keys: artifact_slug (required).
struct OpenInput {
  std::string artifact_slug;

  static mcp::Schema Schema();
  static base::Result<OpenInput> FromJson(const mcp::Json& json);
};

// Keys: status, artifact_slug, title, base_revision, room_url; the texts other than status are
// left out when empty, base_revision is always written.
struct PublishTargetOutput {
  std::string status = "unbound";
  std::string artifact_slug;
  std::string title;
  std::int64_t base_revision = 0;
  std::string room_url;

  static mcp::Schema Schema();
  mcp::Json ToJson() const;
};

using PathList = std::optional<std::vector<std::string>>;

// Keys: schema_version, status, failure_code, manifest_hash, file_count, total_bytes, paths,
// ignored, deletions, deletion_hash, target, cause, next_action; failure_code, the two hashes and
// cause are left out when empty.
struct PreparePublishOutput {
  std::string schema_version{kPrepareSchema};
  std::string status;
  std::string failure_code;
  std::string manifest_hash;
  int file_count = 0;
  std::int64_t total_bytes = 0;
  PathList paths;
  PathList ignored;
  PathList deletions;
  std::string deletion_hash;
  PublishTargetOutput target;
  std::string cause;
  std::string next_action;

  static mcp::Schema Schema();
  mcp::Json ToJson() const;
};

// The prepare keys with source_set_id and entry_path (left out when empty) after status, before
// failure_code.
struct PreparePublishFilesOutput : PreparePublishOutput {
  PreparePublishFilesOutput() { schema_version = std::string(kPrepareFilesSchema); }

  std::string source_set_id;
  std::string entry_path;

  static mcp::Schema Schema();
  mcp::Json ToJson() const;
};

// Keys: schema_version, status, failure_code, artifact_slug, revision, manifest_hash, file_count,
// total_bytes, room_url, cause, next_action; the eight between status and next_action are left
// out when empty or 0.
struct CommitPublishOutput {
  std::string schema_version{kCommitSchema};
  std::string status;
  std::string failure_code;
  std::string artifact_slug;
  std::int64_t revision = 0;
  std::string manifest_hash;
  int file_count = 0;
  std::int64_t total_bytes = 0;
  std::string room_url;
  std::string cause;
  std::string next_action;

  static mcp::Schema Schema();
  mcp::Json ToJson() const;
};

// Keys: schema_version, status, room_url (left out when empty), next_action.
struct OpenOutput {
  std::string schema_version{kOpenSchema};
  std::string status;
  std::string room_url;
  std::string next_action;

  static mcp::Schema Schema();
  mcp::Json ToJson() const;
};

}  // namespace mcpserver::publish
