// The edit lease of an artifact: status, acquire, heartbeat, release, and lease requests with the
// reservations an accepted request sets aside. Editors take an idle lease directly; commenters
// ask for it and take it once a person accepted. Leases, requests and reservations expire on the
// fake's clock. Errors use the envelope form.
#include "fakeservice/artifact_model.h"

namespace fakeservice {
namespace {

using nlohmann::json;
constexpr auto kLeaseLifetime = std::chrono::seconds(90);
constexpr auto kRequestLifetime = std::chrono::minutes(10);
constexpr auto kReservationLifetime = std::chrono::minutes(5);

std::string LeaseRoute(const std::string& tail) { return ArtifactRoute("/lease" + tail); }

json Time(const std::optional<TimePoint>& t) { return t ? json(FormatTime(*t)) : json(nullptr); }
json TextOrNull(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

// Pending requests and reservations whose time has come expire.
void ExpireRequests(FakeArtifact& a, TimePoint now) {
  for (auto& [id, r] : a.lease_requests) {
    if (r.status == "pending" && now >= r.expires_at) {
      r.status = "expired";
      r.resolved_at = r.expires_at;
    }
    if (r.reservation && r.reservation->status == "pending" && now >= r.reservation->expires_at) {
      r.reservation->status = "expired";
      r.reservation->resolved_at = r.reservation->expires_at;
    }
  }
}

ojson LeaseJson(const FakeLease& l) {
  ojson out;
  out["lease_id"] = l.id;
  out["lease_epoch"] = l.epoch;
  out["expires_at"] = FormatTime(l.expires_at);
  return out;
}

ojson RequestJson(const FakeLeaseRequest& r) {
  ojson out;
  out["request_id"] = r.id;
  out["status"] = r.status;
  out["observed_lease_epoch"] = r.observed_epoch;
  out["expires_at"] = FormatTime(r.expires_at);
  out["resolved_at"] = Time(r.resolved_at);
  out["cancel_reason"] = TextOrNull(r.cancel_reason);
  return out;
}

ojson ReservationJson(const FakeReservation& r) {
  ojson out;
  out["reservation_id"] = r.id;
  out["status"] = r.status;
  out["source_epoch"] = r.source_epoch;
  out["expires_at"] = FormatTime(r.expires_at);
  out["resolved_at"] = Time(r.resolved_at);
  out["cancel_reason"] = TextOrNull(r.cancel_reason);
  out["consumed_lease_id"] = TextOrNull(r.consumed_lease_id);
  out["consumed_lease_epoch"] = r.consumed_lease_epoch > 0 ? json(r.consumed_lease_epoch) : json(nullptr);
  return out;
}

ojson RequestViewJson(const FakeLeaseRequest& r) {
  bool pending = r.status == "pending";
  ojson out;
  out["request_id"] = r.id;
  out["status"] = r.status;
  out["observed_lease_epoch"] = r.observed_epoch;
  out["requester"] = {{"user_id", r.requester_user_id}, {"display_name", "User " + r.requester_user_id.substr(0, 8)}};
  out["expires_at"] = FormatTime(r.expires_at);
  out["resolved_at"] = Time(r.resolved_at);
  out["cancel_reason"] = TextOrNull(r.cancel_reason);
  out["can_accept"] = false;  // only the holder accepts or declines
  out["can_decline"] = false;
  out["can_cancel"] = pending;
  out["reservation"] = r.reservation ? ReservationJson(*r.reservation) : ojson(nullptr);
  return out;
}

Reply LeaseStatus(const Request& req, State& s) {
  Access access;
  if (auto refused = Authorize(s, req, req.params[0], "viewer", access)) return *refused;
  auto ws = req.query.find("workspace_id");
  // The service does not tell another user's workspace from one it never knew.
  if (ws == req.query.end() || !OwnWorkspace(access, ws->second)) return Reply::Fail(404, "not_found");
  const FakeLease* lease = ActiveLease(*access.artifact, s.Now());
  ojson out;
  out["status"] = lease == nullptr ? "idle" : lease->workspace_id == ws->second ? "held" : "held_elsewhere";
  out["lease_epoch"] = lease == nullptr ? access.artifact->lease_epoch : lease->epoch;
  out["expires_at"] = lease == nullptr ? ojson(nullptr) : ojson(FormatTime(lease->expires_at));
  return OrderedJson(200, out);
}

// The pending reservation that keeps the lease for someone, if any.
FakeLeaseRequest* Reserved(FakeArtifact& a) {
  for (auto& [id, r] : a.lease_requests) {
    if (r.reservation && r.reservation->status == "pending") return &r;
  }
  return nullptr;
}

// An editor takes an idle lease; anyone who may request it takes it once a person accepted
// their request, and whoever holds it renews it by acquiring again.
Reply Acquire(const Request& req, State& s) {
  Access access;
  if (auto refused = Authorize(s, req, req.params[0], "commenter", access)) return *refused;
  std::string ws = TextOf(ParseObject(req.body), "workspace_id");
  if (!OwnWorkspace(access, ws)) return Reply::Fail(409, "workspace_invalid");
  FakeArtifact& a = *access.artifact;
  ExpireRequests(a, s.Now());
  if (const FakeLease* held = ActiveLease(a, s.Now())) {
    if (held->workspace_id != ws) return Reply::Fail(409, "lease_unavailable");
    a.lease->expires_at = s.Now() + kLeaseLifetime;
    return OrderedJson(200, LeaseJson(*a.lease));
  }
  FakeLeaseRequest* reserved = Reserved(a);
  if (reserved != nullptr && reserved->requester_user_id != access.installation->user_id) {
    return Reply::Fail(409, "lease_unavailable");
  }
  if (reserved == nullptr && PermissionRank(a.members.at(access.installation->user_id)) < PermissionRank("editor")) {
    return Reply::Fail(403, "forbidden");
  }
  a.lease = FakeLease{s.Uuid(), ws, ++a.lease_epoch, s.Now() + kLeaseLifetime};
  if (reserved != nullptr) {
    reserved->reservation->status = "consumed";
    reserved->reservation->resolved_at = s.Now();
    reserved->reservation->consumed_lease_id = a.lease->id;
    reserved->reservation->consumed_lease_epoch = a.lease->epoch;
  }
  return OrderedJson(200, LeaseJson(*a.lease));
}

// Only the holder's own workspace renews or gives back the lease.
bool HoldsOwnLease(const Access& access, State& s, const nlohmann::json& body) {
  auto epoch = IntOf(body, "lease_epoch");
  std::string ws = TextOf(body, "workspace_id");
  return epoch && OwnWorkspace(access, ws) && HoldsLease(*access.artifact, s.Now(), ws, TextOf(body, "lease_id"), *epoch);
}

Reply Heartbeat(const Request& req, State& s) {
  Access access;
  if (auto refused = Authorize(s, req, req.params[0], "commenter", access)) return *refused;
  if (!HoldsOwnLease(access, s, ParseObject(req.body))) return Reply::Fail(409, "lease_lost");
  access.artifact->lease->expires_at = s.Now() + kLeaseLifetime;
  return OrderedJson(200, LeaseJson(*access.artifact->lease));
}

Reply Release(const Request& req, State& s) {
  Access access;
  if (auto refused = Authorize(s, req, req.params[0], "commenter", access)) return *refused;
  if (!HoldsOwnLease(access, s, ParseObject(req.body))) return Reply::Fail(409, "lease_lost");
  access.artifact->lease.reset();
  return Reply::Empty();
}

Reply CreateRequest(const Request& req, State& s) {
  Access access;
  if (auto refused = Authorize(s, req, req.params[0], "commenter", access)) return *refused;
  if (!TextOf(ParseObject(req.body), "idempotency_key").starts_with("ck_")) return Reply::Fail(400, "invalid_request");
  FakeLeaseRequest r;
  r.id = "lr_" + s.Token(22);
  r.requester_user_id = access.installation->user_id;
  r.observed_epoch = access.artifact->lease_epoch;
  r.expires_at = s.Now() + kRequestLifetime;
  access.artifact->lease_requests[r.id] = r;
  return OrderedJson(201, RequestJson(r));
}

// The caller's own request named in the path, brought up to date with the clock.
FakeLeaseRequest* OwnRequest(State& s, const Access& access, const std::string& id) {
  ExpireRequests(*access.artifact, s.Now());
  auto it = access.artifact->lease_requests.find(id);
  if (it == access.artifact->lease_requests.end() || it->second.requester_user_id != access.installation->user_id) {
    return nullptr;
  }
  return &it->second;
}

Reply GetRequest(const Request& req, State& s) {
  Access access;
  if (auto refused = Authorize(s, req, req.params[0], "viewer", access)) return *refused;
  FakeLeaseRequest* r = OwnRequest(s, access, req.params[1]);
  if (r == nullptr) return Reply::Fail(404, "not_found");
  return OrderedJson(200, RequestViewJson(*r));
}

Reply CancelRequest(const Request& req, State& s) {
  Access access;
  if (auto refused = Authorize(s, req, req.params[0], "viewer", access)) return *refused;
  FakeLeaseRequest* r = OwnRequest(s, access, req.params[1]);
  if (r == nullptr) return Reply::Fail(404, "not_found");
  // A request no longer pending cannot be cancelled; what it became is read back.
  if (r->status != "pending") return Reply::Fail(409, "lease_lost");
  r->status = "cancelled";
  r->resolved_at = s.Now();
  return OrderedJson(200, RequestJson(*r));
}

}  // namespace

void AddLeaseRoutes(FakeService::Impl& impl) {
  RouteOptions plain;
  RouteOptions by_body{ErrorForm::kEnvelope, BodyKeyOfArtifact, false};
  const std::string request = "/requests/(lr_[A-Za-z0-9_-]{22})";
  impl.Route("GET", LeaseRoute(""), plain, LeaseStatus);
  impl.Route("POST", LeaseRoute("/acquire"), plain, Acquire);
  impl.Route("POST", LeaseRoute("/heartbeat"), plain, Heartbeat);
  impl.Route("POST", LeaseRoute("/release"), plain, Release);
  impl.Route("POST", LeaseRoute("/requests"), by_body, CreateRequest);
  impl.Route("GET", LeaseRoute(request), plain, GetRequest);
  impl.Route("POST", LeaseRoute(request + "/cancel"), plain, CancelRequest);
}

json LeaseCommand(State& s, const std::string& command, const json& args) {
  if (command == "active_lease") {
    auto a = s.artifacts.artifacts.find(args.value("slug", std::string()));
    if (a == s.artifacts.artifacts.end()) return {{"error", "unknown artifact"}};
    const FakeLease* lease = ActiveLease(a->second, s.Now());
    if (lease == nullptr) return {{"held", false}};
    return {{"held", true}, {"lease_id", lease->id}, {"epoch", lease->epoch}};
  }
  static const std::map<std::string, std::string> kOutcomes = {
      {"accept_lease_request", "accepted"}, {"decline_lease_request", "declined"}, {"expire_lease_request", "expired"}};
  static const std::map<std::string, std::string> kReservationEnds = {{"expire_reservation", "expired"},
                                                                      {"cancel_reservation", "cancelled"}};
  bool resolves = kOutcomes.contains(command);
  if (!resolves && !kReservationEnds.contains(command)) return json();
  auto a = s.artifacts.artifacts.find(args.value("slug", std::string()));
  if (a == s.artifacts.artifacts.end()) return {{"error", "unknown artifact"}};
  ExpireRequests(a->second, s.Now());
  auto r = a->second.lease_requests.find(args.value("request_id", std::string()));
  if (r == a->second.lease_requests.end()) return {{"error", "unknown request"}};
  FakeLeaseRequest& request = r->second;
  if (!resolves) {
    if (!request.reservation || request.reservation->status != "pending") return {{"error", "no pending reservation"}};
    // A cancelled reservation always names why ("epoch_changed" when the lease moved on).
    std::string reason = args.value("reason", std::string("holder_cancelled"));
    request.reservation->status = kReservationEnds.at(command);
    request.reservation->resolved_at = s.Now();
    if (command == "cancel_reservation") request.reservation->cancel_reason = reason;
    return json::object();
  }
  if (request.status != "pending") return {{"error", "request not pending"}};
  request.status = kOutcomes.at(command);
  request.resolved_at = s.Now();
  if (request.status == "accepted") {
    request.reservation = FakeReservation{"rs_" + s.Token(22), "pending", a->second.lease_epoch,
                                          s.Now() + kReservationLifetime, std::nullopt, "", "", 0};
    return {{"reservation_id", request.reservation->id}};
  }
  return json::object();
}

}  // namespace fakeservice
