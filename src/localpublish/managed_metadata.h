// The metadata file of a managed source set, `source-set.json`, and the private reads of the
// files the stager wrote itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "content/content.h"
#include "timestamp/timestamp.h"

namespace localpublish {

inline constexpr std::string_view kSourceSetMetadataName = "source-set.json";

// Keys in this order; terminal_at is written only while the set is terminal.
struct SourceSetMetadata {
  std::string schema_version;
  std::string source_set_id;
  std::string host;
  std::string workspace_identity;
  std::string entry_path;
  std::string default_title;
  std::string manifest_hash;
  std::vector<content::File> files;
  timestamp::Timestamp created_at;
  timestamp::Timestamp expires_at;
  std::optional<timestamp::Timestamp> terminal_at;
};

// Reads and checks the metadata of the set folder `set_dir` (kErrInvalidManagedFile).
base::Result<SourceSetMetadata> ReadSourceSetMetadata(const std::string& set_dir);
// Replaces the metadata of `set_dir` atomically through an owner-only temporary file beside it.
base::Status WriteSourceSetMetadata(const std::string& set_dir, const SourceSetMetadata& metadata);

// A file this component wrote: a regular, owner-only file of exactly `size` bytes, read through a
// no-follow handle that must be the same file (kErrInvalidManagedFile).
base::Result<std::string> PrivateRead(const std::string& path, std::uint64_t size);

}  // namespace localpublish
