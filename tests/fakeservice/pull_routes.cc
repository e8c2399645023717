// Pull transactions and restores. A pull is begun with the hash of a secret token; every later
// step must present the token itself, whose SHA-256 must be that hash. A restore makes revision
// N+1 with the content of an older revision under the caller's lease. Errors use the envelope
// form. A restore is replayed under its key only until the deadline it named.
#include <date/date.h>

#include <sstream>

#include "fakeservice/artifact_model.h"

namespace fakeservice {
namespace {

using nlohmann::json;
constexpr auto kPullLifetime = std::chrono::minutes(15);

const std::string kPull = "/pulls/(pl_[A-Za-z0-9_-]{22})";

ojson TransactionJson(const FakePull& p, const FakeArtifact& a, bool with_expiry) {
  ojson out;
  out["pull_id"] = p.id;
  out["status"] = p.status;
  out["revision"] = p.revision;
  out["manifest_hash"] = a.revisions.at(p.revision - 1).manifest_hash;
  if (with_expiry) out["expires_at"] = FormatTime(p.expires_at);
  return out;
}

Reply Begin(const Request& req, State& s) {
  Access access;
  if (auto refused = Authorize(s, req, req.params[0], "viewer", access)) return *refused;
  json body = ParseObject(req.body);
  if (!OwnWorkspace(access, TextOf(body, "workspace_id"))) return Reply::Fail(409, "workspace_invalid");
  if (!TextOf(body, "idempotency_key").starts_with("ck_") || !IsLowerHex64(TextOf(body, "token_hash"))) {
    return Reply::Fail(400, "invalid_request");
  }
  FakeArtifact& a = *access.artifact;
  std::int64_t revision = a.current();
  if (body.contains("target_revision")) {
    auto target = IntOf(body, "target_revision");
    auto restore = a.restores.find(TextOf(body, "restore_idempotency_key"));
    if (!target || restore == a.restores.end() || restore->second != *target) return Reply::Fail(409, "revision_conflict");
    revision = *target;
  }
  if (revision <= 0) return Reply::Fail(409, "revision_conflict");
  FakePull pull{"pl_" + s.Token(22), a.slug, TextOf(body, "workspace_id"), access.installation->user_id,
                TextOf(body, "token_hash"), "pending", revision, s.Now() + kPullLifetime};
  s.artifacts.pulls[pull.id] = pull;
  return OrderedJson(201, TransactionJson(pull, a, true));
}

// The pull of the path when the caller began it and presents its token; brought up to date with
// the clock.
std::optional<Reply> FindPull(State& s, const Request& req, Access& access, FakePull*& pull) {
  if (auto refused = Authorize(s, req, req.params[0], "viewer", access)) return refused;
  auto it = s.artifacts.pulls.find(req.params[1]);
  if (it == s.artifacts.pulls.end() || it->second.slug != req.params[0] || it->second.user_id != access.installation->user_id) {
    return Reply::Fail(404, "not_found");
  }
  if (Sha256Hex(req.Header("Voraveva-Pull-Token")) != it->second.token_hash) return Reply::Fail(403, "invalid_pull_token");
  pull = &it->second;
  if (pull->status == "pending" && s.Now() >= pull->expires_at) pull->status = "expired";
  return std::nullopt;
}

std::optional<Reply> RequirePending(const FakePull& pull) {
  if (pull.status == "expired") return Reply::Fail(410, "pull_expired");
  if (pull.status != "pending") return Reply::Fail(409, "pull_not_pending");
  return std::nullopt;
}

Reply PullManifest(const Request& req, State& s) {
  Access access;
  FakePull* pull = nullptr;
  if (auto refused = FindPull(s, req, access, pull)) return *refused;
  if (auto refused = RequirePending(*pull)) return *refused;
  const FakeRevision& r = access.artifact->revisions.at(pull->revision - 1);
  ojson out;
  out["pull_id"] = pull->id;
  out["revision"] = r.number;
  out["manifest_hash"] = r.manifest_hash;
  out["files"] = FilesJson(r.files);
  return OrderedJson(200, out);
}

Reply PullBlob(const Request& req, State& s) {
  Access access;
  FakePull* pull = nullptr;
  if (auto refused = FindPull(s, req, access, pull)) return *refused;
  if (auto refused = RequirePending(*pull)) return *refused;
  const auto& files = access.artifact->revisions.at(pull->revision - 1).files;
  const std::string& digest = req.params[2];
  bool listed = std::any_of(files.begin(), files.end(), [&](const FakeFile& f) { return f.sha256 == digest; });
  if (!listed || !s.artifacts.blobs.contains(digest)) return Reply::Fail(404, "not_found");
  Reply reply{200, s.artifacts.blobs.at(digest), "application/octet-stream", {{"ETag", "\"" + digest + "\""}}, {}};
  if (auto c = s.artifacts.corrupt_downloads.find(digest); c != s.artifacts.corrupt_downloads.end()) {
    const BlobCorruption& bad = c->second;
    if (!bad.content_type.empty()) reply.content_type = bad.content_type;
    if (!bad.etag.empty()) reply.headers = {{"ETag", bad.etag}};
    if (!bad.content_encoding.empty()) reply.headers.emplace_back("Content-Encoding", bad.content_encoding);
    if (bad.replace_body) reply.body = bad.body;
    s.artifacts.corrupt_downloads.erase(c);
  }
  return reply;
}

Reply Complete(const Request& req, State& s) {
  Access access;
  FakePull* pull = nullptr;
  if (auto refused = FindPull(s, req, access, pull)) return *refused;
  if (pull->status != "completed") {
    if (auto refused = RequirePending(*pull)) return *refused;
    pull->status = "completed";
    access.artifact->workspaces[pull->workspace_id].last_synced_revision = pull->revision;
  }
  return OrderedJson(200, TransactionJson(*pull, *access.artifact, false));
}

Reply CancelPull(const Request& req, State& s) {
  Access access;
  FakePull* pull = nullptr;
  if (auto refused = FindPull(s, req, access, pull)) return *refused;
  if (pull->status == "completed") return Reply::Fail(409, "pull_not_pending");
  if (pull->status == "pending") pull->status = "cancelled";
  return Reply::Empty();
}

Reply Restore(const Request& req, State& s) {
  Access access;
  if (auto refused = Authorize(s, req, req.params[0], "editor", access)) return *refused;
  json body = ParseObject(req.body);
  auto epoch = IntOf(body, "lease_epoch");
  auto base = IntOf(body, "base_revision");
  std::string key = TextOf(body, "idempotency_key");
  if (!epoch || !base || !key.starts_with("ck_") || TextOf(body, "replay_not_after").empty()) {
    return Reply::Fail(400, "invalid_request");
  }
  FakeArtifact& a = *access.artifact;
  if (!HoldsLease(a, s.Now(), TextOf(body, "workspace_id"), TextOf(body, "lease_id"), *epoch)) {
    return Reply::Fail(409, "lease_lost");
  }
  if (*base != a.current()) return Reply::Fail(409, "revision_conflict");
  std::int64_t source = std::atoll(req.params[1].c_str());
  if (source <= 0 || source > a.current()) return Reply::Fail(404, "not_found");
  FakeRevision& revision = AddRevision(s, a, a.revisions[source - 1].files);
  revision.restored_from = source;
  a.restores[key] = revision.number;
  ojson out = CommitAnswer(a, revision);
  out["restored_from_revision"] = source;
  return OrderedJson(201, out);
}

// A replay under a known key: the same key for another source revision is refused, and so is a
// replay after the deadline the restore named.
std::optional<Reply> RestoreReplayRefused(const Request& req, const State& s) {
  auto a = s.artifacts.artifacts.find(req.params[0]);
  if (a != s.artifacts.artifacts.end()) {
    auto made = a->second.restores.find(TextOf(ParseObject(req.body), "idempotency_key"));
    std::int64_t source = std::atoll(req.params[1].c_str());
    if (made != a->second.restores.end() && a->second.revisions.at(made->second - 1).restored_from != source) {
      return Reply::Fail(409, "idempotency_mismatch");
    }
  }
  std::istringstream in(TextOf(ParseObject(req.body), "replay_not_after"));
  date::sys_time<std::chrono::nanoseconds> deadline;
  in >> date::parse("%FT%TZ", deadline);
  if (in.fail() || s.Now() > deadline) return Reply::Fail(409, "replay_window_expired");
  return std::nullopt;
}

}  // namespace

void AddPullRoutes(FakeService::Impl& impl) {
  RouteOptions plain;
  RouteOptions by_body{ErrorForm::kEnvelope, BodyKeyOfArtifact, false};
  impl.Route("POST", ArtifactRoute("/pulls"), by_body, Begin);
  impl.Route("GET", ArtifactRoute(kPull + "/manifest"), plain, PullManifest);
  impl.Route("GET", ArtifactRoute(kPull + "/blobs/" + kDigestPattern), plain, PullBlob);
  impl.Route("POST", ArtifactRoute(kPull + "/complete"), plain, Complete);
  impl.Route("POST", ArtifactRoute(kPull + "/cancel"), plain, CancelPull);
  impl.Route("POST", ArtifactRoute("/revisions/([0-9]{1,18})/restore"), by_body, Restore, RestoreReplayRefused);
}

json PullCommand(State& s, const std::string& command, const json& args) {
  if (command != "corrupt_pull_blob") return json();
  BlobCorruption bad;
  bad.content_type = args.value("content_type", std::string());
  bad.content_encoding = args.value("content_encoding", std::string());
  bad.etag = args.value("etag", std::string());
  bad.replace_body = args.contains("body");
  bad.body = args.value("body", std::string());
  s.artifacts.corrupt_downloads[args.value("sha256", std::string())] = bad;
  return json::object();
}

}  // namespace fakeservice
