// The Task API request builder. Each builder checks its input whole (failing with the
// operation's own "invalid Task ... input" text, so nothing is sent) and describes the one
// request the client sends: method, path with its query, headers, body, the statuses that
// count as success and how much of the answer to read. The client adds the base URL and the
// bearer credential, sends it, turns any other status into an APIError with
// DecodeTaskAPIErrorCode, and hands a success answer to the operation's decoder (answers.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "jsonio/value.h"
#include "task/inputs.h"
#include "task/wire.h"

namespace task {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

struct TaskAPIRequest {
  std::string method;
  std::string path;                  // begins with "/api/"; "?" and the query when there is one
  std::vector<Header> headers;       // Accept, then Content-Type and Idempotency-Key when set
  std::optional<std::string> body;   // compact JSON, or absent for no body at all
  std::vector<int> success_statuses;
  std::size_t max_response_bytes = kMaxTaskAPIResponseBytes;  // read one byte more to see an oversize body

  bool Accepts(int status) const;
};

// A request without a JSON body: the path must begin with "/api/" ("authenticated Task API client
// is required"); a non-empty key is sent as Idempotency-Key.
base::Result<TaskAPIRequest> NewTaskAPIRequest(std::string method, std::string path, std::optional<std::string> body,
                                               std::string_view idempotency_key);
// A request with `body` encoded as compact JSON; the key is required ("invalid Task idempotency
// key" is checked before anything else).
base::Result<TaskAPIRequest> NewTaskAPIJSONRequest(std::string method, std::string path, const jsonio::Value& body,
                                                   std::string_view idempotency_key);

// "/api/teams/<team>/tasks/<task>": the path every request about one task starts with.
std::string TaskPath(const uuid::UUID& team, std::string_view task);

// A query value encoded by the form rules: unreserved bytes as they are, space as "+", every other
// byte as %XX.
std::string FormEncode(std::string_view value);

// GET /api/task-inbox, query cursor, limit, team_id (each only when set); 200.
base::Result<TaskAPIRequest> BuildListTaskInboxRequest(const TaskInboxListQuery& query);
// POST /api/teams/{team_id}/tasks; 201.
base::Result<TaskAPIRequest> BuildCreateTaskRequest(const TaskCreateInput& input);
// POST /api/teams/{team_id}/tasks/{task}/transitions; 200.
base::Result<TaskAPIRequest> BuildChangeTaskStatusRequest(const TaskStatusChangeInput& input);
// POST /api/teams/{team_id}/tasks/{task}/comments; 201, or 200 for a reply.
base::Result<TaskAPIRequest> BuildCreateTaskCommentRequest(const TaskCommentInput& input);
// POST .../outputs; 200 (attached before) or 201 (newly attached).
base::Result<TaskAPIRequest> BuildAttachTaskOutputRequest(const TaskOutputAttachInput& input);
// POST .../outputs/{slug}/submissions; 201.
base::Result<TaskAPIRequest> BuildSubmitTaskOutputRequest(const TaskOutputSubmitInput& input);
// POST .../outputs/{slug}/decisions; 201.
base::Result<TaskAPIRequest> BuildDecideTaskOutputRequest(const TaskOutputDecisionInput& input);
// GET .../context, query cursor, limit, purpose; 200; answers up to 1 MiB.
base::Result<TaskAPIRequest> BuildGetTaskContextRequest(const TaskContextQuery& query);
// POST .../context/ack; 200; answers up to 1 MiB.
base::Result<TaskAPIRequest> BuildAckTaskContextRequest(const TaskContextAckInput& input);

// The moves a status change may ask for.
bool ValidTaskAPIStatusTransition(Status expected, Status next);
// The participants as sent: first occurrences only, ascending by bytes.
std::vector<uuid::UUID> CanonicalTaskAPIParticipants(const std::vector<uuid::UUID>& ids);

bool ValidTaskCreateInput(const TaskCreateInput& input);
bool ValidTaskCommentInput(const TaskCommentInput& input);
bool ValidTaskOutputDecisionInput(const TaskOutputDecisionInput& input);

}  // namespace task
