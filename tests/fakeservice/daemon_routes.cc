// Daemon registration (register, heartbeat, unregister), the notification delivery feed, and the
// web app's side of a launch: minting launch tokens and the page that hands one to the daemon.
// Errors use the bare form {"code": ...}.
#include <algorithm>
#include <charconv>

#include "fakeservice/service_impl.h"

namespace fakeservice {
namespace {

using nlohmann::json;
constexpr int kHeartbeatIntervalSeconds = 60;
constexpr std::int64_t kMaxDaemonPage = 50;

RouteOptions Bare() { return RouteOptions{ErrorForm::kBare, nullptr, false}; }

bool ValidBootAndPort(const json& body, bool with_port) {
  if (!body.is_object() || !body.contains("boot_id") || !body["boot_id"].is_string()) return false;
  if (!with_port) return body.size() == 1;
  return body.size() == 2 && body.contains("port") && body["port"].is_number_integer() && body["port"].get<int>() >= 1024 &&
         body["port"].get<int>() <= 65535;
}

Reply RegisterDaemon(const Request& req, State& s) {
  const Installation* inst = s.Authenticate(req.bearer);
  if (inst == nullptr) return Reply::Fail(401, "unauthenticated");
  json body = ParseObject(req.body);
  if (!ValidBootAndPort(body, true)) return Reply::Fail(400, "invalid_request");
  s.daemons[inst->installation_id] = {inst->user_id, body["boot_id"], body["port"], 0};
  json reg;
  reg["boot_id"] = body["boot_id"];
  reg["heartbeat_interval_seconds"] = kHeartbeatIntervalSeconds;
  return Reply::Json(201, {{"registration", reg}});
}

Reply DaemonHeartbeat(const Request& req, State& s) {
  const Installation* inst = s.Authenticate(req.bearer);
  if (inst == nullptr) return Reply::Fail(401, "unauthenticated");
  json body = ParseObject(req.body);
  if (!ValidBootAndPort(body, true)) return Reply::Fail(400, "invalid_request");
  auto it = s.daemons.find(inst->installation_id);
  if (it == s.daemons.end() || it->second.boot_id != body["boot_id"]) return Reply::Fail(404, "not_found");
  it->second.port = body["port"];
  ++it->second.heartbeats;
  return Reply::Empty();
}

Reply Unregister(const Request& req, State& s) {
  const Installation* inst = s.Authenticate(req.bearer);
  if (inst == nullptr) return Reply::Fail(401, "unauthenticated");
  json body = ParseObject(req.body);
  if (!ValidBootAndPort(body, false)) return Reply::Fail(400, "invalid_request");
  auto it = s.daemons.find(inst->installation_id);
  if (it == s.daemons.end() || it->second.boot_id != body["boot_id"]) return Reply::Fail(404, "not_found");
  s.daemons.erase(it);
  return Reply::Empty();
}

std::optional<std::int64_t> QueryInt(const Request& req, const char* key) {
  auto it = req.query.find(key);
  if (it == req.query.end()) return std::nullopt;
  std::int64_t value = 0;
  const char* end = it->second.data() + it->second.size();
  auto [ptr, ec] = std::from_chars(it->second.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

Reply ListDelivery(const Request& req, State& s) {
  const Installation* inst = s.Authenticate(req.bearer);
  if (inst == nullptr) return Reply::Fail(401, "unauthenticated");
  auto after = QueryInt(req, "after_seq");
  auto limit = QueryInt(req, "limit");
  if (!after || !limit || *after < 0 || *limit < 1 || *limit > kMaxDaemonPage) return Reply::Fail(400, "invalid_request");
  const auto& items = s.feeds[inst->user_id].items;
  auto first = std::find_if(items.begin(), items.end(), [&](const auto& n) { return n["user_seq"].template get<std::int64_t>() > *after; });
  auto pending = static_cast<std::int64_t>(items.end() - first);

  nlohmann::ordered_json page;
  if (s.aggregation_threshold > 0 && pending >= s.aggregation_threshold) {
    std::int64_t from = (*first)["user_seq"], through = items.back()["user_seq"];
    page["aggregated"] = true;
    page["items"] = json::array();
    page["aggregate"] = {{"count", pending}, {"from_user_seq", from}, {"through_user_seq", through}};
    page["delivered_up_to_seq"] = through;
    page["has_more"] = false;
    return Reply{200, page.dump(), "application/json", {}, {}};
  }
  auto take = std::min(pending, *limit);
  page["aggregated"] = false;
  page["items"] = nlohmann::ordered_json::array();
  for (auto it = first; it != first + take; ++it) page["items"].push_back(*it);
  page["aggregate"] = nullptr;
  page["delivered_up_to_seq"] = take > 0 ? page["items"].back()["user_seq"].get<std::int64_t>() : *after;
  page["has_more"] = pending > take;
  return Reply{200, page.dump(), "application/json", {}, {}};
}

Reply Acknowledge(const Request& req, State& s) {
  const Installation* inst = s.Authenticate(req.bearer);
  if (inst == nullptr) return Reply::Fail(401, "unauthenticated");
  json body = ParseObject(req.body);
  if (body.size() != 1 || !body.contains("delivered_up_to_seq") || !body["delivered_up_to_seq"].is_number_integer() ||
      body["delivered_up_to_seq"].get<std::int64_t>() < 0) {
    return Reply::Fail(400, "invalid_request");
  }
  auto& feed = s.feeds[inst->user_id];
  const std::int64_t seq = body["delivered_up_to_seq"].get<std::int64_t>();
  // Nothing beyond the newest notification can have been delivered.
  if (seq > (feed.items.empty() ? 0 : feed.items.back()["user_seq"].get<std::int64_t>())) {
    return Reply::Fail(409, "invalid_request");
  }
  feed.acknowledged = std::max(feed.acknowledged, seq);
  return Reply::Empty();
}

// The web app's launch page: `launch(port, capability)` posts the token to the daemon's loopback
// endpoint as the real page does and answers what came back (a refusal without CORS headers
// reaches the page only as a failed fetch).
constexpr char kLaunchPage[] = R"html(<!doctype html>
<meta charset="utf-8">
<title>Open in a desktop host</title>
<script>
async function launch(port, capability, host = '127.0.0.1') {
  try {
    const response = await fetch(`http://${host}:${port}/v1/launch`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ capability }),
    });
    return { status: response.status, body: await response.text() };
  } catch (error) {
    return { error: String(error) };
  }
}
</script>
)html";

}  // namespace

void AddDaemonRoutes(FakeService::Impl& impl) {
  RouteOptions page{ErrorForm::kBare, nullptr, true};
  impl.Route("GET", "/web/launch", page, [](const Request&, State&) {
    return Reply{200, kLaunchPage, "text/html; charset=utf-8", {}, {}};
  });
  impl.Route("POST", "/api/daemon/registrations", Bare(), RegisterDaemon);
  impl.Route("POST", "/api/daemon/registrations/heartbeat", Bare(), DaemonHeartbeat);
  impl.Route("DELETE", "/api/daemon/registrations/current", Bare(), Unregister);
  impl.Route("GET", "/api/notifications/delivery", Bare(), ListDelivery);
  impl.Route("POST", "/api/notifications/delivery/ack", Bare(), Acknowledge);
}

std::int64_t FakeService::AddNotification(const std::string& user_id, nlohmann::json item) {
  std::lock_guard lock(impl_->mu);
  auto& feed = impl_->state.feeds[user_id];
  std::int64_t seq = feed.items.empty() ? 1 : feed.items.back()["user_seq"].get<std::int64_t>() + 1;
  nlohmann::ordered_json out;
  out["user_seq"] = seq;
  static constexpr const char* kOrder[] = {"team_id", "kind", "task_public_id", "task_title", "artifact_slug",
                                           "team_invite_public_id", "actor", "payload", "created_at", "read_at"};
  if (!item.contains("created_at")) item["created_at"] = FormatTime(impl_->state.Now());
  for (const char* key : kOrder) {
    if (item.contains(key)) out[key] = item[key];
  }
  feed.items.push_back(std::move(out));
  return seq;
}

void FakeService::SetAggregationThreshold(int threshold) {
  std::lock_guard lock(impl_->mu);
  impl_->state.aggregation_threshold = threshold;
}

std::int64_t FakeService::AcknowledgedSeq(const std::string& user_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->state.feeds.find(user_id);
  return it == impl_->state.feeds.end() ? 0 : it->second.acknowledged;
}

std::string FakeService::MintLaunchToken(LaunchClaims claims) {
  std::lock_guard lock(impl_->mu);
  const State& s = impl_->state;
  if (claims.iss.empty()) claims.iss = s.public_origin;
  if (claims.origin.empty()) claims.origin = s.public_origin;
  if (claims.iat == 0) {
    claims.iat = std::chrono::duration_cast<std::chrono::seconds>(s.Now().time_since_epoch()).count();
  }
  if (claims.exp == 0) claims.exp = claims.iat + 60;
  return fakeservice::MintLaunchToken(claims);
}

std::vector<FakeService::DaemonRegistration> FakeService::DaemonRegistrations() const {
  std::lock_guard lock(impl_->mu);
  std::vector<DaemonRegistration> out;
  for (const auto& [id, reg] : impl_->state.daemons) out.push_back(reg);
  return out;
}

}  // namespace fakeservice
