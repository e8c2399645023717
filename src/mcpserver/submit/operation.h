// The journal of task-output submit operations: one small owner-only JSON record per operation,
// kept beside the managed source set whose files it submits, written before the operation is
// offered to a person and rewritten at every stage its commit reaches. A repeated commit reads
// it back and resumes forward from the recorded stage; nothing is ever undone.
//
//   <set>/root/                              the set's files
//   <set>/task-submit-operations/<sha256 hex of the confirmation hash>.json
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "localpublish/managed_source_set.h"
#include "timestamp/timestamp.h"
#include "uuid/uuid.h"

namespace mcpserver::submit {

inline constexpr std::string_view kOperationSchema = "morvane.task-submit-operation/v3";
inline constexpr std::string_view kLegacyOperationSchema = "morvane.task-submit-operation/v2";
inline constexpr std::string_view kOperationDirectoryName = "task-submit-operations";
// Beside it: where an entry that is no operation record is moved, kept for inspection.
inline constexpr std::string_view kOperationSetAsideDirectoryName = "task-submit-operations.set-aside";
inline constexpr std::size_t kMaxOperationBytes = 65536;
inline constexpr std::size_t kMaxOperations = 32;

inline constexpr base::Sentinel kErrInvalidOperationRoot{"invalid_task_submit_operation_root",
                                                         "invalid task submit operation root"};
inline constexpr base::Sentinel kErrInvalidOperationDirectory{"invalid_task_submit_operation_directory",
                                                              "invalid task submit operation directory"};
inline constexpr base::Sentinel kErrInvalidOperationDirectoryPermissions{
    "invalid_task_submit_operation_directory_permissions", "invalid task submit operation directory permissions"};
inline constexpr base::Sentinel kErrInvalidConfirmationHash{"invalid_task_submit_confirmation_hash",
                                                            "invalid task submit confirmation hash"};
inline constexpr base::Sentinel kErrInvalidOperation{"invalid_task_submit_operation", "invalid task submit operation"};
inline constexpr base::Sentinel kErrOperationWriteFailed{"task_submit_operation_write_failed",
                                                         "task submit operation write failed"};
inline constexpr base::Sentinel kErrOperationVerificationFailed{"task_submit_operation_verification_failed",
                                                                "task submit operation verification failed"};
inline constexpr base::Sentinel kErrInvalidOperationEntry{"invalid_task_submit_operation_entry",
                                                          "invalid task submit operation entry"};
inline constexpr base::Sentinel kErrTooManyOperations{"too_many_task_submit_operations",
                                                      "too many task submit operations"};
inline constexpr base::Sentinel kErrInvalidOperationFile{"invalid_task_submit_operation_file",
                                                         "invalid task submit operation file"};
inline constexpr base::Sentinel kErrInvalidOperationJSON{"invalid_task_submit_operation_json",
                                                         "invalid task submit operation JSON"};

// Stage words, in the order a commit reaches them, then the end.
namespace stage {
inline constexpr std::string_view kSourcePrepared = "source_prepared";
inline constexpr std::string_view kOperationConfirmed = "operation_confirmed";
inline constexpr std::string_view kArtifactResolved = "artifact_resolved";
inline constexpr std::string_view kRevisionPublished = "revision_published";
inline constexpr std::string_view kOutputAttached = "output_attached";
inline constexpr std::string_view kSubmissionPending = "submission_pending";
inline constexpr std::string_view kSubmitted = "submitted";
inline constexpr std::string_view kSummaryCommentPending = "summary_comment_pending";
inline constexpr std::string_view kSummaryCommentAdded = "summary_comment_added";
inline constexpr std::string_view kSummaryCommentFailed = "summary_comment_failed";
inline constexpr std::string_view kTerminal = "terminal";
}  // namespace stage

inline constexpr std::string_view kSubmitOnly = "submit_only";
inline constexpr std::string_view kSubmitWithAISummary = "submit_with_ai_summary";

// One operation. JSON keys are the snake_case field names, in field order; see WriteOperation
// for which are left out when empty.
struct SubmitOperation {
  std::string schema_version{kOperationSchema};
  std::string fingerprint;
  std::string confirmation_hash;
  std::string idempotency_key;
  std::string comment_mode;
  std::string work_summary;
  std::string conclusion;
  std::string stage;
  std::string terminal_status;
  std::string action;
  std::string source_set_id;
  std::string source_manifest_hash;
  std::string entry_path;
  std::string title;
  std::string server_origin;
  std::string host;
  std::string workspace_identity;
  uuid::UUID device_id;
  uuid::UUID principal_user_id;
  uuid::UUID task_team_id;
  std::string task_public_id;
  std::string task_title;
  timestamp::Timestamp task_updated_at;
  std::string artifact_slug;
  std::string artifact_title;
  std::int64_t base_revision = 0;
  std::int64_t relation_generation = 0;
  bool attach_required = false;
  bool existing_revision_ready = false;
  uuid::UUID workspace_id;
  std::int64_t revision = 0;
  uuid::UUID lease_id;
  std::int64_t lease_epoch = 0;
  std::int64_t automatic_retry_count = 0;
  bool retry_limit_reached = false;
  bool lease_wait_recorded = false;
  timestamp::Timestamp created_at;
  timestamp::Timestamp confirmation_expires_at;
  timestamp::Timestamp expires_at;
  // Not written: the record was read with the version 2 schema id.
  bool legacy = false;

  bool live() const { return terminal_status.empty(); }
};

bool ValidOperation(const SubmitOperation& op);
// The compact JSON of the record; an error when it holds text that is not UTF-8.
base::Result<std::string> EncodeOperation(const SubmitOperation& op);
// Whether both records encode to the same bytes.
bool OperationsEqual(const SubmitOperation& a, const SubmitOperation& b);
bool ValidOperationTemporaryName(std::string_view name);

// The store, addressed by a source set's root directory (".../<set id>/root").
base::Result<std::string> OperationDirectory(const std::string& root);
base::Result<std::string> OperationPath(const std::string& root, std::string_view confirmation_hash);
base::Status WriteOperation(const std::string& root, const SubmitOperation& op);
base::Result<SubmitOperation> ReadOperation(const std::string& path);
// Deletes one operation's file; a file already gone is success.
base::Status RemoveOperation(const std::string& root, std::string_view confirmation_hash);
// Every operation of the set, in byte order of the file names.
base::Result<std::vector<SubmitOperation>> LoadOperations(const std::string& root);

// Whether a read failure says the file holds no operation record (it is damaged, or something
// else), rather than that the file system failed.
bool UnreadableOperation(const base::Error& error);
// Moves the file of one operation into the set-aside directory under its own name and a fresh
// UUID; a file already gone is success.
base::Status SetAsideOperation(const std::string& root, std::string_view confirmation_hash);
// Sets aside every entry of the set's store that is no operation record, so that the records
// beside it load again. A record another process replaced while it was read (it reads whole the
// second time) stays.
base::Status SetAsideUnreadableOperations(const std::string& root);

}  // namespace mcpserver::submit
