// The journal of task update operations: one small owner-only JSON record per prepared update,
// named after its confirmation hash, so that a commit made after a restart finds what a person
// confirmed and resumes forward from the stage the last commit wrote. It lives beside the
// managed publish root (normally in the host's app directory):
//
//   <app dir>/task-update-submit-operations/<sha256 hex of the confirmation hash>.json
//
// The prepared updates of one process are shared objects: prepare adds them, a commit's lookup
// adopts one from its file, and every call that works on one operation holds the same object.
// The coordinator's mutex guards the map and every field of every prepared update; the journal
// holds it only around memory, never across a file access or a lock wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "crypto/random.h"
#include "localsync/lock.h"
#include "mcpserver/task/confirmation.h"
#include "mcpserver/updates/records.h"
#include "task/records.h"
#include "task/updates.h"
#include "timestamp/timestamp.h"
#include "uuid/uuid.h"

namespace mcpserver::publish {
class PublishCoordinator;
}

namespace mcpserver::updates {

inline constexpr std::string_view kTaskUpdateSubmitOperationSchema = "morvane.task-update-submit-operation/v1";
inline constexpr std::string_view kTaskUpdateSubmitOperationDirectoryName = "task-update-submit-operations";
inline constexpr std::size_t kMaxTaskUpdateOperationBytes = 65536;
inline constexpr std::size_t kMaxTaskUpdateOperationDirectoryEntries = 96;
inline constexpr std::size_t kMaxTaskUpdateOperations = 32;         // live files on disk
inline constexpr std::size_t kMaxTrackedTaskUpdateOperations = 32;  // prepared updates in memory
inline constexpr std::chrono::seconds kTaskUpdateConfirmationLifetime{1800};
inline constexpr std::chrono::seconds kTaskUpdateOperationLifetime{86400};
inline constexpr std::chrono::seconds kTaskUpdateTemporaryFileAge{3600};
inline constexpr std::chrono::seconds kTaskUpdateOperationLockWait{30};
// Where a bad entry of the journal directory is moved, kept for inspection.
inline constexpr std::string_view kTaskUpdateSetAsideDirectoryName = "task-update-submit-operations.set-aside";

// Stage words (see the stage rules of ValidTaskUpdateSubmitOperation).
namespace update_stage {
inline constexpr std::string_view kPrepared = "prepared";
inline constexpr std::string_view kConfirmed = "confirmed";
inline constexpr std::string_view kSnapshotPublished = "snapshot_published";
inline constexpr std::string_view kUpdatePending = "update_pending";
inline constexpr std::string_view kPublished = "published";
inline constexpr std::string_view kTerminal = "terminal";
}  // namespace update_stage

inline constexpr base::Sentinel kErrUpdateOperationControlRoot{"invalid_task_update_operation_control_root",
                                                               "invalid Task Update operation control root"};
inline constexpr base::Sentinel kErrUpdateOperationDirectory{"invalid_task_update_operation_directory",
                                                             "invalid Task Update operation directory"};
inline constexpr base::Sentinel kErrUpdateOperationDirectoryPermissions{
    "invalid_task_update_operation_directory_permissions", "invalid Task Update operation directory permissions"};
inline constexpr base::Sentinel kErrUpdateConfirmationHash{"invalid_task_update_confirmation_hash",
                                                           "invalid Task Update confirmation hash"};
inline constexpr base::Sentinel kErrUpdateOperation{"invalid_task_update_operation", "invalid Task Update operation"};
inline constexpr base::Sentinel kErrUpdateOperationCredentialBinding{
    "invalid_task_update_operation_credential_binding", "invalid Task Update operation credential binding"};
inline constexpr base::Sentinel kErrUpdateJournalUnavailable{"task_update_operation_journal_unavailable",
                                                             "Task Update operation journal unavailable"};
inline constexpr base::Sentinel kErrUpdateBindingMismatch{"task_update_operation_binding_mismatch",
                                                          "Task Update operation binding mismatch"};
inline constexpr base::Sentinel kErrUpdateOperationExpired{"task_update_operation_expired",
                                                           "Task Update operation expired"};
inline constexpr base::Sentinel kErrUpdateOperationExists{"task_update_operation_exists",
                                                          "Task Update operation already exists"};
inline constexpr base::Sentinel kErrUpdateOperationMissing{"task_update_operation_missing",
                                                           "Task Update operation is missing"};
inline constexpr base::Sentinel kErrTooManyUpdateOperations{"too_many_task_update_operations",
                                                            "too many Task Update operations"};
inline constexpr base::Sentinel kErrUpdateOperationEncoding{"invalid_task_update_operation_encoding",
                                                            "invalid Task Update operation encoding"};
inline constexpr base::Sentinel kErrUpdateOperationWriteFailed{"task_update_operation_write_failed",
                                                               "Task Update operation write failed"};
inline constexpr base::Sentinel kErrUpdateOperationVerificationFailed{"task_update_operation_verification_failed",
                                                                      "Task Update operation verification failed"};
inline constexpr base::Sentinel kErrUpdateOperationFile{"invalid_task_update_operation_file",
                                                        "invalid Task Update operation file"};
inline constexpr base::Sentinel kErrUpdateOperationJSON{"invalid_task_update_operation_json",
                                                        "invalid Task Update operation JSON"};
inline constexpr base::Sentinel kErrTooManyUpdateDirectoryEntries{"too_many_task_update_operation_directory_entries",
                                                                  "too many Task Update operation directory entries"};
inline constexpr base::Sentinel kErrUpdateDirectoryEntry{"invalid_task_update_operation_directory_entry",
                                                         "invalid Task Update operation directory entry"};

// The record of one operation, as written: JSON keys are the field names, in field order.
struct TaskUpdateSubmitOperation {
  std::string schema_version{kTaskUpdateSubmitOperationSchema};
  std::string token_hash;  // hex SHA-256 of the operation token; the token is never written
  std::string confirmation_hash;
  std::string idempotency_key;
  std::string stage;
  std::string server_origin;
  std::string host;
  std::string workspace_identity;
  uuid::UUID device_id;
  uuid::UUID installation_id;
  uuid::UUID user_id;
  std::string credential_digest;  // hex SHA-256 of the credential; the credential is never written
  uuid::UUID team_id;
  std::string task_public_id;
  std::string parent_update_public_id;
  std::string kind;
  std::optional<std::string> branch_name;  // written as null when absent
  std::string title;
  std::string body;
  task::TaskResource observed_task;
  std::string source_set_id;   // this and the next three: all present or all empty
  std::string manifest_hash;
  std::string publish_target;
  std::string publish_title;
  std::int64_t file_count = 0;
  std::int64_t total_bytes = 0;
  std::optional<task::TaskUpdateSnapshotInput> published_snapshot;
  bool mutation_attempted = false;
  std::int64_t retry_count = 0;
  std::optional<CommitSubmitTaskUpdateOutput> result;
  timestamp::Timestamp created_at;
  timestamp::Timestamp updated_at;
  timestamp::Timestamp confirmation_expires_at;
  timestamp::Timestamp expires_at;
};

// A running commit of one operation: a one-shot completion signal and its output (commit.cc).
struct TaskUpdateCommitAttempt;

// The in-memory prepared update, shared (by shared_ptr) by every call on one operation and
// guarded by the coordinator's mutex.
struct PreparedTaskUpdateSubmit {
  std::string token;  // 43 characters of unpadded base64url; empty when loaded from its file
  std::string token_hash;
  std::string hash;  // the confirmation hash
  std::string idempotency_key;
  std::string server_origin;
  std::string host;
  std::string workspace_identity;
  TaskInstallationBinding installation;
  task::TaskUpdatePublishInput input;  // `snapshot` empty; `idempotency_key` the operation's
  task::TaskResource observed_task;
  std::string source_set_id;
  std::string manifest_hash;
  std::string publish_target;
  std::string publish_title;
  std::int64_t file_count = 0;
  std::int64_t total_bytes = 0;
  std::vector<std::string> paths;  // for prepare's answer only; empty when loaded
  bool confirmed = false;          // a commit has begun on it
  std::int64_t retry_count = 0;
  bool mutation_attempted = false;
  std::optional<task::TaskUpdateSnapshotInput> published_snapshot;
  std::optional<CommitSubmitTaskUpdateOutput> result;
  std::string stage;
  std::shared_ptr<TaskUpdateCommitAttempt> active_attempt;
  // In memory only: the commits of this process since the update request went out that answered
  // its outcome unknown and left the operation open; and how many updates this process had sent
  // when the operation was prepared (none for one adopted from its file: it was prepared before).
  int unknown_rounds = 0;
  std::uint64_t updates_sent_before = 0;
  timestamp::Timestamp created_at;
  timestamp::Timestamp updated_at;
  timestamp::Timestamp confirmation_expires;
  timestamp::Timestamp expires_at;
};

// Whether the operation has lapsed at `now`: at its expiry in every stage, and at its
// confirmation expiry while still "prepared".
bool TaskUpdateOperationExpired(std::string_view stage, const timestamp::Timestamp& confirmation_expires,
                                const timestamp::Timestamp& expires_at, const timestamp::Timestamp& now);
bool TaskUpdateOperationExpired(const PreparedTaskUpdateSubmit& op, const timestamp::Timestamp& now);
// Whether the operation's update request may have reached the service without its answer being
// known. Such an operation is never dropped when it lapses: its request is sent again under its
// key, and the service's answer to that settles it.
bool TaskUpdateOutcomeUnknown(std::string_view stage, bool has_result);
bool TaskUpdateOutcomeUnknown(const PreparedTaskUpdateSubmit& op);
// Whether the operation ended while its update request's outcome was unknown: it is never sent
// again, and every commit answers that the update may be published. (An operation whose request
// the service refused outright ends with `mutation_attempted` false.)
bool TaskUpdateEndedUnknown(const PreparedTaskUpdateSubmit& op);

// The control root of a managed publish root: its parent directory, or empty when the root is
// empty, relative or a volume root.
std::string TaskUpdateSubmitOperationControlRoot(std::string_view managed_publish_root);
// The journal directory under a control root, created owner-only when missing and secured again
// on every call.
base::Result<std::string> TaskUpdateSubmitOperationDirectory(const std::string& control_root);
// The file of one operation; the hash is checked before the directory is touched.
base::Result<std::string> TaskUpdateSubmitOperationPath(const std::string& control_root,
                                                        std::string_view confirmation_hash);

// 64 lower-case hex digits.
bool ValidTaskUpdateHexDigest(std::string_view text);
std::string TaskUpdateOperationTokenHash(std::string_view token);
// Whether `token` opens `op` (null: false); compared in constant time.
bool TaskUpdateOperationTokenMatches(const PreparedTaskUpdateSubmit* op, std::string_view token);
// A fresh operation token: 32 random bytes as unpadded base64url.
base::Result<std::string> NewTaskUpdateOperationToken(crypto::RandomSource& random);

// The conversions. From a record: the record must be valid and its credential digest 32 bytes.
std::optional<TaskUpdateSubmitOperation> TaskUpdateSubmitOperationFromPrepared(const PreparedTaskUpdateSubmit* op);
base::Result<std::shared_ptr<PreparedTaskUpdateSubmit>> PreparedTaskUpdateSubmitFromOperation(
    const TaskUpdateSubmitOperation& record);

bool ValidTaskUpdateSubmitOperation(const TaskUpdateSubmitOperation& record);
// The compact JSON of a record; an error when it holds text that is not UTF-8.
base::Result<std::string> EncodeTaskUpdateSubmitOperation(const TaskUpdateSubmitOperation& record);
bool EqualTaskUpdateSubmitOperations(const TaskUpdateSubmitOperation& a, const TaskUpdateSubmitOperation& b);

// Writes a valid record crash-safely (temporary file, flush, rename, read back), after cleaning
// the directory. `create`: the file must not exist yet (and fewer than 32 may); else it must.
base::Status WriteTaskUpdateSubmitOperation(const std::string& control_root, const TaskUpdateSubmitOperation& record,
                                            bool create, const timestamp::Timestamp& now);
base::Result<TaskUpdateSubmitOperation> ReadTaskUpdateSubmitOperation(const std::string& control_root,
                                                                      std::string_view confirmation_hash);
base::Result<TaskUpdateSubmitOperation> ReadTaskUpdateSubmitOperationPath(const std::string& path);
// A missing file is success.
base::Status RemoveTaskUpdateSubmitOperation(const std::string& control_root, std::string_view confirmation_hash);
// Deletes expired operations (but none whose outcome is unknown, and one that ended with its outcome
// unknown only a lifetime after it expired) and stale temporary files. A
// foreign entry or a bad record is moved aside (owner-only, kept for inspection, its name kept as
// the start of the new one) rather than failing the clean-up for good.
base::Status CleanupTaskUpdateSubmitOperations(const std::string& control_root, const timestamp::Timestamp& now);

// The journal state the update coordinator holds: the control root (empty: disabled) and the
// map of prepared updates, with the coordinator's lookups over them.
struct TaskUpdateJournalOptions {
  // The app directory (the parent of the managed publish root, see
  // TaskUpdateSubmitOperationControlRoot); empty without one.
  std::string control_root;
  std::string server_origin;  // canonical
  std::string host;           // "dudorazed" or "codex"; empty when none was configured
  // The private publish coordinator: the current workspace identity and the lock manager.
  std::shared_ptr<publish::PublishCoordinator> publish;
  const base::Clock* clock = nullptr;  // the system clock when null
};

class TaskUpdateJournal {
 public:
  // Cleans the journal once; it stays disabled for the process when that fails (or without a
  // control root). `mu` is the coordinator's mutex, which guards the map and the prepared
  // updates; the journal takes it only around memory.
  TaskUpdateJournal(std::mutex& mu, TaskUpdateJournalOptions options);

  const std::string& root() const { return root_; }
  bool enabled() const { return !root_.empty(); }
  timestamp::Timestamp Now() const;
  // The workspace identity current now (the publish coordinator's).
  std::string CurrentWorkspaceIdentity() const;

  // A commit's lookup: the tracked update the token and key open, else one adopted from its file
  // when its binding matches and the clean-up would keep it (any other lapsed file is deleted).
  base::Result<std::shared_ptr<PreparedTaskUpdateSubmit>> Resolve(std::string_view token,
                                                                   std::string_view confirmation_hash,
                                                                   std::string_view idempotency_key);
  // Under the lock: a fresh object from the file, binding and token tested; expiry is not.
  base::Result<std::shared_ptr<PreparedTaskUpdateSubmit>> Reload(std::string_view token,
                                                                  std::string_view confirmation_hash,
                                                                  std::string_view idempotency_key) const;
  // The per-operation cross-process lock, waited for up to 30 s; the caller closes it.
  base::Result<std::unique_ptr<localsync::WorkspaceLock>> AcquireLock(const base::Context& ctx,
                                                                      std::string_view confirmation_hash) const;
  // Stamps `updated_at` and rewrites the existing file.
  base::Status Persist(const std::shared_ptr<PreparedTaskUpdateSubmit>& op) const;
  // Drops lapsed updates without an active attempt; true when fewer than 32 remain.
  bool CanTrackNew(const timestamp::Timestamp& now);
  // Prepare's last step, after the record was written.
  void Track(std::shared_ptr<PreparedTaskUpdateSubmit> op);
  // Deletes the operation's file (result ignored by callers that only tidy up).
  base::Status Remove(std::string_view confirmation_hash) const;
  // Whether the operation's file is there but no longer a readable record, or was set aside as
  // such by a clean-up: what it recorded, a request sent included, is unknown.
  bool Damaged(std::string_view confirmation_hash) const;

 private:
  base::Result<TaskUpdateSubmitOperation> ReadBound(std::string_view confirmation_hash,
                                                    std::string_view idempotency_key) const;

  std::mutex& mu_;
  const TaskUpdateJournalOptions options_;
  std::string root_;  // set once at construction
  std::map<std::string, std::shared_ptr<PreparedTaskUpdateSubmit>> update_submits_;  // guarded by mu_
};

}  // namespace mcpserver::updates
