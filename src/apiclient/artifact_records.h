// Records of the artifact, workspace, blob, manifest and change-set endpoints. Request bodies are
// written, and answers read, with their keys in the order listed next to each record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/transport.h"
#include "content/content.h"
#include "uuid/uuid.h"

namespace apiclient {

// The caller's right on an artifact.
enum class Permission { kViewer, kCommenter, kEditor, kOwner };
std::string_view WireText(Permission permission);
std::optional<Permission> ParsePermission(std::string_view text);
// Owner 4, editor 3, commenter 2, viewer 1.
int Rank(Permission permission);
// Whether `have` ranks at or above `need`.
bool AtLeast(Permission have, Permission need);

// Answer keys in order: "public_slug", "title", "current_revision", "permission", "updated_at",
// "room_url"; wrapped as {"artifact": ...}.
struct ArtifactSummary {
  std::string public_slug;  // "a_" and 16 base64url characters
  std::string title;        // not empty
  std::int64_t current_revision = 0;
  Permission permission = Permission::kViewer;
  std::string updated_at;  // RFC 3339, as received
  std::string room_url;    // <base URL>/artifacts/<public_slug>
};

// How the service treats a registration under an idempotency key it may not have seen.
enum class WorkspaceRegistrationMode { kReplayOnly, kCreateOrReplay };
std::string_view WireText(WorkspaceRegistrationMode mode);

// Answer keys: "workspace_id", "last_synced_revision".
struct Workspace {
  uuid::UUID id;  // never nil in a returned record
  std::optional<std::int64_t> last_synced_revision;
};

// Body keys: "title", "target_task_id"; the key travels as the Idempotency-Key header.
struct TaskScopedArtifactCreateInput {
  std::string title;                  // trimmed, 1 to 200 bytes of UTF-8 without NUL
  std::string target_task_public_id;  // "t_" public id
  std::string idempotency_key;        // 1 to 128 bytes of 0x01-0x7F
};

// One blob to send; `sha256` names it in the path. Its bytes come from `content` piece by piece
// as they are sent (a file read through a small buffer), so no blob is ever held whole; the source
// stays the caller's and must give exactly `size` bytes.
struct BlobUpload {
  std::string sha256;  // 64 lower-case hex digits
  std::int64_t size = 0;
  BodySource* content = nullptr;
};

enum class ChangeOp { kUpsert };
std::string_view WireText(ChangeOp op);
enum class ChangeSetKind { kFullManifest };
std::string_view WireText(ChangeSetKind kind);

// Keys in order: "path", "op", "sha256", "size", "mime_type".
struct Change {
  std::string path;
  ChangeOp op = ChangeOp::kUpsert;
  std::string sha256;
  std::int64_t size = 0;
  std::string mime_type;
};

// Body keys in order: "workspace_id", "lease_id", "lease_epoch", "base_revision",
// "idempotency_key", "kind", "changes", "change_summary", "confirmed_deletion_hash".
struct CommitInput {
  std::string artifact_slug;
  uuid::UUID workspace_id;
  uuid::UUID lease_id;
  std::int64_t lease_epoch = 0;
  std::int64_t base_revision = 0;
  std::string idempotency_key;
  ChangeSetKind kind = ChangeSetKind::kFullManifest;
  std::vector<Change> changes;
  std::string change_summary;
  std::string confirmed_deletion_hash;  // empty when no deletion was confirmed
};

// Answer keys in order: "artifact_slug", "revision_id", "revision_number", "manifest_hash",
// "event_seq", "file_count", "total_bytes".
struct CommitResult {
  std::string artifact_slug;
  uuid::UUID revision_id;
  std::int64_t revision_number = 0;
  std::string manifest_hash;
  std::int64_t event_seq = 0;
  int file_count = 0;
  std::int64_t total_bytes = 0;
};

// Answer keys: "stale", "matched_revision", "score".
struct HistoryMatchResult {
  bool stale = false;
  std::optional<std::int64_t> matched_revision;
  int score = 0;  // 0 to 10,000
};

// A revision's manifest, rebuilt by the client from the answer's files.
struct RevisionManifest {
  std::int64_t revision = 0;
  content::Manifest manifest;
};

}  // namespace apiclient
