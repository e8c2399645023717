// Artifacts, workspaces, content-addressed blobs, revision manifests, history matching and change
// sets. Errors use the envelope form. A change set makes revision N+1 only while the caller's
// workspace holds the lease at that epoch and N is the current revision, and only when it
// confirms exactly the paths of revision N it leaves out.
#include <algorithm>
#include <set>

#include "fakeservice/artifact_model.h"

namespace fakeservice {
namespace {

using nlohmann::json;
constexpr std::int64_t kMaxBlobBytes = 20 * 1024 * 1024;
constexpr std::size_t kMaxFiles = 1000;
constexpr int kFullScore = 10'000;


ojson ArtifactJson(const State& s, const FakeArtifact& a, const std::string& user_id) {
  ojson out;
  out["public_slug"] = a.slug;
  out["title"] = a.title;
  out["current_revision"] = a.current();
  out["permission"] = a.members.at(user_id);
  out["updated_at"] = FormatTime(a.updated_at);
  out["room_url"] = s.public_origin + "/artifacts/" + a.slug;
  ojson wrapped;
  wrapped["artifact"] = out;
  return wrapped;
}

ojson WorkspaceJson(const FakeWorkspace& w) {
  ojson out;
  out["workspace_id"] = w.id;
  out["last_synced_revision"] = w.last_synced_revision ? json(*w.last_synced_revision) : json(nullptr);
  return out;
}

Reply Create(const Request& req, State& s) {
  const Installation* inst = s.Authenticate(req.bearer);
  if (inst == nullptr) return Reply::Fail(401, "unauthenticated");
  json body = ParseObject(req.body);
  std::string title = TextOf(body, "title");
  if (title.empty()) return Reply::Fail(400, "invalid_request");
  if (!req.idempotency_key.empty() && TextOf(body, "target_task_id").empty()) return Reply::Fail(400, "invalid_request");
  FakeArtifact a;
  a.slug = "a_" + s.Token(16);
  a.title = title;
  a.members[inst->user_id] = "owner";
  a.updated_at = s.Now();
  auto& stored = s.artifacts.artifacts[a.slug] = std::move(a);
  return OrderedJson(201, ArtifactJson(s, stored, inst->user_id));
}

Reply Get(const Request& req, State& s) {
  Access access;
  if (auto refused = Authorize(s, req, req.params[0], "viewer", access)) return *refused;
  return OrderedJson(200, ArtifactJson(s, *access.artifact, access.installation->user_id));
}

Reply Register(const Request& req, State& s) {
  Access access;
  if (auto refused = Authorize(s, req, req.params[0], "viewer", access)) return *refused;
  json body = ParseObject(req.body);
  std::string key = TextOf(body, "idempotency_key");
  std::string mode = TextOf(body, "registration_mode");
  if (!key.starts_with("ck_") || (mode != "replay_only" && mode != "create_or_replay")) {
    return Reply::Fail(400, "invalid_request");
  }
  for (const auto& [id, w] : access.artifact->workspaces) {
    if (w.idempotency_key == key && w.user_id == access.installation->user_id) return OrderedJson(201, WorkspaceJson(w));
  }
  if (mode == "replay_only") return Reply::Fail(409, "workspace_registration_unprovable");
  FakeWorkspace w{s.Uuid(), access.installation->user_id, TextOf(body, "device_name"), key, std::nullopt};
  access.artifact->workspaces[w.id] = w;
  return OrderedJson(201, WorkspaceJson(w));
}

Reply GetWorkspace(const Request& req, State& s) {
  Access access;
  if (auto refused = Authorize(s, req, req.params[0], "viewer", access)) return *refused;
  auto it = access.artifact->workspaces.find(req.params[1]);
  if (it == access.artifact->workspaces.end()) return Reply::Fail(404, "not_found");
  return OrderedJson(200, WorkspaceJson(it->second));
}

Reply Negotiate(const Request& req, State& s) {
  Access access;
  if (auto refused = Authorize(s, req, req.params[0], "editor", access)) return *refused;
  json body = ParseObject(req.body);
  if (OwnWorkspace(access, TextOf(body, "workspace_id")) == nullptr) return Reply::Fail(409, "workspace_invalid");
  if (!body.contains("hashes") || !body["hashes"].is_array()) return Reply::Fail(400, "invalid_request");
  ojson missing = ojson::array();
  std::set<std::string> seen;
  for (const auto& h : body["hashes"]) {
    if (!h.is_string()) return Reply::Fail(400, "invalid_request");
    std::string digest = h.get<std::string>();
    if (!s.artifacts.blobs.contains(digest) && seen.insert(digest).second) missing.push_back(digest);
  }
  ojson out;
  out["missing"] = missing;
  return OrderedJson(200, out);
}

Reply Upload(const Request& req, State& s) {
  Access access;
  if (auto refused = Authorize(s, req, req.params[0], "editor", access)) return *refused;
  auto ws = req.query.find("workspace_id");
  if (ws == req.query.end() || OwnWorkspace(access, ws->second) == nullptr) return Reply::Fail(409, "workspace_invalid");
  if (static_cast<std::int64_t>(req.body.size()) > kMaxBlobBytes) return Reply::Fail(413, "quota_exceeded");
  if (Sha256Hex(req.body) != req.params[1]) return Reply::Fail(400, "digest_mismatch");
  s.artifacts.blobs[req.params[1]] = req.body;
  return Reply::Empty();
}

Reply Manifest(const Request& req, State& s) {
  Access access;
  if (auto refused = Authorize(s, req, req.params[0], "viewer", access)) return *refused;
  auto q = req.query.find("revision");
  std::int64_t n = q == req.query.end() ? 0 : std::atoll(q->second.c_str());
  if (n <= 0 || n > access.artifact->current()) return Reply::Fail(404, "not_found");
  const FakeRevision& r = access.artifact->revisions[n - 1];
  ojson out;
  out["revision"] = r.number;
  out["manifest_hash"] = r.manifest_hash;
  out["files"] = FilesJson(r.files);
  return OrderedJson(200, out);
}

std::optional<std::vector<FakeFile>> FilesOf(const json& list, bool changes) {
  if (!list.is_array()) return std::nullopt;
  std::vector<FakeFile> files;
  for (const auto& item : list) {
    auto size = IntOf(item, "size");
    if (!size || (changes && TextOf(item, "op") != "upsert")) return std::nullopt;
    files.push_back({TextOf(item, "path"), TextOf(item, "sha256"), *size, TextOf(item, "mime_type")});
  }
  return files;
}

Reply HistoryMatch(const Request& req, State& s) {
  Access access;
  if (auto refused = Authorize(s, req, req.params[0], "viewer", access)) return *refused;
  json body = ParseObject(req.body);
  if (OwnWorkspace(access, TextOf(body, "workspace_id")) == nullptr) return Reply::Fail(409, "workspace_invalid");
  auto files = body.is_object() && body.contains("files") ? FilesOf(body["files"], false) : std::nullopt;
  if (!files) return Reply::Fail(400, "invalid_request");
  // The revision sharing the most files (same path and content) with the list, the latest of
  // equals; its score is the shared part of the larger of the two, full only for the same files.
  std::set<std::pair<std::string, std::string>> given;
  for (const FakeFile& f : *files) given.emplace(f.path, f.sha256);
  const FakeRevision* match = nullptr;
  int score = 0;
  const auto& revisions = access.artifact->revisions;
  for (auto r = revisions.rbegin(); r != revisions.rend(); ++r) {
    std::size_t shared = 0;
    for (const FakeFile& f : r->files) shared += given.contains({f.path, f.sha256});
    const std::size_t larger = std::max(r->files.size(), given.size());
    const int this_score = larger == 0 ? kFullScore : static_cast<int>(shared * kFullScore / larger);
    if (this_score > score) {
      match = &*r;
      score = this_score;
    }
  }
  constexpr int kStaleScore = 9'000;
  ojson out;
  out["stale"] = match != nullptr && match->number != access.artifact->current() && score >= kStaleScore;
  out["matched_revision"] = match == nullptr ? json(nullptr) : json(match->number);
  out["score"] = score;
  return OrderedJson(200, out);
}

// Why a change set cannot be applied, or nullopt.
std::optional<Reply> CommitRefusal(const State& s, const FakeArtifact& a, const json& body,
                                   const std::vector<FakeFile>& files) {
  auto epoch = IntOf(body, "lease_epoch");
  auto base = IntOf(body, "base_revision");
  if (!epoch || !base || TextOf(body, "kind") != "full_manifest") return Reply::Fail(400, "invalid_request");
  if (!HoldsLease(a, s.Now(), TextOf(body, "workspace_id"), TextOf(body, "lease_id"), *epoch)) {
    return Reply::Fail(409, "lease_lost");
  }
  if (*base != a.current()) return Reply::Fail(409, "revision_conflict");
  std::set<std::string> paths;
  std::int64_t total = 0;
  for (const auto& f : files) {
    if (!ValidArtifactPath(f.path) || !paths.insert(f.path).second) return Reply::Fail(400, "invalid_path");
    total += f.size;
  }
  if (files.size() > kMaxFiles || total > a.quota_bytes) return Reply::Fail(413, "quota_exceeded");
  for (const auto& f : files) {
    auto blob = s.artifacts.blobs.find(f.sha256);
    if (blob == s.artifacts.blobs.end() || static_cast<std::int64_t>(blob->second.size()) != f.size) {
      return Reply::Fail(409, "blob_missing");
    }
  }
  std::vector<std::string> deleted;
  if (a.current() > 0) {
    for (const auto& f : a.revisions.back().files) {
      if (!paths.contains(f.path)) deleted.push_back(f.path);
    }
  }
  std::string confirmed = deleted.empty() ? std::string() : DeletionHash(deleted);
  if (TextOf(body, "confirmed_deletion_hash") != confirmed) return Reply::Fail(409, "deletion_hash_mismatch");
  return std::nullopt;
}

Reply Commit(const Request& req, State& s) {
  Access access;
  if (auto refused = Authorize(s, req, req.params[0], "editor", access)) return *refused;
  json body = ParseObject(req.body);
  auto files = body.is_object() && body.contains("changes") ? FilesOf(body["changes"], true) : std::nullopt;
  if (!files) return Reply::Fail(400, "invalid_request");
  if (auto refused = CommitRefusal(s, *access.artifact, body, *files)) return *refused;
  FakeRevision& revision = AddRevision(s, *access.artifact, std::move(*files));
  access.artifact->workspaces[TextOf(body, "workspace_id")].last_synced_revision = revision.number;
  return OrderedJson(201, CommitAnswer(*access.artifact, revision));
}

}  // namespace

void AddArtifactRoutes(FakeService::Impl& impl) {
  RouteOptions plain;
  RouteOptions by_header{ErrorForm::kEnvelope, [](const Request& r) { return r.idempotency_key; }, false};
  RouteOptions by_body{ErrorForm::kEnvelope, BodyKeyOfArtifact, false};
  impl.Route("POST", "/api/artifacts", by_header, Create);
  impl.Route("GET", ArtifactRoute(""), plain, Get);
  impl.Route("POST", ArtifactRoute("/workspaces"), plain, Register);
  impl.Route("GET", ArtifactRoute(std::string("/workspaces/") + kUUIDPattern), plain, GetWorkspace);
  RouteOptions asks = plain;
  asks.asks_only = true;
  impl.Route("POST", ArtifactRoute("/blobs/negotiate"), asks, Negotiate);
  impl.Route("PUT", ArtifactRoute(std::string("/blobs/") + kDigestPattern), plain, Upload);
  impl.Route("GET", ArtifactRoute("/manifest"), plain, Manifest);
  impl.Route("POST", ArtifactRoute("/history-match"), asks, HistoryMatch);
  impl.Route("POST", ArtifactRoute("/changesets"), by_body, Commit);
}

}  // namespace fakeservice
