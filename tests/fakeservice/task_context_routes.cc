// The fake's task context feed: pages of a task's feed with cursors, the task and its outputs,
// agent-written text as untrusted content apart from the items, and each caller's consumer
// position with its acknowledgement. Errors use the bare form.
#include <algorithm>
#include <charconv>

#include "fakeservice/task_fake.h"

namespace fakeservice {
namespace {

using namespace taskapi;

// Serves two routes on a task's context feed: a read that returns one page, and a post that
// acknowledges what was read. Both find the caller and the task through FindTask and share a pair
// of positions kept per user in the task: first the highest sequence delivered, second the highest
// processed. The read raises the first as it hands items out, and the acknowledgement moves the
// second no further than that, so items must be read before they can be acknowledged.
constexpr std::int64_t kDefaultPage = 50;
constexpr std::int64_t kMaxContextPage = 100;
// GetContext strips this prefix with substr(5), so its length and that number must change
// together.
constexpr const char* kCursorPrefix = "tctx_";

// The whole text must be one number that fits: empty text, trailing characters and overflow give
// nullopt. A minus sign is accepted, so callers check the range.
std::optional<std::int64_t> ContextDecimal(const std::string& text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

ordered_json Consumer(const std::pair<std::int64_t, std::int64_t>& position) {
  ordered_json out;
  out["delivered_seq"] = position.first;
  out["processed_seq"] = position.second;
  return out;
}

Reply GetContext(const Request& req, State& s) {
  Reply fail;
  Caller c = FindTask(req, s, req.params.at(0), req.params.at(1), &fail);
  if (c.task == nullptr) return fail;
  auto purpose = req.query.find("purpose");
  if (purpose == req.query.end() || (purpose->second != "agent" && purpose->second != "launch")) {
    return Reply::Fail(400, "invalid_request");
  }
  std::int64_t limit = kDefaultPage, offset = 0;
  if (auto it = req.query.find("limit"); it != req.query.end()) {
    auto n = ContextDecimal(it->second);
    if (!n || *n < 1 || *n > kMaxContextPage) return Reply::Fail(400, "invalid_request");
    limit = *n;
  }
  if (auto it = req.query.find("cursor"); it != req.query.end()) {
    // A cursor is the feed index to start from, not a sequence number. With 120 items and the
    // default limit the pages start at 0, 50 and 100, through tctx_50 and tctx_100. A cursor equal
    // to the feed's size is valid and gives an empty page.
    auto n = it->second.starts_with(kCursorPrefix) ? ContextDecimal(it->second.substr(5)) : std::nullopt;
    if (!n || *n < 1 || *n > static_cast<std::int64_t>(c.task->feed.size())) return Reply::Fail(400, "invalid_cursor");
    offset = *n;
  }
  if (Archived(*c.task)) return Reply::Fail(404, "not_found");
  const auto& feed = c.task->feed;
  auto end = std::min<std::int64_t>(static_cast<std::int64_t>(feed.size()), offset + limit);
  ordered_json items = ordered_json::array(), untrusted = ordered_json::array(), outputs = ordered_json::array();
  // The first read creates the entry at 0, 0. The key is the user, so installations of one user
  // share a position.
  auto& position = c.task->consumers[c.installation->user_id];
  for (auto i = offset; i < end; ++i) {
    items.push_back({{"created_seq", feed[i].seq}, {"kind", feed[i].kind}, {"payload", feed[i].payload}});
    if (feed[i].untrusted) untrusted.push_back(*feed[i].untrusted);
    // The maximum keeps a reread of an earlier page from lowering the delivered position.
    position.first = std::max(position.first, feed[i].seq);
  }
  for (const auto& o : c.task->outputs) outputs.push_back(OutputJSON(o));
  ordered_json page;
  page["task"] = c.task->resource;
  page["update_origin_public_id"] = c.task->update_origin;
  page["outputs"] = outputs;
  page["untrusted_agent_content"] = untrusted;
  page["items"] = items;
  page["consumer"] = Consumer(position);
  page["next_cursor"] =
      end < static_cast<std::int64_t>(feed.size()) ? ordered_json(kCursorPrefix + std::to_string(end)) : ordered_json();
  return Answer(200, page);
}

Reply AckContext(const Request& req, State& s) {
  Reply fail;
  Caller c = FindTask(req, s, req.params.at(0), req.params.at(1), &fail);
  if (c.task == nullptr) return fail;
  if (req.idempotency_key.empty()) return Reply::Fail(400, "idempotency_key_required");
  json b = ParseObject(req.body);
  // HasExactly comes first because a body that is not an object parses to null, and the checks
  // after it index the key.
  if (!HasExactly(b, {"processed_up_to_seq"}) || !b["processed_up_to_seq"].is_number_integer() ||
      b["processed_up_to_seq"].get<std::int64_t>() < 0) {
    return Reply::Fail(400, "invalid_request");
  }
  auto& position = c.task->consumers[c.installation->user_id];
  std::int64_t upto = b["processed_up_to_seq"];
  if (upto > position.first) return Reply::Fail(409, "ack_beyond_delivered");
  // An older acknowledgement succeeds without moving back: with 7 delivered and 5 processed, 3
  // still answers 5, while 8 is refused above.
  position.second = std::max(position.second, upto);
  return Answer(200, {{"consumer", Consumer(position)}});
}

}  // namespace

void AddTaskContextRoutes(FakeService::Impl& impl) {
  // The two groups become params 0 and 1, the team and task ids both handlers read.
  const std::string context = "/api/teams/([0-9a-f-]{36})/tasks/(t_[A-Za-z0-9_-]{16})/context";
  impl.Route("GET", context, Reads(), GetContext);
  impl.Route("POST", context + "/ack", Mutations(), AckContext);
}

}  // namespace fakeservice
