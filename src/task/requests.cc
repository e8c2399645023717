// The Task API request builder.
#include "task/requests.h"

#include <algorithm>
#include <set>

#include "encoding/percent.h"
#include "jsonio/write.h"
#include "task/record_json.h"
#include "task/timezones.h"

namespace task {
namespace {

// Builds Task API requests: method, path, headers, body, accepted statuses and response size
// limit, without sending anything. Each builder first checks its whole input and returns an error
// if a part is out of range, then assembles a query or a JSON body. Reads go straight to
// NewTaskAPIRequest, while writes pass through NewTaskAPIJSONRequest, which insists on an
// idempotency key. WithStatuses comes last and adds what counts as success. Path helpers insert
// ids as they are, so the checks have to run before them.
std::string TeamPath(const uuid::UUID& team) { return "/api/teams/" + team.String(); }
std::string OutputPath(const uuid::UUID& team, std::string_view task, std::string_view slug) {
  return TaskPath(team, task) + "/outputs/" + std::string(slug);
}

// "key=value&..." of the pairs given, in their order; empty when there are none.
std::string Query(const std::vector<std::pair<std::string_view, std::string>>& pairs) {
  std::string q;
  for (const auto& [key, value] : pairs) {
    // The first pair brings the question mark, so the result can be appended to a path directly:
    // limit 20 and then purpose give ?limit=20&purpose=... and no pairs leave the path untouched.
    // Only values are encoded, as the keys are fixed names.
    q += q.empty() ? "?" : "&";
    q += std::string(key) + "=" + FormEncode(value);
  }
  return q;
}

base::Result<TaskAPIRequest> WithStatuses(base::Result<TaskAPIRequest> request, std::vector<int> statuses,
                                          std::size_t max_response_bytes = kMaxTaskAPIResponseBytes) {
  // A failed request passes through with its error intact, which lets builders wrap the
  // constructor call without checking it themselves.
  if (!request.ok()) return request;
  request->success_statuses = std::move(statuses);
  request->max_response_bytes = max_response_bytes;
  return request;
}

// A nil UUID is well formed but names no team, so it is refused before it can reach a path.
bool ValidTaskReference(const uuid::UUID& team, std::string_view task) {
  return !team.IsNil() && ValidTaskAPIPublicID("t_", task);
}

// Covers what attach, submit and decide have in common; each adds its own checks for the rest of
// its input.
bool ValidOutputReference(const uuid::UUID& team, std::string_view task, std::string_view slug, std::string_view key) {
  return ValidTaskReference(team, task) && ValidTaskAPIPublicID("a_", slug) && ValidTaskAPIIdempotencyKey(key);
}


}  // namespace

std::string TaskPath(const uuid::UUID& team, std::string_view task) {
  return TeamPath(team) + "/tasks/" + std::string(task);
}

bool TaskAPIRequest::Accepts(int status) const {
  // Matches exact codes, not ranges: a request that lists 201 does not accept 200.
  return std::find(success_statuses.begin(), success_statuses.end(), status) != success_statuses.end();
}

std::string FormEncode(std::string_view value) { return encoding::QueryEscape(value); }

base::Result<TaskAPIRequest> NewTaskAPIRequest(std::string method, std::string path, std::optional<std::string> body,
                                               std::string_view idempotency_key) {
  // Requires a path rooted at /api/, so a full address or a relative path yields an error and no
  // request.
  if (!path.starts_with("/api/")) return base::Error::New("authenticated Task API client is required");
  TaskAPIRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.headers.push_back({"Accept", "application/json"});
  // Presence decides, not length: a body holding an empty string would still get the content type.
  if (body) request.headers.push_back({"Content-Type", "application/json"});
  // An empty key means no header, which is how the two GET builders call this.
  if (!idempotency_key.empty()) request.headers.push_back({"Idempotency-Key", std::string(idempotency_key)});
  request.body = std::move(body);
  return request;
}

base::Result<TaskAPIRequest> NewTaskAPIJSONRequest(std::string method, std::string path, const jsonio::Value& body,
                                                   std::string_view idempotency_key) {
  // Checked here as well as in the builders, so no caller of this function can produce a JSON
  // request without a valid key. NewTaskAPIRequest alone would just omit an empty one.
  if (!ValidTaskAPIIdempotencyKey(idempotency_key)) return base::Error::New("invalid Task idempotency key");
  jsonio::Writer writer(jsonio::Escaping::kHtmlSafe);
  writer.Write(body);
  auto encoded = std::move(writer).Finish();
  // Writing can fail only visibly at Finish; its error is replaced by a fixed message.
  if (!encoded.ok()) return base::Error::New("encode Task API request");
  return NewTaskAPIRequest(std::move(method), std::move(path), std::move(*encoded), idempotency_key);
}

// Only listed pairs pass. Staying in the same status is refused, as is skipping ahead from not
// started to completed, while a completed task can be reopened. No pair leads to pending
// acceptance, so a status change request cannot ask for it.
bool ValidTaskAPIStatusTransition(Status expected, Status next) {
  static constexpr std::pair<Status, Status> kMoves[] = {
      {Status::kNotStarted, Status::kInProgress},
      {Status::kInProgress, Status::kCompleted},
      {Status::kPendingAcceptance, Status::kCompleted},
      {Status::kCompleted, Status::kInProgress},
  };
  return std::find(std::begin(kMoves), std::end(kMoves), std::pair{expected, next}) != std::end(kMoves);
}

std::vector<uuid::UUID> CanonicalTaskAPIParticipants(const std::vector<uuid::UUID>& ids) {
  // The set both sorts and removes repeats, so {b, a, b} and {a, b} become the same list and
  // produce the same request body.
  std::set<uuid::UUID> unique(ids.begin(), ids.end());
  return {unique.begin(), unique.end()};
}

// The last argument of ValidTaskAPIText says whether empty text is allowed: the title needs at
// least one byte, while summary and goal may be empty.
bool ValidTaskCreateInput(const TaskCreateInput& in) {
  if (in.team_id.IsNil() || in.app_id.IsNil()) return false;
  if (!ValidTaskAPIText(in.title, 512, false) || !ValidTaskAPIText(in.summary, 4096, true) ||
      !ValidTaskAPIText(in.goal, 8192, true)) {
    return false;
  }
  // The limit applies to the list as given, before repeats are removed: 201 copies of one id are
  // refused although they would shrink to one.
  if (in.participant_ids.size() > 200) return false;
  // No owner is fine, but an owner that is present must be a real id.
  if (in.owner_id && in.owner_id->IsNil()) return false;
  // A due time and its zone come together or not at all.
  if (in.due_at.has_value() != in.due_timezone.has_value()) return false;
  // A zero time is treated as unset, so it cannot stand in for a due time.
  if (in.due_at && in.due_at->IsZero()) return false;
  if (in.due_timezone && !ValidCanonicalTimezone(*in.due_timezone)) return false;
  if (!ValidTaskAPIIdempotencyKey(in.idempotency_key)) return false;
  // An empty participant list passes, since there is nothing to find.
  return std::none_of(in.participant_ids.begin(), in.participant_ids.end(), [](const auto& id) { return id.IsNil(); });
}

bool ValidTaskCommentInput(const TaskCommentInput& in) {
  if (!ValidTaskReference(in.team_id, in.task_public_id)) return false;
  // A comment needs some text, even when it has mentions, and may carry up to 20 of them, counted
  // with repeats.
  if (!ValidTaskAPIText(in.body, 16384, false) || in.mentions.size() > 20) return false;
  // Empty text stands for no causing comment; anything else must be a well-formed comment id.
  if (!in.causation_comment_public_id.empty() && !ValidTaskAPIPublicID("tc_", in.causation_comment_public_id)) {
    return false;
  }
  if (!ValidTaskAPIIdempotencyKey(in.idempotency_key)) return false;
  return std::none_of(in.mentions.begin(), in.mentions.end(), [](const auto& m) { return m.user_id.IsNil(); });
}

bool ValidTaskOutputDecisionInput(const TaskOutputDecisionInput& in) {
  if (!ValidOutputReference(in.team_id, in.task_public_id, in.artifact_slug, in.idempotency_key)) return false;
  // Generation 0 is an output not yet submitted, as a fresh attachment shows, so there is nothing
  // to decide until it reaches 1.
  if (in.submission_generation <= 0 || !ValidTaskAPIText(in.reason, 4096, true)) return false;
  // A rejection needs a reason with more than white space in it, while an acceptance may leave it
  // empty. Trimming serves this test only; the reason is sent as given.
  return in.decision != AcceptanceDecision::kRejected || !TrimSpace(in.reason).empty();
}

base::Result<TaskAPIRequest> BuildListTaskInboxRequest(const TaskInboxListQuery& q) {
  // A limit of 0 is valid and means unspecified; 50 is the largest accepted and 51 fails.
  if ((q.team_id && q.team_id->IsNil()) || q.limit < 0 || q.limit > 50) return base::Error::New("invalid Task inbox input");
  std::vector<std::pair<std::string_view, std::string>> pairs;
  if (!q.cursor.empty()) pairs.emplace_back("cursor", q.cursor);
  // Zero is left out of the query, not sent as limit=0, so the choice of page size falls to the
  // service.
  if (q.limit != 0) pairs.emplace_back("limit", std::to_string(q.limit));
  if (q.team_id) pairs.emplace_back("team_id", q.team_id->String());
  return WithStatuses(NewTaskAPIRequest("GET", "/api/task-inbox" + Query(pairs), std::nullopt, ""), {200});
}

base::Result<TaskAPIRequest> BuildCreateTaskRequest(const TaskCreateInput& in) {
  if (!ValidTaskCreateInput(in)) return base::Error::New("invalid Task create input");
  jsonio::Value participants = jsonio::Value::EmptyArray();
  // Uses the sorted list without repeats, so the caller's order is not kept. With no participants
  // the array is sent empty, not null.
  for (const auto& id : CanonicalTaskAPIParticipants(in.participant_ids)) participants.Append(UUIDJSON(id));
  jsonio::Value body = jsonio::Value::EmptyObject();
  body.Set("app_id", UUIDJSON(in.app_id));
  body.Set("title", TextJSON(in.title));
  body.Set("summary", TextJSON(in.summary));
  body.Set("goal", TextJSON(in.goal));
  // The due time keeps the offset it was given in.
  body.Set("due_at", in.due_at ? TextJSON(in.due_at->Format()) : jsonio::Value());
  // Optional values are sent as explicit nulls, so the body has the same keys for every task.
  body.Set("due_timezone", OptionalStringJSON(in.due_timezone));
  body.Set("owner_id", OptionalUUIDJSON(in.owner_id));
  body.Set("participant_ids", std::move(participants));
  // Creation succeeds with 201 alone; a 200 is not accepted.
  return WithStatuses(NewTaskAPIJSONRequest("POST", TeamPath(in.team_id) + "/tasks", body, in.idempotency_key), {201});
}

base::Result<TaskAPIRequest> BuildChangeTaskStatusRequest(const TaskStatusChangeInput& in) {
  // The move is tested on the caller's expected status, not on a status fetched from the service,
  // so an outdated expectation can pass here.
  if (!ValidTaskReference(in.team_id, in.task_public_id) ||
      !ValidTaskAPIStatusTransition(in.expected_status, in.next_status) ||
      !ValidTaskAPIIdempotencyKey(in.idempotency_key)) {
    return base::Error::New("invalid Task status input");
  }
  jsonio::Value body = jsonio::Value::EmptyObject();
  // The expected status travels with the new one, which lets the service see what the caller took
  // the current status to be.
  body.Set("expected_status", TextJSON(WireText(in.expected_status)));
  body.Set("next_status", TextJSON(WireText(in.next_status)));
  return WithStatuses(
      NewTaskAPIJSONRequest("POST", TaskPath(in.team_id, in.task_public_id) + "/transitions", body, in.idempotency_key),
      {200});
}

base::Result<TaskAPIRequest> BuildCreateTaskCommentRequest(const TaskCommentInput& in) {
  if (!ValidTaskCommentInput(in)) return base::Error::New("invalid Task comment input");
  jsonio::Value mentions = jsonio::Value::EmptyArray();
  // Unlike participants, mentions keep their order and their repeats. A null agent_type addresses
  // the person and not an agent.
  for (const auto& m : in.mentions) {
    jsonio::Value mention = jsonio::Value::EmptyObject();
    mention.Set("user_id", UUIDJSON(m.user_id));
    mention.Set("agent_type", OptionalAgentTypeJSON(m.agent_type));
    mentions.Append(std::move(mention));
  }
  jsonio::Value body = jsonio::Value::EmptyObject();
  body.Set("body", TextJSON(in.body));
  body.Set("mentions", std::move(mentions));
  body.Set("causation_comment_public_id",
           in.causation_comment_public_id.empty() ? jsonio::Value() : TextJSON(in.causation_comment_public_id));
  return WithStatuses(
      NewTaskAPIJSONRequest("POST", TaskPath(in.team_id, in.task_public_id) + "/comments", body, in.idempotency_key),
      {200, 201});
}

base::Result<TaskAPIRequest> BuildAttachTaskOutputRequest(const TaskOutputAttachInput& in) {
  // The artifact slug is sent in the body, but it still has to be a valid public id, as the later
  // submit and decide requests place it in a path.
  if (!ValidOutputReference(in.team_id, in.task_public_id, in.artifact_slug, in.idempotency_key)) {
    return base::Error::New("invalid Task output attach input");
  }
  jsonio::Value body = jsonio::Value::EmptyObject();
  body.Set("artifact_slug", TextJSON(in.artifact_slug));
  // Both codes count as success, and DecodeAttachTaskOutputResponse needs to be given the status,
  // because it applies stricter rules to a 201.
  return WithStatuses(
      NewTaskAPIJSONRequest("POST", TaskPath(in.team_id, in.task_public_id) + "/outputs", body, in.idempotency_key),
      {200, 201});
}

base::Result<TaskAPIRequest> BuildSubmitTaskOutputRequest(const TaskOutputSubmitInput& in) {
  // An expected generation of 0 is allowed for a first submission, whereas the lease epoch must be
  // at least 1.
  if (!ValidOutputReference(in.team_id, in.task_public_id, in.artifact_slug, in.idempotency_key) ||
      in.expected_submission_generation < 0 || in.workspace_id.IsNil() || in.lease_id.IsNil() || in.lease_epoch <= 0) {
    return base::Error::New("invalid Task output submit input");
  }
  jsonio::Value body = jsonio::Value::EmptyObject();
  // Sends the generation before this submission; the answer is then required to hold this number
  // plus one.
  body.Set("expected_submission_generation", jsonio::Value::Int(in.expected_submission_generation));
  body.Set("workspace_id", UUIDJSON(in.workspace_id));
  body.Set("lease_id", UUIDJSON(in.lease_id));
  body.Set("lease_epoch", jsonio::Value::Int(in.lease_epoch));
  std::string path = OutputPath(in.team_id, in.task_public_id, in.artifact_slug) + "/submissions";
  return WithStatuses(NewTaskAPIJSONRequest("POST", std::move(path), body, in.idempotency_key), {201});
}

base::Result<TaskAPIRequest> BuildDecideTaskOutputRequest(const TaskOutputDecisionInput& in) {
  if (!ValidTaskOutputDecisionInput(in)) return base::Error::New("invalid Task output decision input");
  jsonio::Value body = jsonio::Value::EmptyObject();
  // Names the submission being decided. The answer must carry the same number both on the output
  // and on its decision.
  body.Set("submission_generation", jsonio::Value::Int(in.submission_generation));
  body.Set("decision", TextJSON(WireText(in.decision)));
  // Sent without trimming, because the answer's reason is later compared with the input exactly.
  body.Set("reason", TextJSON(in.reason));
  std::string path = OutputPath(in.team_id, in.task_public_id, in.artifact_slug) + "/decisions";
  return WithStatuses(NewTaskAPIJSONRequest("POST", std::move(path), body, in.idempotency_key), {201});
}

base::Result<TaskAPIRequest> BuildGetTaskContextRequest(const TaskContextQuery& q) {
  // A purpose without wire text is not a known value and is refused, so the query below cannot
  // carry an empty one. The limit may go up to 100 here, twice that of the inbox.
  if (!ValidTaskReference(q.team_id, q.task_public_id) || WireText(q.purpose).empty() || q.limit < 0 ||
      q.limit > 100) {
    return base::Error::New("invalid Task context input");
  }
  std::vector<std::pair<std::string_view, std::string>> pairs;
  if (!q.cursor.empty()) pairs.emplace_back("cursor", q.cursor);
  if (q.limit != 0) pairs.emplace_back("limit", std::to_string(q.limit));
  // Purpose is sent even when cursor and limit are left out, so this query is never empty.
  pairs.emplace_back("purpose", std::string(WireText(q.purpose)));
  std::string path = TaskPath(q.team_id, q.task_public_id) + "/context" + Query(pairs);
  // Context answers have their own size limit, passed explicitly in place of the default of
  // WithStatuses.
  return WithStatuses(NewTaskAPIRequest("GET", std::move(path), std::nullopt, ""), {200},
                      kMaxTaskContextResponseBytes);
}

base::Result<TaskAPIRequest> BuildAckTaskContextRequest(const TaskContextAckInput& in) {
  // A sequence of 0 is accepted; only negative numbers fail.
  if (!ValidTaskReference(in.team_id, in.task_public_id) || in.processed_up_to_seq < 0 ||
      !ValidTaskAPIIdempotencyKey(in.idempotency_key)) {
    return base::Error::New("invalid Task context ack input");
  }
  jsonio::Value body = jsonio::Value::EmptyObject();
  body.Set("processed_up_to_seq", jsonio::Value::Int(in.processed_up_to_seq));
  std::string path = TaskPath(in.team_id, in.task_public_id) + "/context/ack";
  // Reuses the size limit of the context request rather than the general one.
  return WithStatuses(NewTaskAPIJSONRequest("POST", std::move(path), body, in.idempotency_key), {200},
                      kMaxTaskContextResponseBytes);
}

}  // namespace task
