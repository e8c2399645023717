// App bundles: preparing the bundle of an app version hands out its manifest, the manifest's hash
// and a download token good for ten minutes on the fake's clock; each file is then served by its
// digest to a request presenting that token. Errors use the Task API's bare form.
#include "fakeservice/artifact_model.h"

namespace fakeservice {
namespace {

using nlohmann::json;
constexpr auto kTokenLifetime = std::chrono::minutes(10);

const std::string kVersion = std::string("/api/apps/") + kUUIDPattern + "/versions/" + kUUIDPattern + "/bundle";

// A JSON string as the service's writer escapes it: '"', '\', control characters, '<', '>', '&',
// U+2028 and U+2029.
void AppendEscaped(std::string& out, const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

std::string BundleHash(const FakeAppVersion& v) {
  std::string json = "{\"files\":[";
  for (std::size_t i = 0; i < v.files.size(); ++i) {
    const auto& f = v.files[i];
    if (i > 0) json += ',';
    json += "{\"path\":";
    AppendEscaped(json, f.path);
    json += ",\"size\":" + std::to_string(f.content.size()) + ",\"sha256\":\"" + Sha256Hex(f.content) + "\",\"mime\":";
    AppendEscaped(json, f.mime);
    json += '}';
  }
  return Sha256Hex(json + "]}");
}

// Whether the user sees the task in that team and the task is bound to exactly this app version:
// the service prepares no other app's bundle under a task's name.
bool TaskOfAppVersion(const State& s, const std::string& user_id, const std::string& team_id,
                      const std::string& task_public_id, const std::string& app_id, const std::string& version_id) {
  auto task = s.task_api.tasks.find(task_public_id);
  auto team = s.task_api.teams.find(team_id);
  if (task == s.task_api.tasks.end() || team == s.task_api.teams.end() || !team->second.members.contains(user_id)) {
    return false;
  }
  const auto& r = task->second.resource;
  return r.value("team_id", std::string()) == team_id && r["app_id"].is_string() && r["app_id"] == app_id &&
         r["app_version_id"].is_string() && r["app_version_id"] == version_id;
}

Reply Prepare(const Request& req, State& s) {
  const Installation* inst = s.Authenticate(req.bearer);
  if (inst == nullptr) return Reply::Fail(401, "unauthenticated");
  json body = ParseObject(req.body);
  if (TextOf(body, "team_id").empty() || !TextOf(body, "task_public_id").starts_with("t_")) {
    return Reply::Fail(400, "invalid_request");
  }
  if (!TaskOfAppVersion(s, inst->user_id, TextOf(body, "team_id"), TextOf(body, "task_public_id"), req.params[0],
                        req.params[1])) {
    return Reply::Fail(404, "not_found");
  }
  std::string key = req.params[0] + "/" + req.params[1];
  auto version = s.artifacts.app_versions.find(key);
  if (version == s.artifacts.app_versions.end()) return Reply::Fail(404, "not_found");
  std::string token = s.Token(43);
  s.artifacts.bundle_tokens[token] = {key, s.Now() + kTokenLifetime};
  ojson files = ojson::array();
  for (const auto& f : version->second.files) {
    ojson item;
    item["path"] = f.path;
    item["size"] = f.content.size();
    item["sha256"] = Sha256Hex(f.content);
    item["mime"] = f.mime;
    files.push_back(item);
  }
  ojson out;
  out["manifest"] = {{"files", files}};
  out["manifest_hash"] = BundleHash(version->second);
  out["entry"] = version->second.entry;
  out["download_token"] = token;
  out["expires_at"] = FormatTime(s.Now() + kTokenLifetime);
  return OrderedJson(200, out);
}

Reply Blob(const Request& req, State& s) {
  if (s.Authenticate(req.bearer) == nullptr) return Reply::Fail(401, "unauthenticated");
  std::string key = req.params[0] + "/" + req.params[1];
  auto token = s.artifacts.bundle_tokens.find(req.Header("X-Voraveva-Bundle-Token"));
  if (token == s.artifacts.bundle_tokens.end() || token->second.app_version != key || s.Now() >= token->second.expires_at) {
    return Reply::Fail(403, "invalid_bundle_token");
  }
  const auto& files = s.artifacts.app_versions.at(key).files;
  auto file = std::find_if(files.begin(), files.end(), [&](const FakeBundleFile& f) { return Sha256Hex(f.content) == req.params[2]; });
  if (file == files.end()) return Reply::Fail(404, "not_found");
  return Reply{200, file->content, "application/octet-stream", {}, {}};
}

}  // namespace

void AddBundleRoutes(FakeService::Impl& impl) {
  RouteOptions bare{ErrorForm::kBare, nullptr, false};
  // Hands out a manifest and a token to download it: a question, however it is asked.
  RouteOptions asks = bare;
  asks.asks_only = true;
  impl.Route("POST", kVersion + "/prepare", asks, Prepare);
  impl.Route("GET", kVersion + "/blobs/" + kDigestPattern, bare, Blob);
}

json BundleCommand(State& s, const std::string& command, const json& args) {
  if (command != "add_app_version") return json();
  FakeAppVersion version;
  version.entry = args.value("entry", std::string());
  for (const auto& f : args.value("files", json::array())) {
    version.files.push_back({f.value("path", std::string()), f.value("content", std::string()), f.value("mime", std::string())});
  }
  s.artifacts.app_versions[args.value("app_id", std::string()) + "/" + args.value("version_id", std::string())] = version;
  // Optionally binds a task to this version, as a task created for the app would be.
  auto task = s.task_api.tasks.find(args.value("task_public_id", std::string()));
  if (task != s.task_api.tasks.end()) {
    task->second.resource["app_id"] = args.value("app_id", std::string());
    task->second.resource["app_version_id"] = args.value("version_id", std::string());
  }
  return json::object();
}

}  // namespace fakeservice
