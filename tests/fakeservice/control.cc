// The control surface as commands with JSON arguments, so the standalone program can be steered
// over HTTP (POST /__control/<command>) the same way tests steer the in-process fake.
#include <date/date.h>

#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "fakeservice/service_impl.h"

namespace fakeservice {
namespace {

using nlohmann::json;

constexpr std::pair<const char*, Fault::Kind> kFaultKinds[] = {
    {"status", Fault::Kind::kStatus},         {"raw", Fault::Kind::kRaw},
    {"delay", Fault::Kind::kDelay},           {"apply_then_drop", Fault::Kind::kApplyThenDrop},
    {"cut_body", Fault::Kind::kCutBody},      {"extra_key", Fault::Kind::kExtraKey},
    {"duplicate_key", Fault::Kind::kDuplicateKey}, {"trailing_data", Fault::Kind::kTrailingData},
    {"redirect", Fault::Kind::kRedirect},     {"gzip", Fault::Kind::kGzip},
    {"trickle", Fault::Kind::kTrickle},       {"hold", Fault::Kind::kHold},
};

std::optional<Fault> FaultFrom(const json& args) {
  Fault f;
  std::string kind = args.value("kind", "status");
  bool known = false;
  for (const auto& [name, value] : kFaultKinds) {
    if (kind == name) {
      f.kind = value;
      known = true;
    }
  }
  if (!known) return std::nullopt;
  f.status = args.value("status", f.status);
  f.code = args.value("code", f.code);
  f.body = args.value("body", f.body);
  f.content_type = args.value("content_type", f.content_type);
  f.location = args.value("location", f.location);
  f.delay = std::chrono::milliseconds(args.value("delay_ms", 0));
  f.pieces = args.value("pieces", f.pieces);
  f.times = args.value("times", 1);
  return f;
}

json LogToJson(const std::vector<LoggedRequest>& log) {
  json out = json::array();
  for (const auto& r : log) {
    json headers = json::array();
    for (const auto& [k, v] : r.headers) headers.push_back({k, v});
    out.push_back({{"method", r.method}, {"path", r.path}, {"query", r.query}, {"headers", headers}, {"body", r.body}});
  }
  return out;
}

json Installed(const Installation& i) {
  return {{"installation_id", i.installation_id}, {"user_id", i.user_id}, {"credential", i.credential}};
}

// Every command the fake answers, here and in its families, for the person who typed another.
constexpr std::string_view kCommands[] = {
    "approve_device", "deny_device", "approve_workspace", "deny_workspace", "add_installation",
    "add_artifact", "grant_artifact", "set_artifact_quota", "add_app_version", "corrupt_pull_blob",
    "active_lease", "accept_lease_request", "decline_lease_request", "expire_lease_request",
    "expire_reservation", "cancel_reservation",
    "add_team", "add_task", "edit_task", "submit_output", "preview_output", "add_human_comment", "archive_task",
    "task_updates", "add_artifact_snapshot",
    "add_notification", "acknowledged", "aggregation_threshold", "mint_launch_token",
    "fault", "clear_faults", "requests", "clear_requests", "set_time", "advance_time",
};

json UnknownCommand(const std::string& command) {
  std::string known;
  for (std::string_view name : kCommands) known += (known.empty() ? "" : ", ") + std::string(name);
  return {{"error", "unknown command \"" + command + "\"; the commands are " + known}};
}

json Decided(bool known, std::string_view what, const std::string& public_id) {
  if (known) return json::object();
  return {{"error", "no " + std::string(what) + " has the id \"" + public_id + "\""}};
}

}  // namespace

json FakeService::Control(const std::string& command, const json& args) {
  auto text = [&](const char* key) { return args.is_object() ? args.value(key, std::string()) : std::string(); };
  if (command == "approve_device") {
    Installation installed = ApproveDevice(text("public_id"), text("user_id"));
    return installed.credential.empty() ? Decided(false, "device login", text("public_id")) : Installed(installed);
  }
  if (command == "deny_device") return Decided(DenyDevice(text("public_id")), "device login", text("public_id"));
  if (command == "approve_workspace") {
    return Decided(ApproveWorkspace(text("public_id")), "workspace authorization", text("public_id"));
  }
  if (command == "deny_workspace") {
    return Decided(DenyWorkspace(text("public_id")), "workspace authorization", text("public_id"));
  }
  if (command == "add_installation") return Installed(AddInstallation(text("user_id")));
  if (command == "clear_faults") return ClearFaults(), json::object();
  if (command == "release_held") return ReleaseHeld(), json::object();
  if (command == "held") return {{"held", Held()}};
  if (command == "requests") return LogToJson(Requests());
  if (command == "clear_requests") return ClearRequests(), json::object();
  if (command == "fault") {
    auto fault = FaultFrom(args);
    if (!fault) return {{"error", "unknown fault kind"}};
    InjectFault(text("method"), text("path"), *fault);
    return json::object();
  }
  if (command == "set_time") {
    std::istringstream in(text("time"));
    date::sys_seconds t;
    in >> date::parse("%FT%TZ", t);
    if (in.fail()) return {{"error", "time must be YYYY-MM-DDTHH:MM:SSZ"}};
    SetTime(t);
    return json::object();
  }
  if (command == "advance_time") return Advance(std::chrono::seconds(args.value("seconds", 0))), json::object();
  if (command == "add_notification") return {{"user_seq", AddNotification(text("user_id"), args.value("item", json::object()))}};
  if (command == "aggregation_threshold") return SetAggregationThreshold(args.value("threshold", 0)), json::object();
  if (command == "mint_launch_token") {
    LaunchClaims claims;
    claims.sub = text("user_id");
    claims.installation_id = text("installation_id");
    claims.boot_id = text("boot_id");
    claims.team_id = text("team_id");
    claims.task_public_id = text("task_public_id");
    claims.host = args.value("host", claims.host);
    claims.origin = text("origin");
    return {{"capability", MintLaunchToken(claims)}};
  }
  if (command == "acknowledged") return {{"delivered_up_to_seq", AcknowledgedSeq(text("user_id"))}};
  if (json out = ArtifactControl(command, args); !out.is_null()) return out;
  if (json out = TaskControl(command, args); !out.is_null()) return out;
  return UnknownCommand(command);
}

void AddControlRoutes(FakeService::Impl& impl, FakeService& service) {
  RouteOptions internal{ErrorForm::kEnvelope, nullptr, true};
  impl.Route("POST", "/__control/([a-z_]+)", internal, [&service](const Request& req, State&) {
    json args = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
    json out = service.Control(req.params.at(0), args);
    return Reply::Json(out.contains("error") ? 400 : 200, out);
  });
}

}  // namespace fakeservice
