// Device login and workspace authorization: begin, poll, cancel, and the "is this workspace
// authorized" check. Errors use the envelope form.
#include <set>

#include "fakeservice/service_impl.h"

namespace fakeservice {
namespace {

using nlohmann::json;
constexpr auto kGrantLifetime = std::chrono::minutes(10);

bool IsText(const json& body, const char* key) { return body.contains(key) && body[key].is_string(); }

std::string Text(const json& body, const char* key) { return IsText(body, key) ? body[key].get<std::string>() : ""; }

json BeginAnswer(State& s, const std::string& public_id, const char* secret_key, const std::string& secret,
                 const std::string& page, std::chrono::system_clock::time_point expires_at) {
  json out;
  out["public_id"] = public_id;
  out[secret_key] = secret;
  out["verification_url"] = s.public_origin + page + public_id;
  out["expires_at"] = FormatTime(expires_at);
  out["poll_interval_seconds"] = s.poll_interval_seconds;
  return out;
}

// The shared part of polling either grant: unknown, refused or expired grants fail; a pending one
// answers 202.
template <class Grant>
std::optional<Reply> PollRefusal(const State& s, const Grant* grant) {
  if (grant == nullptr || grant->status == GrantStatus::kCancelled) return Reply::Fail(404, "not_found");
  if (grant->status == GrantStatus::kDenied) return Reply::Fail(403, "authorization_denied");
  if (s.Now() >= grant->expires_at) return Reply::Fail(410, "authorization_expired");
  if (grant->status == GrantStatus::kPending) return Reply::Json(202, {{"status", "authorization_pending"}});
  return std::nullopt;
}

template <class Grant>
Grant* FindGrant(std::map<std::string, Grant>& grants, const json& body, const char* secret_key) {
  auto it = grants.find(Text(body, "public_id"));
  if (it == grants.end() || it->second.secret != Text(body, secret_key)) return nullptr;
  return &it->second;
}

Reply BeginDevice(const Request& req, State& s) {
  static const std::set<std::string> kAgents = {"dudorazed", "codex", "generic", "companion"};
  json body = ParseObject(req.body);
  if (!IsText(body, "device_id") || Text(body, "device_name").empty() || !kAgents.count(Text(body, "agent_type"))) {
    return Reply::Fail(400, "invalid_request");
  }
  std::string public_id = "da_" + s.Token(22);
  DeviceGrant grant{"ds_" + s.Token(43), GrantStatus::kPending, s.Now() + kGrantLifetime, {}};
  s.device_grants[public_id] = grant;
  return Reply::Json(201, BeginAnswer(s, public_id, "device_secret", grant.secret, "/activate/", grant.expires_at));
}

Reply PollDevice(const Request& req, State& s) {
  json body = ParseObject(req.body);
  DeviceGrant* grant = FindGrant(s.device_grants, body, "device_secret");
  if (auto refusal = PollRefusal(s, grant)) return *refusal;
  Installation inst = grant->installation;
  // A credential is handed out once.
  s.device_grants.erase(Text(body, "public_id"));
  return Reply::Json(200, {{"installation_id", inst.installation_id}, {"user_id", inst.user_id}, {"credential", inst.credential}});
}

template <class Grant>
Reply Cancel(std::map<std::string, Grant>& grants, const Request& req, const char* secret_key) {
  Grant* grant = FindGrant(grants, ParseObject(req.body), secret_key);
  if (grant == nullptr) return Reply::Fail(404, "not_found");
  grant->status = GrantStatus::kCancelled;
  return Reply::Empty();
}

Reply WorkspaceCurrent(const Request& req, State& s) {
  const Installation* inst = s.Authenticate(req.bearer);
  if (inst == nullptr) return Reply::Fail(401, "unauthenticated");
  auto it = req.query.find("workspace_fingerprint");
  if (it == req.query.end() || !IsLowerHex64(it->second)) return Reply::Fail(400, "invalid_request");
  return Reply::Json(200, {{"authorized", s.authorized_workspaces.count({inst->installation_id, it->second}) > 0}});
}

Reply BeginWorkspace(const Request& req, State& s) {
  const Installation* inst = s.Authenticate(req.bearer);
  if (inst == nullptr) return Reply::Fail(401, "unauthenticated");
  json body = ParseObject(req.body);
  if (Text(body, "workspace_label").empty() || !IsLowerHex64(Text(body, "workspace_fingerprint"))) {
    return Reply::Fail(400, "invalid_request");
  }
  std::string public_id = "wa_" + s.Token(22);
  WorkspaceGrant grant{"ws_" + s.Token(43), inst->installation_id, Text(body, "workspace_fingerprint"),
                       GrantStatus::kPending, s.Now() + kGrantLifetime};
  s.workspace_grants[public_id] = grant;
  return Reply::Json(201, BeginAnswer(s, public_id, "workspace_secret", grant.secret, "/authorize-workspace/", grant.expires_at));
}

Reply PollWorkspace(const Request& req, State& s) {
  WorkspaceGrant* grant = FindGrant(s.workspace_grants, ParseObject(req.body), "workspace_secret");
  if (auto refusal = PollRefusal(s, grant)) return *refusal;
  s.authorized_workspaces.insert({grant->installation_id, grant->fingerprint});
  return Reply::Json(200, {{"status", "authorized"}});
}

}  // namespace

void AddAuthRoutes(FakeService::Impl& impl) {
  impl.Route("POST", "/api/device/authorizations", {}, BeginDevice);
  impl.Route("POST", "/api/device/token", {}, PollDevice);
  impl.Route("POST", "/api/device/cancel", {},
             [](const Request& req, State& s) { return Cancel(s.device_grants, req, "device_secret"); });
  impl.Route("GET", "/api/workspace-authorizations/current", {}, WorkspaceCurrent);
  impl.Route("POST", "/api/workspace-authorizations", {}, BeginWorkspace);
  impl.Route("POST", "/api/workspace-authorizations/token", {}, PollWorkspace);
  impl.Route("POST", "/api/workspace-authorizations/cancel", {},
             [](const Request& req, State& s) { return Cancel(s.workspace_grants, req, "workspace_secret"); });
}

namespace {
template <class Grant>
bool Decide(std::mutex& mu, std::map<std::string, Grant>& grants, const std::string& public_id, GrantStatus status) {
  std::lock_guard lock(mu);
  auto it = grants.find(public_id);
  if (it == grants.end()) return false;
  it->second.status = status;
  return true;
}
}  // namespace

void FakeService::SetPollInterval(std::chrono::seconds interval) {
  std::lock_guard lock(impl_->mu);
  impl_->state.poll_interval_seconds = static_cast<int>(interval.count());
}

Installation FakeService::ApproveDevice(const std::string& public_id, const std::string& user_id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->state.device_grants.find(public_id);
  if (it == impl_->state.device_grants.end()) return {};
  it->second.status = GrantStatus::kApproved;
  it->second.installation = impl_->state.NewInstallation(user_id);
  return it->second.installation;
}

bool FakeService::DenyDevice(const std::string& public_id) {
  return Decide(impl_->mu, impl_->state.device_grants, public_id, GrantStatus::kDenied);
}
bool FakeService::ApproveWorkspace(const std::string& public_id) {
  return Decide(impl_->mu, impl_->state.workspace_grants, public_id, GrantStatus::kApproved);
}
bool FakeService::DenyWorkspace(const std::string& public_id) {
  return Decide(impl_->mu, impl_->state.workspace_grants, public_id, GrantStatus::kDenied);
}

Installation FakeService::AddInstallation(const std::string& user_id) {
  std::lock_guard lock(impl_->mu);
  return impl_->state.NewInstallation(user_id);
}

}  // namespace fakeservice
