// The fake's task inbox, task creation, status changes and comments. Errors use the bare form
// {"code": ...}; every mutation needs an Idempotency-Key and replays by it.
#include <algorithm>
#include <charconv>
#include <set>

#include "fakeservice/task_fake.h"

namespace fakeservice {
namespace {

using namespace taskapi;

// A stored member (kept in wire order) against one of a request: equal values, whatever the
// container each came from.
bool SameJSON(const nlohmann::ordered_json& stored, const json& sent) { return stored.dump() == sent.dump(); }

// Both the default page size and the largest limit a request may ask for.
constexpr std::int64_t kInboxPage = 50;
// Sets a flag and drops no rows: a total of 500 reports truncated false, 501 reports true.
constexpr std::int64_t kTruncatedAfter = 500;
// A comment without a cause has hop 0 and each reply adds one, so a chain holds hops 0 to 3 and a
// reply to a hop 3 comment is refused.
constexpr int kMaxHops = 3;

// The allowed moves and the reason the feed records for each.
struct Move {
  const char* from;
  const char* to;
  const char* reason;
};
// Transition accepts just these pairs. No row leads to pending_acceptance, because
// RecordSubmission makes that move when an output is submitted.
constexpr Move kMoves[] = {
    {"not_started", "in_progress", "manual_start"},
    {"in_progress", "completed", "complete"},
    {"pending_acceptance", "completed", "complete"},
    {"completed", "in_progress", "reopen"},
};

// The whole text must be one number in range: "12" gives 12, while "", "12x", "+1" and a value too
// large for 64 bits give nothing. A minus sign is accepted, so callers test the lower bound
// themselves.
std::optional<std::int64_t> Decimal(const std::string& text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A missing parameter and an empty one both read as "". Where the difference matters, callers test
// contains first, so an empty limit is an error and not the default.
std::string Query(const Request& req, const char* key) {
  auto it = req.query.find(key);
  return it == req.query.end() ? std::string() : it->second;
}

// Builds the full filtered list on each call and cuts a page from it. Rows come in the order of
// the task ids, the key order of the map, and a cursor is a position in that list, so tasks that
// appear or leave between calls shift later pages.
Reply ListInbox(const Request& req, State& s) {
  const Installation* inst = s.Authenticate(req.bearer);
  if (inst == nullptr) return Reply::Fail(401, "unauthenticated");
  std::int64_t limit = kInboxPage, offset = 0;
  if (req.query.contains("limit")) {
    auto n = Decimal(Query(req, "limit"));
    if (!n || *n < 1 || *n > kInboxPage) return Reply::Fail(400, "invalid_request");
    limit = *n;
  }
  if (req.query.contains("cursor")) {
    std::string cursor = Query(req, "cursor");
    // "ib_50" resumes at row 50, counted from 0. "ib_0" is refused, as the first page is asked for
    // without a cursor.
    auto n = cursor.starts_with("ib_") ? Decimal(cursor.substr(3)) : std::nullopt;
    if (!n || *n < 1) return Reply::Fail(400, "invalid_cursor");
    offset = *n;
  }
  std::string team_filter = Query(req, "team_id");
  std::vector<ordered_json> rows;
  for (const auto& [id, task] : s.task_api.tasks) {
    std::string team = task.resource["team_id"];
    // at() throws for an unknown team, so any task placed in the state needs its team there too.
    const FakeTeam& t = s.task_api.teams.at(team);
    if (!t.members.contains(inst->user_id) || Status(task) == "completed" || Archived(task)) continue;
    // Applied on top of the membership test, so filtering by a team the caller is not in gives an
    // empty list, not an error.
    if (!team_filter.empty() && team != team_filter) continue;
    // A copy, so the inbox's extra keys stay out of the stored resource that other routes answer
    // with.
    ordered_json row = task.resource;
    auto pending = std::count_if(task.outputs.begin(), task.outputs.end(),
                                 [](const FakeTaskOutput& o) { return o.phase == "awaiting_decision"; });
    row["team_name"] = t.name;
    row["pending_count"] = pending;
    row["has_pending"] = pending > 0;
    rows.push_back(std::move(row));
  }
  auto total = static_cast<std::int64_t>(rows.size());
  // A cursor equal to the total gives an empty page; it is an error once the list has shrunk to
  // fewer rows than the cursor says.
  if (offset > total) return Reply::Fail(400, "invalid_cursor");
  ordered_json page;
  page["items"] = ordered_json::array();
  for (std::int64_t i = offset; i < std::min(total, offset + limit); ++i) page["items"].push_back(rows[i]);
  // With 120 rows and a limit of 50 the cursors run "ib_50", "ib_100", then null.
  page["next_cursor"] = offset + limit < total ? ordered_json("ib_" + std::to_string(offset + limit)) : ordered_json();
  page["total"] = total;
  page["truncated"] = total > kTruncatedAfter;
  return Answer(200, page);
}

// The due time as the service keeps it: in UTC, to the microsecond.
std::optional<ordered_json> DueAt(const json& value) {
  // Two kinds of nothing: a JSON null is a valid answer meaning no due time, while nullopt marks a
  // value that is not text, does not parse or is the zero time, which CreateTask turns into a 400.
  if (value.is_null()) return ordered_json();
  if (!value.is_string()) return std::nullopt;
  std::optional<WireTime> t = ParseWireTime(value.get<std::string>());
  if (!t || t->IsZeroTime()) return std::nullopt;
  return ordered_json(FormatMicros(*t));
}

bool ValidCreateBody(const json& b) {
  // HasExactly guards the key reads after it. The last test ties the due time to its zone: both
  // null or both given.
  return HasExactly(b, {"app_id", "title", "summary", "goal", "due_at", "due_timezone", "owner_id", "participant_ids"}) &&
         b["app_id"].is_string() && b["title"].is_string() && !b["title"].get<std::string>().empty() &&
         b["summary"].is_string() && b["goal"].is_string() && IsTextOrNull(b["due_timezone"]) &&
         IsTextOrNull(b["owner_id"]) && b["participant_ids"].is_array() &&
         b["due_at"].is_null() == b["due_timezone"].is_null();
}

}  // namespace

// Reads the body's keys without checking them, so the caller must supply them all; CreateTask does
// so through ValidCreateBody. The due time and owner arrive already converted, each null when
// there is none. The reference points into a std::map and stays valid while other tasks are added.
FakeTask& taskapi::NewTask(State& s, const std::string& team_id, const json& b, const ordered_json& due,
                           const ordered_json& owner, const Installation* creator) {
  std::string id = NewPublicID(s, "t_");
  FakeTask& task = s.task_api.tasks[id];
  ordered_json& r = task.resource;
  // ordered_json keeps insertion order, so the order of these assignments is the order on the
  // wire. Later writes to an existing key, such as status, keep its place.
  r["team_id"] = team_id;
  r["app_id"] = b["app_id"];
  r["app_version_id"] = s.Uuid();
  r["public_id"] = id;
  r["title"] = b["title"];
  r["summary"] = b["summary"];
  r["goal"] = b["goal"];
  r["due_at"] = due;
  r["due_timezone"] = b["due_timezone"];
  r["owner"] = owner;
  r["status"] = "not_started";
  r["completion_ready"] = false;
  r["archived_at"] = nullptr;
  r["created_at"] = Now(s);
  r["updated_at"] = Now(s);
  // The root of the task's update chain: Publish accepts this id as a parent, which is how the
  // first update can name one.
  task.update_origin = NewPublicID(s, "tu_");
  AddEvent(s, task, "task.created", ordered_json::object(), creator);
  return task;
}

namespace {

Reply CreateTask(const Request& req, State& s) {
  const Installation* inst = s.Authenticate(req.bearer);
  if (inst == nullptr) return Reply::Fail(401, "unauthenticated");
  if (req.idempotency_key.empty()) return Reply::Fail(400, "idempotency_key_required");
  auto team = s.task_api.teams.find(req.params.at(0));
  // An unknown team and a team the caller is not in get the same answer, so the reply does not
  // tell whether the team exists.
  if (team == s.task_api.teams.end() || !team->second.members.contains(inst->user_id)) {
    return Reply::Fail(404, "not_found");
  }
  json b = ParseObject(req.body);
  if (!ValidCreateBody(b)) return Reply::Fail(400, "invalid_request");
  auto due = DueAt(b["due_at"]);
  if (!due) return Reply::Fail(400, "invalid_request");
  // Null until the first key is written, which turns it into an object; a task without an owner
  // thus keeps null.
  ordered_json owner;
  if (b["owner_id"].is_string()) {
    std::string id = b["owner_id"];
    // The owner has to belong to the same team. Nothing has been stored yet, so a refusal leaves
    // no half-made task.
    if (!team->second.members.contains(id)) return Reply::Fail(422, "invalid_owner");
    owner["user_id"] = id;
    owner["display_name"] = DisplayName(id);
  }
  return Answer(201, {{"task", NewTask(s, team->first, b, *due, owner, inst).resource}});
}

Reply Transition(const Request& req, State& s) {
  Reply fail;
  Caller c = FindTask(req, s, req.params.at(0), req.params.at(1), &fail);
  if (c.task == nullptr) return fail;
  if (req.idempotency_key.empty()) return Reply::Fail(400, "idempotency_key_required");
  json b = ParseObject(req.body);
  if (!HasExactly(b, {"expected_status", "next_status"}) || !b["expected_status"].is_string() ||
      !b["next_status"].is_string()) {
    return Reply::Fail(400, "invalid_request");
  }
  // The pair is looked up before the task's own status is considered. Going from not_started to
  // completed is therefore 422 on any task, while in_progress to completed is 409 when the task is
  // not in_progress.
  const Move* move = std::find_if(std::begin(kMoves), std::end(kMoves),
                                  [&](const Move& m) { return b["expected_status"] == m.from && b["next_status"] == m.to; });
  if (move == std::end(kMoves)) return Reply::Fail(422, "invalid_transition");
  if (Archived(*c.task) || Status(*c.task) != move->from) return Reply::Fail(409, "status_conflict");
  ChangeStatus(s, *c.task, move->to, move->reason, c.installation);
  return Answer(200, {{"task", c.task->resource}});
}

// Mentions as the service keeps them: by user, the person before their agents, each once.
ordered_json CanonicalMentions(const json& mentions) {
  // The set does both the sorting and the removal of duplicates. Sent as u2, u1 with agent
  // "generic", u1, u2, the mentions come out as u1, u1 with "generic", u2.
  std::set<std::pair<std::string, std::string>> keys;
  // No agent becomes "", which sorts ahead of any agent name and so puts the person first. It is
  // turned back into null below.
  for (const auto& m : mentions) keys.emplace(m["user_id"], m["agent_type"].is_null() ? "" : m["agent_type"]);
  ordered_json out = ordered_json::array();
  for (const auto& [user, agent] : keys) {
    out.push_back({{"user_id", user}, {"agent_type", agent.empty() ? ordered_json() : ordered_json(agent)}});
  }
  return out;
}

bool ValidCommentBody(const json& b) {
  if (!HasExactly(b, {"body", "mentions", "causation_comment_public_id"}) || !b["body"].is_string() ||
      b["body"].get<std::string>().empty() || !b["mentions"].is_array() || !IsTextOrNull(b["causation_comment_public_id"])) {
    return false;
  }
  // An empty mentions array passes. Checking the shape of each entry here is what lets
  // CanonicalMentions read the keys without testing them.
  return std::all_of(b["mentions"].begin(), b["mentions"].end(), [](const json& m) {
    return HasExactly(m, {"user_id", "agent_type"}) && m["user_id"].is_string() && IsTextOrNull(m["agent_type"]);
  });
}

// The feed side of an agent's comment: the comment without its text, its mentions and the event,
// all at one sequence; the text travels as untrusted content.
void FeedAgentComment(State& s, FakeTask& task, const ordered_json& comment, const Installation& inst) {
  // CreateComment has already taken this number from the task's counter, so the comment must be
  // complete, created_seq included, before it gets here.
  std::int64_t seq = comment["created_seq"];
  ordered_json author;
  author["user_id"] = inst.user_id;
  author["kind"] = "agent";
  author["agent_type"] = comment["author"]["agent_type"];
  author["installation_id"] = inst.installation_id;
  ordered_json payload;
  payload["comment_public_id"] = comment["public_id"];
  payload["author"] = author;
  payload["body"] = nullptr;
  // The payload has a null body and points by the comment's id to the separate object built below,
  // which holds the text under the same id.
  payload["untrusted_content_ref"] = comment["public_id"];
  payload["hop_count"] = comment["hop_count"];
  payload["causation_comment_public_id"] = comment["causation_comment_public_id"];
  payload["created_at"] = comment["created_at"];
  payload["deleted"] = false;
  ordered_json untrusted;
  untrusted["comment_public_id"] = comment["public_id"];
  untrusted["author_user_id"] = inst.user_id;
  untrusted["author_agent_type"] = author["agent_type"];
  untrusted["author_installation_id"] = inst.installation_id;
  untrusted["hop_count"] = comment["hop_count"];
  untrusted["causation_comment_public_id"] = comment["causation_comment_public_id"];
  untrusted["body"] = comment["body"];
  task.feed.push_back({seq, "comment", std::move(payload), std::move(untrusted)});
  // One item for each mention after duplicates were removed. A comment with two mentions gives
  // four feed items at the same sequence: the comment, the two mentions and the event.
  for (const auto& m : comment["mentions"]) {
    ordered_json mention;
    mention["comment_public_id"] = comment["public_id"];
    mention["target"] = m;
    mention["created_at"] = comment["created_at"];
    task.feed.push_back({seq, "mention", std::move(mention), std::nullopt});
  }
  // Passing the sequence keeps AddEvent from taking a new one, which would split the event from
  // its comment.
  AddEvent(s, task, "task.comment_created", {{"comment_public_id", comment["public_id"]}}, &inst, seq);
}

Reply CreateComment(const Request& req, State& s) {
  Reply fail;
  Caller c = FindTask(req, s, req.params.at(0), req.params.at(1), &fail);
  if (c.task == nullptr) return fail;
  if (req.idempotency_key.empty()) return Reply::Fail(400, "idempotency_key_required");
  json b = ParseObject(req.body);
  if (!ValidCommentBody(b)) return Reply::Fail(400, "invalid_request");
  std::int64_t hops = 0;
  if (b["causation_comment_public_id"].is_string()) {
    auto& comments = c.task->comments;
    auto cause = std::find_if(comments.begin(), comments.end(), [&](const FakeComment& fc) {
      return SameJSON(fc.resource["public_id"], b["causation_comment_public_id"]);
    });
    // The search covers this task's comments alone, so a comment of another task cannot be named
    // as the cause.
    if (cause == comments.end()) return Reply::Fail(404, "not_found");
    // An agent answers a comment once; asking again gives the reply it already wrote.
    for (const auto& fc : comments) {
      // Matches on installation and cause, not on the text: a second answer sent with a different
      // body still gets the first one back, with 200 and no new feed items. It comes before the
      // hop limit.
      if (fc.installation_id == c.installation->installation_id &&
          SameJSON(fc.resource["causation_comment_public_id"], b["causation_comment_public_id"])) {
        return Answer(200, {{"comment", fc.resource}});
      }
    }
    // Read out now, because adding the new comment to the vector below may invalidate the
    // iterator.
    hops = cause->resource["hop_count"].get<std::int64_t>() + 1;
    if (hops > kMaxHops) return Reply::Fail(422, "hop_limit_exceeded");
  }
  ordered_json comment;
  comment["public_id"] = NewPublicID(s, "tc_");
  // Takes the task's next sequence, so a first item gets 1. The number is shared by the comment
  // and all its feed items.
  comment["created_seq"] = ++c.task->last_seq;
  comment["author"] = {{"user_id", c.installation->user_id},
                       {"display_name", DisplayName(c.installation->user_id)},
                       {"kind", "agent"},
                       {"agent_type", "generic"}};
  comment["body"] = b["body"];
  comment["mentions"] = CanonicalMentions(b["mentions"]);
  comment["hop_count"] = hops;
  comment["causation_comment_public_id"] = b["causation_comment_public_id"];
  comment["created_at"] = Now(s);
  comment["deleted"] = false;
  // Stored with the installation id beside the resource, not in it; the search for an earlier
  // answer above depends on that id.
  c.task->comments.push_back({comment, c.installation->installation_id});
  FeedAgentComment(s, *c.task, comment, *c.installation);
  return Answer(201, {{"comment", comment}});
}

}  // namespace

void AddTaskRoutes(FakeService::Impl& impl) {
  const std::string team = "/api/teams/([0-9a-f-]{36})";
  // Groups are read by position: 0 is the team, 1 the task. The inbox path has none, and ListInbox
  // authenticates the caller itself in place of FindTask.
  const std::string task = team + "/tasks/(t_[A-Za-z0-9_-]{16})";
  impl.Route("GET", "/api/task-inbox", Reads(), ListInbox);
  impl.Route("POST", team + "/tasks", Mutations(), CreateTask);
  impl.Route("POST", task + "/transitions", Mutations(), Transition);
  impl.Route("POST", task + "/comments", Mutations(), CreateComment);
}

}  // namespace fakeservice
