// Records of daemon registration and of the notification delivery feed. Answers are read
// strictly: no member beyond those listed, at any depth.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "timestamp/timestamp.h"
#include "uuid/uuid.h"

namespace apiclient {

inline constexpr std::chrono::seconds kDaemonHeartbeatInterval{60};
inline constexpr int kMaxNotificationDeliveryLimit = 50;
// The smallest burst the service folds into one aggregate.
inline constexpr std::int64_t kMinNotificationAggregateCount = 50;

// Register and heartbeat bodies: "boot_id", "port"; unregister: "boot_id".
// Answer: {"registration": {"boot_id", "heartbeat_interval_seconds"}}.
struct DaemonRegistration {
  uuid::UUID boot_id;  // the one sent
  std::chrono::seconds heartbeat_interval{0};  // always kDaemonHeartbeatInterval
};

enum class NotificationKind {
  kDueSoon,
  kTeamInvite,
  kMentionUser,
  kMentionAgent,
  kTaskAssignment,
  kOutputSubmitted,
  kOwnerUnassigned,
  kTaskUpdatePublished,
};
std::string_view WireText(NotificationKind kind);
std::optional<NotificationKind> ParseNotificationKind(std::string_view text);

// Keys: "kind", "user_id", "display_name".
struct NotificationActorResource {
  std::string kind;  // an event actor kind, not checked here
  std::optional<uuid::UUID> user_id;
  std::optional<std::string> display_name;
};

// Keys in order: "user_seq", "team_id", "kind", "task_public_id", "task_title", "artifact_slug",
// "team_invite_public_id", "actor", "payload", "created_at", "read_at".
struct NotificationResource {
  std::int64_t user_seq = 0;
  uuid::UUID team_id;
  NotificationKind kind = NotificationKind::kDueSoon;
  std::optional<std::string> task_public_id;
  std::optional<std::string> task_title;
  std::optional<std::string> artifact_slug;
  std::optional<std::string> team_invite_public_id;
  std::optional<NotificationActorResource> actor;
  std::string payload;  // the payload's JSON, written compactly; "null" when it was null
  timestamp::Timestamp created_at;
  std::optional<timestamp::Timestamp> read_at;
};

// Keys: "count", "from_user_seq", "through_user_seq".
struct NotificationDeliveryAggregate {
  std::int64_t count = 0;
  std::int64_t from_user_seq = 0;
  std::int64_t through_user_seq = 0;
};

// Keys: "aggregated", "items", "aggregate", "delivered_up_to_seq", "has_more".
struct NotificationDeliveryPage {
  bool aggregated = false;
  std::vector<NotificationResource> items;
  std::optional<NotificationDeliveryAggregate> aggregate;
  std::int64_t delivered_up_to_seq = 0;
  bool has_more = false;
};

}  // namespace apiclient
