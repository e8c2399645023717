// Answers of the inbox, task creation and status changes.
#include <chrono>

#include "task/answers.h"
#include "task/record_json.h"
#include "task/resource.h"
#include "task/wire.h"

namespace task {
namespace {

// Checks the answers to an inbox listing, a task creation and a status change against the request
// that caused them. Each public decoder reads the body, compares the result with its query or
// input, and replaces any failure with one fixed text, so the underlying decoding error is not
// passed on. Creation and status change share DecodeTaskEnvelope, which already applies the task
// rules, while ValidInboxItem applies them to each inbox row itself.
const char* kInboxResponse = "invalid Task inbox response";
const char* kTaskResponse = "invalid Task response";

base::Result<TaskInboxListPage> DecodeInboxPage(std::string_view body) {
  ASSIGN_OR_RETURN(jsonio::Value value, ReadTaskAPIResponseJSON(body));
  return DecodeWireRecord(value, TaskInboxPageFields());
}

bool ValidInboxItem(const TaskInboxListQuery& query, const TaskInboxItem& item) {
  const TaskResource& t = item.task;
  if (!ValidTaskResource(t) || t.status == Status::kCompleted || t.archived_at) return false;
  if (!ValidTaskAPIText(item.team_name, item.team_name.size(), false)) return false;
  // The flag must restate the count: 0 goes with false, 3 with true.
  if (item.pending_count < 0 || item.has_pending != (item.pending_count > 0)) return false;
  return !query.team_id || t.team_id == *query.team_id;
}

bool ValidInboxPage(const TaskInboxListQuery& query, const TaskInboxListPage& page) {
  const auto count = static_cast<std::int64_t>(page.items.size());
  // A limit of 0 stands for the default of 50, so an answer with 51 rows to such a query is
  // refused.
  if (count > (query.limit == 0 ? 50 : query.limit)) return false;
  // The total may exceed the rows on this page but never fall below them. The truncated flag must
  // be false at a total of 500 and true at 501.
  if (page.total < count || page.truncated != (page.total > 500)) return false;
  // A further page can be announced only by a page that has rows, and its cursor must not be
  // empty.
  if (page.next_cursor && (page.items.empty() || page.next_cursor->empty())) return false;
  for (const auto& item : page.items) {
    if (!ValidInboxItem(query, item)) return false;
  }
  return true;
}

// The single "task" member of an answer, decoded and valid.
base::Result<TaskResource> DecodeTaskEnvelope(std::string_view body) {
  static constexpr std::array<std::string_view, 1> kKeys{"task"};
  ASSIGN_OR_RETURN(jsonio::Value value, ReadTaskAPIResponseJSON(body));
  ASSIGN_OR_RETURN(ExactObject o, DecodeTaskAPIExactObject(value, kKeys));
  return DecodeTaskAPIResource(o["task"]);
}

bool ValidCreatedTask(const TaskCreateInput& in, const TaskResource& t) {
  if (t.team_id != in.team_id || t.title != in.title || t.summary != in.summary || t.goal != in.goal) return false;
  if (!t.app_id || *t.app_id != in.app_id || !t.app_version_id) return false;
  if (t.status != Status::kNotStarted || t.completion_ready || t.archived_at) return false;
  // Presence is compared before values, so the checks below can dereference the input's optionals
  // after testing only the task's side.
  if (t.due_at.has_value() != in.due_at.has_value() || t.due_timezone.has_value() != in.due_timezone.has_value() ||
      t.owner.has_value() != in.owner_id.has_value()) {
    return false;
  }
  // The service keeps due times to the microsecond.
  if (t.due_at && *t.due_at != in.due_at->InUTC().Truncate(std::chrono::microseconds(1))) return false;
  if (t.due_timezone && *t.due_timezone != *in.due_timezone) return false;
  return !t.owner || t.owner->user_id == *in.owner_id;
}

}  // namespace

base::Result<TaskInboxListPage> DecodeListTaskInboxResponse(const TaskInboxListQuery& query, std::string_view body) {
  auto page = DecodeInboxPage(body);
  if (!page.ok() || !ValidInboxPage(query, *page)) return base::Error::New(kInboxResponse);
  return page;
}

base::Result<TaskResource> DecodeCreateTaskResponse(const TaskCreateInput& input, std::string_view body) {
  auto task = DecodeTaskEnvelope(body);
  if (!task.ok() || !ValidCreatedTask(input, *task)) return base::Error::New(kTaskResponse);
  return task;
}

// Only the team, the public id, the new status and the absence of an archive time are compared,
// since the input says nothing about the title or other fields; those have passed just the general
// task rules.
base::Result<TaskResource> DecodeChangeTaskStatusResponse(const TaskStatusChangeInput& input, std::string_view body) {
  auto task = DecodeTaskEnvelope(body);
  if (!task.ok() || task->team_id != input.team_id || task->public_id != input.task_public_id ||
      task->status != input.next_status || task->archived_at) {
    return base::Error::New(kTaskResponse);
  }
  return task;
}

}  // namespace task
