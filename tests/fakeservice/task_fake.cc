// Helpers the fake's Task API route files share.
#include "fakeservice/task_fake.h"

namespace fakeservice::taskapi {

// Holds what the Task API routes share: their options and replies, the lookup of caller and task,
// and the changes that keep a task's resource and its feed in step. Handlers start at FindTask and
// go on only if it gives them a task. ChangeStatus then combines the smaller steps, setting the
// status, stamping the time with Touch and recording the change through AddEvent, which numbers
// items from the task's last_seq. Nothing here locks, so callers must already hold the state
// mutex.
RouteOptions Reads() { return RouteOptions{ErrorForm::kBare, nullptr, false, true}; }

RouteOptions Mutations() {
  // An empty key turns replay off for the request instead of failing it, so a handler that needs
  // one checks for it, as AckContext does.
  return RouteOptions{ErrorForm::kBare, [](const Request& req) { return req.idempotency_key; }, false};
}

Reply Answer(int status, const ordered_json& value) { return Reply{status, value.dump(), "application/json", {}, {}}; }

std::string NewPublicID(State& s, const char* prefix) { return prefix + s.Token(16); }

std::string Now(const State& s) { return FormatTime(s.Now()); }

std::string DisplayName(const std::string& user_id) { return "User " + user_id.substr(0, 8); }

bool HasExactly(const json& body, std::initializer_list<const char*> keys) {
  // Equal sizes plus every key present rule out extra keys, provided the listed keys are distinct.
  if (!body.is_object() || body.size() != keys.size()) return false;
  for (const char* key : keys) {
    if (!body.contains(key)) return false;
  }
  return true;
}

bool IsTextOrNull(const json& value) { return value.is_string() || value.is_null(); }

// On failure this fills *fail and returns a Caller whose task is null, which is what handlers
// test; on success *fail is untouched.
Caller FindTask(const Request& req, State& s, const std::string& team_id, const std::string& task_id, Reply* fail) {
  Caller caller;
  caller.installation = s.Authenticate(req.bearer);
  if (caller.installation == nullptr) {
    *fail = Reply::Fail(401, "unauthenticated");
    return {};
  }
  auto team = s.task_api.teams.find(team_id);
  auto task = s.task_api.tasks.find(task_id);
  // An unknown team, a caller outside it, an unknown task and a task of another team all get the
  // same 404. The end() checks must stay ahead of the uses of their iterators.
  if (team == s.task_api.teams.end() || !team->second.members.contains(caller.installation->user_id) ||
      task == s.task_api.tasks.end() || task->second.resource["team_id"] != team_id) {
    *fail = Reply::Fail(404, "not_found");
    return {};
  }
  caller.task = &task->second;
  return caller;
}

std::int64_t AddEvent(State& s, FakeTask& task, const std::string& type, ordered_json data,
                      const Installation* actor, std::int64_t seq) {
  // Zero means take the next number; any other value is one the caller already took from last_seq,
  // as AddHumanComment does.
  if (seq == 0) seq = ++task.last_seq;
  ordered_json who;
  who["kind"] = actor != nullptr ? "agent" : "system";
  who["user_id"] = actor != nullptr ? json(actor->user_id) : json(nullptr);
  who["installation_id"] = actor != nullptr ? json(actor->installation_id) : json(nullptr);
  ordered_json payload;
  payload["event_type"] = type;
  payload["actor"] = who;
  // A data argument left null is sent as {}, so the field is an object either way.
  payload["data"] = data.is_null() ? ordered_json::object() : std::move(data);
  payload["created_at"] = Now(s);
  task.feed.push_back({seq, "task_event", std::move(payload), std::nullopt});
  return seq;
}

void Touch(const State& s, FakeTask& task) { task.resource["updated_at"] = Now(s); }

void ChangeStatus(State& s, FakeTask& task, const std::string& next, const std::string& reason,
                  const Installation* actor) {
  ordered_json data;
  // Must run before the status is overwritten below, or "from" would equal "to".
  data["from"] = Status(task);
  data["to"] = next;
  data["reason"] = reason;
  task.resource["status"] = next;
  // True only for "completed"; moving to another status clears it again.
  task.resource["completion_ready"] = next == "completed";
  Touch(s, task);
  AddEvent(s, task, "task.status_changed", std::move(data), actor);
}

ordered_json OutputJSON(const FakeTaskOutput& o) {
  ordered_json out;
  out["artifact_slug"] = o.slug;
  out["title"] = o.title;
  out["submission_generation"] = o.generation;
  out["submitted_revision"] = o.revision ? ordered_json(*o.revision) : ordered_json(nullptr);
  // An empty string stands for a time not yet set and goes out as null.
  out["submitted_at"] = o.submitted_at.empty() ? ordered_json(nullptr) : ordered_json(o.submitted_at);
  out["submission_stale"] = o.stale;
  out["artifact_deleted"] = false;
  out["owner_previewed"] = !o.previewed_at.empty();
  out["owner_previewed_at"] = o.previewed_at.empty() ? ordered_json(nullptr) : ordered_json(o.previewed_at);
  out["phase"] = o.phase;
  out["current_decision"] = o.decision;
  return out;
}

// The resource must hold archived_at even when it is null, since indexing a const json object by a
// missing key is undefined.
bool Archived(const FakeTask& task) { return !task.resource["archived_at"].is_null(); }

std::string Status(const FakeTask& task) { return task.resource["status"].get<std::string>(); }

}  // namespace fakeservice::taskapi
