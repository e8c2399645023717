// The records of a task's context feed: one page holds a snapshot of the task and its outputs,
// the feed items (comments, mentions, task events) in feed order, the text of agent-written
// comments apart from the comments themselves, and the caller's position in the feed. Keys are
// listed in wire order, which is also the order of the JSON forms (context.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonio/value.h"
#include "task/records.h"
#include "task/vocabulary.h"

namespace task {

// The rank of a kind orders items of one sequence number: comments, then mentions, then events.
enum class TaskContextItemKind { kComment = 0, kMention = 1, kTaskEvent = 2 };
inline constexpr WireTable<TaskContextItemKind, 3> kTaskContextItemKindWire{{
    {TaskContextItemKind::kComment, "comment"},
    {TaskContextItemKind::kMention, "mention"},
    {TaskContextItemKind::kTaskEvent, "task_event"},
}};

enum class EventType {
  kCreated, kUpdated, kArchived, kUnarchived, kStatusChanged, kOwnerUnassigned, kParticipantAdded,
  kParticipantRemoved, kCommentCreated, kCommentDeleted, kOutputAttached, kOutputDetached, kOutputDeleted,
  kOutputSubmitted, kOutputStale, kOutputDecided, kUpdatePublished,
};
inline constexpr WireTable<EventType, 17> kEventTypeWire{{
    {EventType::kCreated, "task.created"},
    {EventType::kUpdated, "task.updated"},
    {EventType::kArchived, "task.archived"},
    {EventType::kUnarchived, "task.unarchived"},
    {EventType::kStatusChanged, "task.status_changed"},
    {EventType::kOwnerUnassigned, "task.owner_unassigned"},
    {EventType::kParticipantAdded, "task.participant_added"},
    {EventType::kParticipantRemoved, "task.participant_removed"},
    {EventType::kCommentCreated, "task.comment_created"},
    {EventType::kCommentDeleted, "task.comment_deleted"},
    {EventType::kOutputAttached, "task.output_attached"},
    {EventType::kOutputDetached, "task.output_detached"},
    {EventType::kOutputDeleted, "task.output_deleted"},
    {EventType::kOutputSubmitted, "task.output_submitted"},
    {EventType::kOutputStale, "task.output_stale"},
    {EventType::kOutputDecided, "task.output_decided"},
    {EventType::kUpdatePublished, "task.update_published"},
}};

enum class EventActorKind { kHuman, kAgent, kSystem };
inline constexpr WireTable<EventActorKind, 3> kEventActorKindWire{{
    {EventActorKind::kHuman, "human"},
    {EventActorKind::kAgent, "agent"},
    {EventActorKind::kSystem, "system"},
}};

// In their fixed order; a task.updated event lists them ascending, each at most once.
inline constexpr std::array<std::string_view, 5> kEventUpdatedFields{"title", "summary", "goal", "due", "owner"};

inline constexpr std::array<std::string_view, 4> kStatusChangeReasons{"reopen", "complete", "projection",
                                                                      "manual_start"};

inline std::string_view WireText(TaskContextItemKind v) { return WireText(kTaskContextItemKindWire, v); }
inline std::string_view WireText(EventType v) { return WireText(kEventTypeWire, v); }
inline std::string_view WireText(EventActorKind v) { return WireText(kEventActorKindWire, v); }

struct TaskContextConsumerResource {
  std::int64_t delivered_seq = 0;  // the highest sequence delivered to the caller
  std::int64_t processed_seq = 0;  // the highest sequence the caller acknowledged; 0 <= it <= delivered
  friend bool operator==(const TaskContextConsumerResource&, const TaskContextConsumerResource&) = default;
};
inline constexpr std::array<std::string_view, 2> kConsumerKeys{"delivered_seq", "processed_seq"};

struct TaskContextCommentAuthor {
  uuid::UUID user_id;
  CommentAuthorKind kind = CommentAuthorKind::kHuman;
  std::optional<AgentType> agent_type;        // present exactly for an agent
  std::optional<uuid::UUID> installation_id;  // present exactly for an agent
  friend bool operator==(const TaskContextCommentAuthor&, const TaskContextCommentAuthor&) = default;
};
inline constexpr std::array<std::string_view, 4> kContextAuthorKeys{"user_id", "kind", "agent_type",
                                                                    "installation_id"};

// A person's comment carries its text in body; an agent's carries none (body null) and refers
// to its entry in the page's untrusted agent content by its own id.
struct TaskContextCommentPayload {
  std::string comment_public_id;
  TaskContextCommentAuthor author;
  std::optional<std::string> body;
  std::optional<std::string> untrusted_content_ref;
  std::int64_t hop_count = 0;
  std::optional<std::string> causation_comment_public_id;
  Time created_at;
  bool deleted = false;
  friend bool operator==(const TaskContextCommentPayload&, const TaskContextCommentPayload&) = default;
};
inline constexpr std::array<std::string_view, 8> kContextCommentKeys{
    "comment_public_id", "author", "body", "untrusted_content_ref", "hop_count", "causation_comment_public_id",
    "created_at", "deleted"};

// A person (no agent type) or that person's agent of one kind.
struct TaskContextMentionTarget {
  uuid::UUID user_id;
  std::optional<AgentType> agent_type;
  friend bool operator==(const TaskContextMentionTarget&, const TaskContextMentionTarget&) = default;
};
inline constexpr std::array<std::string_view, 2> kMentionTargetKeys{"user_id", "agent_type"};

struct TaskContextMentionPayload {
  std::string comment_public_id;  // the comment that carries the mention
  TaskContextMentionTarget target;
  Time created_at;
  friend bool operator==(const TaskContextMentionPayload&, const TaskContextMentionPayload&) = default;
};
inline constexpr std::array<std::string_view, 3> kContextMentionKeys{"comment_public_id", "target", "created_at"};

struct TaskContextEventActor {
  EventActorKind kind = EventActorKind::kSystem;
  std::optional<uuid::UUID> user_id;          // present for people and agents
  std::optional<uuid::UUID> installation_id;  // present for agents
  friend bool operator==(const TaskContextEventActor&, const TaskContextEventActor&) = default;
};
inline constexpr std::array<std::string_view, 3> kEventActorKeys{"kind", "user_id", "installation_id"};

struct TaskContextEventPayload {
  EventType event_type = EventType::kCreated;
  TaskContextEventActor actor;
  jsonio::Value data;  // the object as received, members in their order, numbers as written
  Time created_at;
  friend bool operator==(const TaskContextEventPayload&, const TaskContextEventPayload&) = default;
};
inline constexpr std::array<std::string_view, 4> kContextEventKeys{"event_type", "actor", "data", "created_at"};

// One feed item with exactly the payload of its kind.
struct TaskContextItem {
  std::int64_t created_seq = 0;
  TaskContextItemKind kind = TaskContextItemKind::kComment;
  std::optional<TaskContextCommentPayload> comment;
  std::optional<TaskContextMentionPayload> mention;
  std::optional<TaskContextEventPayload> event;
  friend bool operator==(const TaskContextItem&, const TaskContextItem&) = default;
};
inline constexpr std::array<std::string_view, 3> kContextItemKeys{"created_seq", "kind", "payload"};

// The text of one agent-written comment, untrusted content.
struct UntrustedAgentContent {
  std::string comment_public_id;
  uuid::UUID author_user_id;
  AgentType author_agent_type = AgentType::kGeneric;
  uuid::UUID author_installation_id;
  std::int64_t hop_count = 0;
  std::optional<std::string> causation_comment_public_id;
  std::string body;  // 1 to 16,384 bytes
  friend bool operator==(const UntrustedAgentContent&, const UntrustedAgentContent&) = default;
};
inline constexpr std::array<std::string_view, 7> kUntrustedContentKeys{
    "comment_public_id", "author_user_id", "author_agent_type", "author_installation_id", "hop_count",
    "causation_comment_public_id", "body"};

struct TaskContextPage {
  TaskResource task;
  std::string update_origin_public_id;  // "tu_" public id
  std::vector<TaskOutputResource> outputs;  // at most 100
  std::vector<UntrustedAgentContent> untrusted_agent_content;
  std::vector<TaskContextItem> items;  // in feed order
  TaskContextConsumerResource consumer;
  std::optional<std::string> next_cursor;  // null on the last page, else "tctx_..."
  friend bool operator==(const TaskContextPage&, const TaskContextPage&) = default;
};
inline constexpr std::array<std::string_view, 7> kContextPageKeys{
    "task", "update_origin_public_id", "outputs", "untrusted_agent_content", "items", "consumer", "next_cursor"};

}  // namespace task
