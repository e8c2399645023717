// The JSON forms of the task records, which tool results carry and callers compare byte for
// byte: the wire keys in wire order, absent values as null, UUIDs in canonical text and times in
// RFC 3339 UTC with only as many fractional digits as needed. Write the values with
// jsonio::Write (or inside a larger record) in the escaping the caller's output uses.
#pragma once

#include <string_view>

#include "jsonio/value.h"
#include "task/records.h"

namespace task {

jsonio::Value ToJSON(const TaskOwnerResource& owner);
jsonio::Value ToJSON(const TaskResource& task);
jsonio::Value ToJSON(const TaskOutputDecisionResource& decision);
jsonio::Value ToJSON(const TaskOutputResource& output);
// The 15 task keys followed by team_name, pending_count, has_pending.
jsonio::Value ToJSON(const TaskInboxItem& item);
jsonio::Value ToJSON(const CommentAuthorResource& author);
jsonio::Value ToJSON(const CommentMentionResource& mention);

// Helpers for the JSON forms of other records.
jsonio::Value TextJSON(std::string_view s);
jsonio::Value TimeJSON(const Time& t);
jsonio::Value OptionalTimeJSON(const std::optional<Time>& t);
jsonio::Value UUIDJSON(const uuid::UUID& id);
jsonio::Value OptionalUUIDJSON(const std::optional<uuid::UUID>& id);
jsonio::Value OptionalStringJSON(const std::optional<std::string>& s);
jsonio::Value OptionalAgentTypeJSON(const std::optional<AgentType>& type);

}  // namespace task
