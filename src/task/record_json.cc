// The JSON forms of the task records.
#include "task/record_json.h"

namespace task {
namespace {

void AddTaskMembers(jsonio::Value& v, const TaskResource& t) {
  v.Set("team_id", UUIDJSON(t.team_id));
  v.Set("app_id", OptionalUUIDJSON(t.app_id));
  v.Set("app_version_id", OptionalUUIDJSON(t.app_version_id));
  v.Set("public_id", TextJSON(t.public_id));
  v.Set("title", TextJSON(t.title));
  v.Set("summary", TextJSON(t.summary));
  v.Set("goal", TextJSON(t.goal));
  v.Set("due_at", OptionalTimeJSON(t.due_at));
  v.Set("due_timezone", OptionalStringJSON(t.due_timezone));
  v.Set("owner", t.owner ? ToJSON(*t.owner) : jsonio::Value());
  v.Set("status", TextJSON(WireText(t.status)));
  v.Set("completion_ready", jsonio::Value::Bool(t.completion_ready));
  v.Set("archived_at", OptionalTimeJSON(t.archived_at));
  v.Set("created_at", TimeJSON(t.created_at));
  v.Set("updated_at", TimeJSON(t.updated_at));
}

}  // namespace

jsonio::Value TextJSON(std::string_view s) { return jsonio::Value::String(std::string(s)); }

jsonio::Value TimeJSON(const Time& t) { return TextJSON(t.InUTC().Format()); }
jsonio::Value OptionalTimeJSON(const std::optional<Time>& t) { return t ? TimeJSON(*t) : jsonio::Value(); }
jsonio::Value UUIDJSON(const uuid::UUID& id) { return TextJSON(id.String()); }
jsonio::Value OptionalUUIDJSON(const std::optional<uuid::UUID>& id) { return id ? UUIDJSON(*id) : jsonio::Value(); }
jsonio::Value OptionalStringJSON(const std::optional<std::string>& s) { return s ? TextJSON(*s) : jsonio::Value(); }
jsonio::Value OptionalAgentTypeJSON(const std::optional<AgentType>& type) {
  return type ? TextJSON(WireText(*type)) : jsonio::Value();
}

jsonio::Value ToJSON(const TaskOwnerResource& owner) {
  jsonio::Value v = jsonio::Value::EmptyObject();
  v.Set("user_id", UUIDJSON(owner.user_id));
  v.Set("display_name", TextJSON(owner.display_name));
  return v;
}

jsonio::Value ToJSON(const TaskResource& task) {
  jsonio::Value v = jsonio::Value::EmptyObject();
  AddTaskMembers(v, task);
  return v;
}

jsonio::Value ToJSON(const TaskOutputDecisionResource& d) {
  jsonio::Value v = jsonio::Value::EmptyObject();
  v.Set("generation", jsonio::Value::Int(d.generation));
  v.Set("revision", jsonio::Value::Int(d.revision));
  v.Set("decision", TextJSON(WireText(d.decision)));
  v.Set("reason", TextJSON(d.reason));
  v.Set("decided_at", TimeJSON(d.decided_at));
  return v;
}

jsonio::Value ToJSON(const TaskOutputResource& o) {
  jsonio::Value v = jsonio::Value::EmptyObject();
  v.Set("artifact_slug", TextJSON(o.artifact_slug));
  v.Set("title", TextJSON(o.title));
  v.Set("submission_generation", jsonio::Value::Int(o.submission_generation));
  v.Set("submitted_revision", o.submitted_revision ? jsonio::Value::Int(*o.submitted_revision) : jsonio::Value());
  v.Set("submitted_at", OptionalTimeJSON(o.submitted_at));
  v.Set("submission_stale", jsonio::Value::Bool(o.submission_stale));
  v.Set("artifact_deleted", jsonio::Value::Bool(o.artifact_deleted));
  v.Set("owner_previewed", jsonio::Value::Bool(o.owner_previewed));
  v.Set("owner_previewed_at", OptionalTimeJSON(o.owner_previewed_at));
  v.Set("phase", TextJSON(WireText(o.phase)));
  v.Set("current_decision", o.current_decision ? ToJSON(*o.current_decision) : jsonio::Value());
  return v;
}

jsonio::Value ToJSON(const TaskInboxItem& item) {
  jsonio::Value v = jsonio::Value::EmptyObject();
  AddTaskMembers(v, item.task);
  v.Set("team_name", TextJSON(item.team_name));
  v.Set("pending_count", jsonio::Value::Int(item.pending_count));
  v.Set("has_pending", jsonio::Value::Bool(item.has_pending));
  return v;
}

jsonio::Value ToJSON(const CommentAuthorResource& a) {
  jsonio::Value v = jsonio::Value::EmptyObject();
  v.Set("user_id", UUIDJSON(a.user_id));
  v.Set("display_name", TextJSON(a.display_name));
  v.Set("kind", TextJSON(WireText(a.kind)));
  v.Set("agent_type", OptionalAgentTypeJSON(a.agent_type));
  return v;
}

jsonio::Value ToJSON(const CommentMentionResource& m) {
  jsonio::Value v = jsonio::Value::EmptyObject();
  v.Set("user_id", UUIDJSON(m.user_id));
  v.Set("agent_type", OptionalAgentTypeJSON(m.agent_type));
  return v;
}

}  // namespace task
