/*
 * Turns each task tool's output record into a JSON object. Every ToJson starts with Head, which
 * writes the schema name and status, then adds its own members in the record's key order and
 * finishes by returning the object. The small helpers decide what absence looks like: SetText and
 * SetRecord leave the key out, while PageList gives null for an empty list. The methods only read
 * their record, so they share no state and can be called in any order.
 */
#include "mcpserver/task/outputs.h"

#include <utility>

namespace mcpserver {
namespace {

using task::TextJSON;

// Must come first in each ToJson, since the keys are written in the order they are set. An empty
// failure_code adds no key, so a record without one goes straight from status to its own members.
jsonio::Value Head(std::string_view schema, std::string_view status, std::string_view failure_code) {
  jsonio::Value v = jsonio::Value::EmptyObject();
  v.Set("schema_version", TextJSON(schema));
  v.Set("status", TextJSON(status));
  if (!failure_code.empty()) v.Set("failure_code", TextJSON(failure_code));
  return v;
}

// For texts whose absence is shown by a missing key. A reader of the JSON therefore can't tell an
// empty text from one that was never set; use Set directly where the key must always appear, as
// next_action does.
void SetText(jsonio::Value& v, std::string key, std::string_view text) {
  if (!text.empty()) v.Set(std::move(key), TextJSON(text));
}

// The record type needs a task::ToJSON overload whose result can be stored directly as a value. A
// record in another form, such as the comment summary, has to be set by hand.
template <class T>
void SetRecord(jsonio::Value& v, std::string key, const std::optional<T>& record) {
  if (record) v.Set(std::move(key), task::ToJSON(*record));
}

// A list of the page: null when it is empty.
template <class T, class Write>
base::Result<jsonio::Value> PageList(const std::vector<T>& items, Write write) {
  // Returns null, not [], so a caller that needs an empty array must write it itself, as the
  // branch without a page does.
  if (items.empty()) return jsonio::Value();
  jsonio::Value out = jsonio::Value::EmptyArray();
  for (const T& item : items) {
    // The first item that fails to convert ends the whole list with its error; no partial list is
    // returned.
    ASSIGN_OR_RETURN(jsonio::Value json, write(item));
    out.Append(std::move(json));
  }
  return out;
}

// Builds its own object instead of using task::ToJSON for the whole comment, so a member added to
// the comment resource doesn't appear here until it is set below. Mentions stay null unless there
// is at least one.
jsonio::Value CommentSummary(const task::CommentResource& c) {
  jsonio::Value mentions;
  if (!c.mentions.empty()) {
    mentions = jsonio::Value::EmptyArray();
    for (const task::CommentMentionResource& m : c.mentions) mentions.Append(task::ToJSON(m));
  }
  jsonio::Value v = jsonio::Value::EmptyObject();
  v.Set("public_id", TextJSON(c.public_id));
  v.Set("created_seq", jsonio::Value::Int(c.created_seq));
  v.Set("author", task::ToJSON(c.author));
  v.Set("mentions", std::move(mentions));
  v.Set("hop_count", jsonio::Value::Int(c.hop_count));
  v.Set("causation_comment_public_id", task::OptionalStringJSON(c.causation_comment_public_id));
  v.Set("created_at", task::TimeJSON(c.created_at));
  v.Set("deleted", jsonio::Value::Bool(c.deleted));
  return v;
}

}  // namespace

jsonio::Value ListTaskInboxOutput::ToJson() const {
  jsonio::Value v = Head("morvane.task-inbox/v1", status, failure_code);
  // Starts as an array rather than null, so an inbox without items is written as [].
  jsonio::Value list = jsonio::Value::EmptyArray();
  for (const task::TaskInboxItem& item : items) list.Append(task::ToJSON(item));
  v.Set("items", std::move(list));
  v.Set("next_page_token", task::OptionalStringJSON(next_page_token));
  v.Set("total", jsonio::Value::Int(total));
  v.Set("truncated", jsonio::Value::Bool(truncated));
  v.Set("next_action", TextJSON(next_action));
  return v;
}

base::Result<jsonio::Value> GetTaskContextOutput::ToJson() const {
  jsonio::Value v = Head("morvane.task-context/v1", status, failure_code);
  // Without a page the result keeps the three lists and a null token, so a reader can walk them as
  // on success but finds no task or consumer. The early return also guards every later use of
  // `page`.
  if (!page) {
    v.Set("outputs", jsonio::Value::EmptyArray());
    v.Set("untrusted_agent_content", jsonio::Value::EmptyArray());
    v.Set("items", jsonio::Value::EmptyArray());
    v.Set("next_page_token", jsonio::Value());
    v.Set("next_action", TextJSON(next_action));
    return v;
  }
  v.Set("task", task::ToJSON(page->task));
  SetText(v, "update_origin_public_id", page->update_origin_public_id);
  // PageList expects a writer that returns a Result, so this wraps task::ToJSON; being generic, it
  // serves the item types of all three lists.
  auto plain = [](const auto& record) -> base::Result<jsonio::Value> { return task::ToJSON(record); };
  // An error in any of the three lists leaves the method at once, so a page is never returned with
  // one of its lists missing.
  ASSIGN_OR_RETURN(jsonio::Value outputs, PageList(page->outputs, plain));
  ASSIGN_OR_RETURN(jsonio::Value untrusted, PageList(page->untrusted_agent_content, plain));
  ASSIGN_OR_RETURN(jsonio::Value items, PageList(page->items, plain));
  v.Set("outputs", std::move(outputs));
  v.Set("untrusted_agent_content", std::move(untrusted));
  v.Set("items", std::move(items));
  v.Set("consumer", task::ToJSON(page->consumer));
  v.Set("next_page_token", task::OptionalStringJSON(page->next_cursor));
  v.Set("next_action", TextJSON(next_action));
  return v;
}

jsonio::Value AckTaskContextOutput::ToJson() const {
  jsonio::Value v = Head("morvane.task-context-ack/v1", status, failure_code);
  if (consumer) v.Set("consumer", task::ToJSON(*consumer));
  v.Set("next_action", TextJSON(next_action));
  return v;
}

jsonio::Value PrepareCreateTaskOutput::ToJson() const {
  jsonio::Value v = Head("morvane.task-create-prepare/v1", status, failure_code);
  // The ids are still written here, as nil UUIDs, so these keys exist whether or not there is a
  // request. Returning here keeps the code below from reading an empty optional.
  if (!request) {
    v.Set("team_id", task::UUIDJSON(uuid::UUID()));
    v.Set("app_id", task::UUIDJSON(uuid::UUID()));
    v.Set("owner_user_id", task::UUIDJSON(uuid::UUID()));
    v.Set("participants", jsonio::Value::EmptyArray());
    v.Set("next_action", TextJSON(next_action));
    return v;
  }
  v.Set("team_id", task::UUIDJSON(request->team_id));
  v.Set("app_id", task::UUIDJSON(request->app_id));
  SetText(v, "title", request->title);
  SetText(v, "summary", request->summary);
  SetText(v, "goal", request->goal);
  if (request->due_at) v.Set("due_at", task::TimeJSON(*request->due_at));
  // Tested for presence, not for emptiness, so unlike the SetText members a time zone that is
  // present but empty still gets its key.
  if (request->due_timezone) v.Set("due_timezone", TextJSON(*request->due_timezone));
  // A request without an owner gets the nil UUID rather than a missing key, the same form as when
  // there is no request.
  v.Set("owner_user_id", task::UUIDJSON(request->owner_id.value_or(uuid::UUID())));
  // Stays null when the request names nobody, whereas the branch without a request writes []; the
  // two cases can be told apart by this member.
  jsonio::Value participants;
  if (!request->participant_ids.empty()) {
    participants = jsonio::Value::EmptyArray();
    for (const uuid::UUID& id : request->participant_ids) participants.Append(task::UUIDJSON(id));
  }
  v.Set("participants", std::move(participants));
  SetText(v, "confirmation_hash", confirmation_hash);
  v.Set("next_action", TextJSON(next_action));
  return v;
}

jsonio::Value CommitCreateTaskOutput::ToJson() const {
  jsonio::Value v = Head("morvane.task-create-commit/v1", status, failure_code);
  SetRecord(v, "task", task);
  v.Set("next_action", TextJSON(next_action));
  return v;
}

// Each optional member is judged separately, so a failure that already knows the task can still
// report it without a confirmation_hash.
jsonio::Value PrepareTaskStatusOutput::ToJson() const {
  jsonio::Value v = Head("morvane.task-status-prepare/v1", status, failure_code);
  SetRecord(v, "task", task);
  SetText(v, "expected_status", expected_status);
  SetText(v, "next_status", next_status);
  SetText(v, "confirmation_hash", confirmation_hash);
  v.Set("next_action", TextJSON(next_action));
  return v;
}

jsonio::Value CommitTaskStatusOutput::ToJson() const {
  jsonio::Value v = Head("morvane.task-status-commit/v1", status, failure_code);
  SetRecord(v, "task", task);
  v.Set("next_action", TextJSON(next_action));
  return v;
}

jsonio::Value PrepareDecideTaskOutputOutput::ToJson() const {
  jsonio::Value v = Head("morvane.task-decide-prepare/v1", status, failure_code);
  SetRecord(v, "task", task);
  SetRecord(v, "output", output);
  SetText(v, "decision", decision);
  SetText(v, "reason", reason);
  SetText(v, "confirmation_hash", confirmation_hash);
  v.Set("next_action", TextJSON(next_action));
  return v;
}

jsonio::Value CommitDecideTaskOutputOutput::ToJson() const {
  jsonio::Value v = Head("morvane.task-decide-commit/v1", status, failure_code);
  SetRecord(v, "task", task);
  SetRecord(v, "output", output);
  v.Set("next_action", TextJSON(next_action));
  return v;
}

jsonio::Value AddTaskCommentOutput::ToJson() const {
  jsonio::Value v = Head("morvane.task-comment/v1", status, failure_code);
  // Goes through CommentSummary instead of SetRecord, which would write the comment with
  // task::ToJSON.
  if (comment) v.Set("comment", CommentSummary(*comment));
  v.Set("untrusted_agent_content", jsonio::Value::EmptyArray());
  v.Set("next_action", TextJSON(next_action));
  return v;
}

jsonio::Value ResolveTaskOutput::ToJson() const {
  jsonio::Value v = Head("morvane.task-resolve/v1", status, failure_code);
  SetText(v, "team_id", team_id);
  SetText(v, "task_public_id", task_public_id);
  v.Set("next_action", TextJSON(next_action));
  // Set after next_action because the key order puts the message last.
  SetText(v, "message", message);
  return v;
}

jsonio::Value PrepareTaskAppOutput::ToJson() const {
  jsonio::Value v = Head("morvane.task-app-prepare/v1", status, failure_code);
  SetText(v, "execution_root", execution_root);
  SetText(v, "entry", entry);
  SetText(v, "manifest_hash", manifest_hash);
  // A zero count is treated as unset, so a reader can't tell "no files" from "not counted".
  if (file_count != 0) v.Set("file_count", jsonio::Value::Int(file_count));
  v.Set("next_action", TextJSON(next_action));
  SetText(v, "message", message);
  return v;
}

}  // namespace mcpserver
