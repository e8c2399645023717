/*
 * Checks the values of decoded task tool arguments and turns the create and comment inputs into
 * the service's own requests. The small predicates and parsers hold the rules for single values;
 * each validator combines them, naming the team and task first where the tool has both, and
 * returns at the first failure. The create and comment validators end by running the matching
 * Canonical function and dropping its value, so a request that validates also converts. Those
 * functions check just ids, participants, times and mentions, so lengths and keys must have passed
 * the validator before.
 */
#include "mcpserver/task/validation.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "encoding/hex.h"
#include "publicslug/publicslug.h"
#include "unicode/unicode.h"

namespace mcpserver {
namespace {

// The text limits count UTF-8 bytes, not characters: at three bytes each, a 512-byte title holds
// 170 Chinese characters.
constexpr std::size_t kMaxTaskTitleBytes = 512;
constexpr std::size_t kMaxTaskSummaryBytes = 4096;
constexpr std::size_t kMaxTaskGoalBytes = 8192;
constexpr std::size_t kMaxTaskParticipants = 200;
constexpr std::size_t kMaxDecisionReasonBytes = 4096;
constexpr std::size_t kMaxCommentBodyBytes = 16384;
constexpr std::size_t kMaxCommentMentions = 20;
// The owner the create validator builds its throw-away request with.
constexpr std::string_view kPlaceholderOwner = "00000000-0000-4000-8000-000000000001";

// The error of a result, without its value.
template <class T>
base::Status StatusOf(const base::Result<T>& result) {
  if (!result.ok()) return result.error();
  return base::Ok();
}

// The team and task of every tool that names one task.
base::Status ValidateTaskRef(std::string_view team_id, std::string_view task_public_id) {
  RETURN_IF_ERROR(StatusOf(ParseTaskToolUUID(team_id)));
  if (!ValidTaskToolPublicID("t_", task_public_id)) return kErrInvalidTaskPublicID;
  return base::Ok();
}

// The text's own size is given as its limit, so length never refuses it. Empty text is refused,
// which is why callers with an optional page token test for empty first.
bool ValidOpaque(std::string_view text) { return ValidTaskToolText(text, text.size(), false); }

bool ValidStatusTransition(std::string_view expected, std::string_view next) {
  // A word that is no status parses to nothing and makes the transition invalid; the && chain
  // reads the values only when both are there.
  std::optional<task::Status> from = task::ParseStatus(expected);
  std::optional<task::Status> to = task::ParseStatus(next);
  return from && to && task::ValidTaskAPIStatusTransition(*from, *to);
}

}  // namespace

base::Result<uuid::UUID> ParseTaskToolUUID(std::string_view text) {
  base::Result<uuid::UUID> id = uuid::ParseCanonical(text);
  // The order matters: the id may be read only once parsing has succeeded.
  if (!id.ok() || id->IsNil() || !id->IsRFC4122Variant()) return base::Error(kErrInvalidCanonicalUUID);
  return *id;
}

base::Result<task::Time> ParseTaskToolTime(std::string_view text) {
  base::Result<task::Time> time = task::Time::Parse(text);
  // Zero is tested on the parsed time, before truncation.
  if (!time.ok() || time->IsZero()) return base::Error(kErrInvalidCanonicalTime);
  // For example, 12:00:00.1234567+08:00 becomes 04:00:00.123456 UTC: the seventh digit is dropped,
  // not rounded.
  return time->InUTC().Truncate(std::chrono::microseconds(1));
}

bool ValidTaskToolText(std::string_view text, std::size_t max_bytes, bool allow_empty) {
  if (text.size() > max_bytes || (text.empty() && !allow_empty)) return false;
  return unicode::ValidUTF8(text) && text.find('\0') == std::string_view::npos;
}

bool ValidTaskToolIdempotencyKey(std::string_view key) {
  if (key.empty() || key.size() > 128) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    // The cast gives bytes from 0x80 up the same value whether char is signed or not. Control
    // characters such as a newline pass; NUL does not.
    auto byte = static_cast<unsigned char>(c);
    return byte >= 0x01 && byte <= 0x7F;
  });
}

bool ValidTaskToolPublicID(std::string_view prefix, std::string_view text) {
  return publicslug::DecodeWithPrefix(prefix, text).ok();
}

// Checks the shape alone; whether the hash belongs to a prepared operation is not decided here.
bool ValidTaskConfirmationHash(std::string_view text) { return text.size() == 64 && encoding::IsLowerHex(text); }

base::Status ValidateListTaskInboxInput(const ListTaskInboxInput& in) {
  // The inbox may be listed without a team, so only a given id is parsed.
  if (!in.team_id.empty()) RETURN_IF_ERROR(StatusOf(ParseTaskToolUUID(in.team_id)));
  if (!in.page_token.empty() && !ValidOpaque(in.page_token)) return kErrInvalidTaskOpaqueValue;
  return base::Ok();
}

base::Status ValidateGetTaskContextInput(const GetTaskContextInput& in) {
  RETURN_IF_ERROR(ValidateTaskRef(in.team_id, in.task_public_id));
  if (!in.page_token.empty() && !ValidOpaque(in.page_token)) return kErrInvalidTaskOpaqueValue;
  return base::Ok();
}

base::Status ValidatePrepareTaskAppInput(const PrepareTaskAppInput& in) {
  return ValidateTaskRef(in.team_id, in.task_public_id);
}

base::Status ValidateAckTaskContextInput(const AckTaskContextInput& in) {
  RETURN_IF_ERROR(ValidateTaskRef(in.team_id, in.task_public_id));
  // Zero is an accepted sequence number; only negative ones are refused.
  if (in.processed_up_to_seq < 0 || !ValidTaskToolIdempotencyKey(in.idempotency_key)) return kErrInvalidTaskAck;
  return base::Ok();
}

base::Status ValidatePrepareCreateTaskInput(const PrepareCreateTaskInput& in) {
  RETURN_IF_ERROR(StatusOf(ParseTaskToolUUID(in.team_id)));
  RETURN_IF_ERROR(StatusOf(ParseTaskToolUUID(in.app_id)));
  // Title is required, summary and goal may be empty. The has_value comparison wants the due time
  // and its timezone together or both absent.
  if (!ValidTaskToolText(in.title, kMaxTaskTitleBytes, false) ||
      !ValidTaskToolText(in.summary, kMaxTaskSummaryBytes, true) ||
      !ValidTaskToolText(in.goal, kMaxTaskGoalBytes, true) || in.participants.size() > kMaxTaskParticipants ||
      in.due_at.has_value() != in.due_timezone.has_value()) {
    return kErrInvalidTaskCreateInput;
  }
  // A bad time is reported as a due-input error, not with the parser's own code.
  if (in.due_at && !ParseTaskToolTime(*in.due_at).ok()) return kErrInvalidTaskDueInput;
  if (in.due_timezone && !task::ValidCanonicalTimezone(*in.due_timezone)) return kErrInvalidTaskDueInput;
  // The conversion finds bad and repeated participants. It refuses a nil owner, so the placeholder
  // must be a real id; it goes no further than this discarded request.
  return StatusOf(CanonicalCreateTaskInput(in, CantFail(uuid::ParseCanonical(kPlaceholderOwner))));
}

base::Status ValidateCommitTaskOperationInput(const CommitTaskOperationInput& in) {
  if (!ValidTaskConfirmationHash(in.confirmation_hash) || !ValidTaskToolIdempotencyKey(in.idempotency_key)) {
    return kErrInvalidTaskCommitInput;
  }
  return base::Ok();
}

base::Status ValidatePrepareTaskStatusInput(const PrepareTaskStatusInput& in) {
  RETURN_IF_ERROR(ValidateTaskRef(in.team_id, in.task_public_id));
  // The transition is judged from the status the caller expects, not from the task's current one.
  if (!ValidStatusTransition(in.expected_status, in.next_status)) return kErrInvalidTaskStatusTransition;
  return base::Ok();
}

base::Status ValidatePrepareDecideTaskOutputInput(const PrepareDecideTaskOutputInput& in) {
  RETURN_IF_ERROR(ValidateTaskRef(in.team_id, in.task_public_id));
  std::optional<task::AcceptanceDecision> decision = task::ParseAcceptanceDecision(in.decision);
  // The test for a missing decision must stand before the one that dereferences it. A rejection
  // needs a reason with more than white space: "  " fails there, while an empty reason passes for
  // other decisions.
  if (!ValidTaskToolPublicID("a_", in.artifact_slug) || in.submission_generation < 1 || !decision ||
      !ValidTaskToolText(in.reason, kMaxDecisionReasonBytes, true) ||
      (*decision == task::AcceptanceDecision::kRejected && unicode::TrimSpace(in.reason).empty())) {
    return kErrInvalidTaskDecision;
  }
  return base::Ok();
}

base::Status ValidateAddTaskCommentInput(const AddTaskCommentInput& in) {
  RETURN_IF_ERROR(ValidateTaskRef(in.team_id, in.task_public_id));
  // The causing comment is optional, but when given it must be a well-formed "tc_" id.
  if (!ValidTaskToolText(in.body, kMaxCommentBodyBytes, false) || in.mentions.size() > kMaxCommentMentions ||
      !ValidTaskToolIdempotencyKey(in.idempotency_key) ||
      (!in.causation_comment_public_id.empty() && !ValidTaskToolPublicID("tc_", in.causation_comment_public_id))) {
    return kErrInvalidTaskComment;
  }
  // Mentions are checked one by one only in this conversion; above, just their number is.
  return StatusOf(CanonicalTaskCommentInput(in));
}

base::Result<task::TaskCreateInput> CanonicalCreateTaskInput(const PrepareCreateTaskInput& in,
                                                            const uuid::UUID& owner) {
  base::Result<uuid::UUID> team = ParseTaskToolUUID(in.team_id);
  base::Result<uuid::UUID> app = ParseTaskToolUUID(in.app_id);
  // This code, invalid_create_task_input, differs from the validator's invalid_task_create_input,
  // so the two show which function refused.
  if (!team.ok() || !app.ok() || owner.IsNil()) return base::Error(kErrInvalidCreateTaskInput);
  std::set<uuid::UUID> participants;
  for (const std::string& text : in.participants) {
    ASSIGN_OR_RETURN(uuid::UUID id, ParseTaskToolUUID(text));
    // Ids are compared after parsing. Input B, A gives A, B in the request, and A, A is refused
    // rather than merged.
    if (!participants.insert(id).second) return base::Error(kErrDuplicateTaskParticipant);
  }
  task::TaskCreateInput out;
  if (in.due_at) {
    ASSIGN_OR_RETURN(out.due_at, ParseTaskToolTime(*in.due_at));
  }
  out.team_id = *team;
  out.app_id = *app;
  out.title = in.title;
  out.summary = in.summary;
  out.goal = in.goal;
  out.due_timezone = in.due_timezone;
  out.owner_id = owner;
  out.participant_ids.assign(participants.begin(), participants.end());  // a set iterates in byte order
  return out;
}

base::Result<task::TaskCommentInput> CanonicalTaskCommentInput(const AddTaskCommentInput& in) {
  task::TaskCommentInput out;
  ASSIGN_OR_RETURN(out.team_id, ParseTaskToolUUID(in.team_id));
  out.mentions.reserve(in.mentions.size());
  for (const TaskCommentMentionInput& mention : in.mentions) {
    task::CommentMentionInput target;
    base::Result<uuid::UUID> user = ParseTaskToolUUID(mention.user_id);
    // The agent type must be present even when no agent is meant: an explicit null passes and
    // leaves the target without one, a left-out field is refused.
    if (!user.ok() || !mention.agent_type.has_value()) return base::Error(kErrInvalidTaskMention);
    target.user_id = *user;
    if (!mention.agent_type->is_null()) {
      // A value that is not a string leaves this empty and so fails just as an unknown agent name
      // does.
      std::optional<task::AgentType> agent;
      if (mention.agent_type->is_string()) agent = task::ParseAgentType(mention.agent_type->string_value());
      if (!agent) return base::Error(kErrInvalidTaskMentionAgent);
      target.agent_type = agent;
    }
    out.mentions.push_back(target);
  }
  out.task_public_id = in.task_public_id;
  out.body = in.body;
  out.causation_comment_public_id = in.causation_comment_public_id;
  out.idempotency_key = in.idempotency_key;
  return out;
}

}  // namespace mcpserver
