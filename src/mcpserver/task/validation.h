// The value rules of the task tools' arguments, checked after strict decoding and before any
// handler runs: identifiers, byte lengths, enumerations and combinations of fields. They never
// reach the service or the disk. Each validator reports only its first failed rule; the tool
// answers every failure with the same invalid-arguments result, so the texts are for tests and
// logs of the program's own.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "mcpserver/task/inputs.h"
#include "task/task.h"
#include "uuid/uuid.h"

namespace mcpserver {

inline constexpr base::Sentinel kErrInvalidCanonicalUUID{"invalid_canonical_uuid", "invalid canonical UUID"};
inline constexpr base::Sentinel kErrInvalidCanonicalTime{"invalid_canonical_time", "invalid canonical time"};
inline constexpr base::Sentinel kErrInvalidTaskOpaqueValue{"invalid_task_opaque_value", "invalid Task opaque value"};
inline constexpr base::Sentinel kErrInvalidTaskPublicID{"invalid_task_public_id", "invalid Task public ID"};
inline constexpr base::Sentinel kErrInvalidTaskAck{"invalid_task_ack", "invalid Task ack"};
inline constexpr base::Sentinel kErrInvalidTaskCreateInput{"invalid_task_create_input", "invalid Task create input"};
inline constexpr base::Sentinel kErrInvalidCreateTaskInput{"invalid_create_task_input", "invalid create Task input"};
inline constexpr base::Sentinel kErrInvalidTaskDueInput{"invalid_task_due_input", "invalid Task due input"};
inline constexpr base::Sentinel kErrDuplicateTaskParticipant{"duplicate_task_participant",
                                                             "duplicate Task participant"};
inline constexpr base::Sentinel kErrInvalidTaskCommitInput{"invalid_task_commit_input", "invalid Task commit input"};
inline constexpr base::Sentinel kErrInvalidTaskStatusTransition{"invalid_task_status_transition",
                                                                "invalid Task status transition"};
inline constexpr base::Sentinel kErrInvalidTaskDecision{"invalid_task_decision", "invalid Task decision"};
inline constexpr base::Sentinel kErrInvalidTaskComment{"invalid_task_comment", "invalid Task comment"};
inline constexpr base::Sentinel kErrInvalidTaskMention{"invalid_task_mention", "invalid Task mention"};
inline constexpr base::Sentinel kErrInvalidTaskMentionAgent{"invalid_task_mention_agent",
                                                            "invalid Task mention agent"};
inline constexpr base::Sentinel kErrInvalidTaskResolveInput{"invalid_task_resolve_input",
                                                            "invalid Task resolve input"};

// A canonical lower-case hyphenated UUID that is not nil and has the RFC 4122 variant.
base::Result<uuid::UUID> ParseTaskToolUUID(std::string_view text);
// An RFC 3339 time other than the zero time, in UTC and truncated to whole microseconds.
base::Result<task::Time> ParseTaskToolTime(std::string_view text);
// At most `max_bytes` of valid UTF-8 without U+0000, and not empty unless `allow_empty`.
bool ValidTaskToolText(std::string_view text, std::size_t max_bytes, bool allow_empty);
// 1 to 128 bytes, each 0x01 to 0x7F.
bool ValidTaskToolIdempotencyKey(std::string_view key);
// `prefix` followed by 16 unpadded base64url characters that decode to 12 bytes.
bool ValidTaskToolPublicID(std::string_view prefix, std::string_view text);
// Exactly 64 lower-case hexadecimal digits.
bool ValidTaskConfirmationHash(std::string_view text);

base::Status ValidateListTaskInboxInput(const ListTaskInboxInput& in);
base::Status ValidateGetTaskContextInput(const GetTaskContextInput& in);
base::Status ValidateAckTaskContextInput(const AckTaskContextInput& in);
base::Status ValidatePrepareCreateTaskInput(const PrepareCreateTaskInput& in);
// The create, status and decision commits.
base::Status ValidateCommitTaskOperationInput(const CommitTaskOperationInput& in);
base::Status ValidatePrepareTaskStatusInput(const PrepareTaskStatusInput& in);
base::Status ValidatePrepareDecideTaskOutputInput(const PrepareDecideTaskOutputInput& in);
base::Status ValidateAddTaskCommentInput(const AddTaskCommentInput& in);
// The rules of the context read's ids, without a page token.
base::Status ValidatePrepareTaskAppInput(const PrepareTaskAppInput& in);

// The service's create request for the input with `owner` as owner: participants parsed, refused
// when repeated, sorted by their bytes; the due time in UTC to the microsecond; no idempotency
// key yet.
base::Result<task::TaskCreateInput> CanonicalCreateTaskInput(const PrepareCreateTaskInput& in,
                                                            const uuid::UUID& owner);
// The service's comment request for the input, mentions in the order given.
base::Result<task::TaskCommentInput> CanonicalTaskCommentInput(const AddTaskCommentInput& in);

}  // namespace mcpserver
