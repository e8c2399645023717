// Records of pull transactions and restores: what a pull begins with, the transaction and its
// manifest, where a downloaded blob goes, and the restore request with its canonical checks.
// Wire keys are listed next to each record, in wire order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "content/content.h"
#include "timestamp/timestamp.h"
#include "uuid/uuid.h"

namespace apiclient {

enum class PullStatus { kPending, kExpired, kCancelled, kCompleted };
std::string_view WireText(PullStatus status);
std::optional<PullStatus> ParsePullStatus(std::string_view text);

// Body keys in order: "workspace_id", "idempotency_key", "token_hash", and, only for a pull bound
// to a restored revision, "target_revision", "restore_idempotency_key".
struct PullBeginInput {
  std::string artifact_slug;
  uuid::UUID workspace_id;
  std::string idempotency_key;  // ck_ key of 4 to 128 bytes
  std::string token_hash;       // lower-case hex SHA-256 of the raw pull token
  std::int64_t target_revision = 0;     // 0: not bound to a revision
  std::string restore_idempotency_key;  // empty: none
};

// Answer keys: "pull_id", "status", "revision", "manifest_hash", "expires_at".
struct PullTransaction {
  std::string public_id;  // "pl_" and 22 base64url characters
  PullStatus status = PullStatus::kPending;
  std::int64_t revision = 0;
  std::string manifest_hash;
  timestamp::Timestamp expires_at;  // the zero time in a completion answer
};

// Answer keys: "pull_id", "revision", "manifest_hash", "files"; the manifest is rebuilt by the
// client and its hash must be the one answered.
struct PullManifest {
  std::string pull_id;
  std::int64_t revision = 0;
  content::Manifest manifest;
};

// Where a downloaded blob goes, chunk by chunk as it arrives. When a download fails after
// writing began (a broken stream, a byte too many, a digest that differs), the client calls
// Discard, so a failed download leaves nothing behind.
class BlobDestination {
 public:
  virtual ~BlobDestination() = default;
  virtual base::Status Write(std::string_view bytes) = 0;
  virtual void Discard() = 0;
};

// A destination in memory.
class StringDestination final : public BlobDestination {
 public:
  base::Status Write(std::string_view bytes) override {
    bytes_.append(bytes);
    return base::Ok();
  }
  void Discard() override { bytes_.clear(); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// A restore request that fails the canonical checks.
inline constexpr base::Sentinel kInvalidRestoreRequest{"invalid_request", "invalid_request"};

// Body keys in order: "workspace_id", "lease_id", "lease_epoch", "base_revision",
// "replay_not_after", "idempotency_key"; the slug and source revision are in the path.
struct RestoreInput {
  std::string artifact_slug;
  std::int64_t source_revision = 0;  // the revision whose content is restored
  uuid::UUID workspace_id;
  uuid::UUID lease_id;
  std::int64_t lease_epoch = 0;
  std::int64_t base_revision = 0;        // the current revision the new one follows
  timestamp::Timestamp replay_not_after;  // in UTC
  std::string idempotency_key;
};

// Success, or kInvalidRestoreRequest: an artifact slug, source, epoch and base revision above 0,
// non-nil workspace and lease ids, a deadline set and in UTC proper ("Z", not +00:00), and a ck_
// key of 4 to 128 bytes.
base::Status CanonicalRestoreRequest(const RestoreInput& input);

// Answer keys in order: "artifact_slug", "revision_id", "revision_number", "manifest_hash",
// "event_seq", "file_count", "total_bytes", "restored_from_revision"; read strictly.
struct RestoreResult {
  std::string artifact_slug;
  uuid::UUID revision_id;
  std::int64_t revision_number = 0;  // base revision + 1
  std::string manifest_hash;
  std::int64_t event_seq = 0;
  int file_count = 0;
  std::int64_t total_bytes = 0;
  std::int64_t restored_from_revision = 0;
};

}  // namespace apiclient
