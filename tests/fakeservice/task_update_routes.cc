// The fake's task resolution, task updates and update bundles: updates chained from a task's
// update origin, snapshots of artifact revisions the caller can view, bundle manifests (hashed by the fake's own
// manifest code, as artifact revisions are) with short-lived download tokens on the fake's clock,
// and the files they serve. Errors use the bare form.
#include <algorithm>

#include "fakeservice/artifact_model.h"
#include "fakeservice/task_fake.h"

namespace fakeservice {
namespace {

using namespace taskapi;

// Added to the fake's clock when a bundle is prepared. DownloadBlob refuses once the clock reaches
// the end, so a token is already expired at exactly ten minutes.
constexpr auto kBundleTokenLifetime = std::chrono::minutes(10);
constexpr const char* kKinds[] = {"progress", "goal", "branch"};

// The path carries a task id and no team, so FindTask cannot be used and the same membership test
// is made here. An unknown task and one of a team the caller is not in both answer 404.
Reply Resolve(const Request& req, State& s) {
  const Installation* inst = s.Authenticate(req.bearer);
  if (inst == nullptr) return Reply::Fail(401, "unauthenticated");
  auto it = s.task_api.tasks.find(req.params.at(0));
  if (it == s.task_api.tasks.end()) return Reply::Fail(404, "not_found");
  std::string team = it->second.resource["team_id"];
  if (!s.task_api.teams.at(team).members.contains(inst->user_id)) return Reply::Fail(404, "not_found");
  ordered_json out;
  out["team_id"] = team;
  out["task_public_id"] = it->first;
  return Answer(200, out);
}

bool ValidPublishBody(const json& b) {
  if (!HasExactly(b, {"parent_public_id", "kind", "branch_name", "title", "body", "snapshot"}) ||
      !b["parent_public_id"].is_string() || !b["kind"].is_string() || !IsTextOrNull(b["branch_name"]) ||
      !b["title"].is_string() || !b["body"].is_string()) {
    return false;
  }
  if (std::none_of(std::begin(kKinds), std::end(kKinds), [&](const char* k) { return b["kind"] == k; })) return false;
  // A branch update must have a name and the other kinds must send null; text and null are the two
  // types that got past the check above.
  if ((b["kind"] == "branch") != b["branch_name"].is_string()) return false;
  const json& snap = b["snapshot"];
  // A goal update has to name a snapshot, the other kinds may leave it null.
  if (snap.is_null()) return b["kind"] != "goal";
  return HasExactly(snap, {"artifact_slug", "revision"}) && snap["artifact_slug"].is_string() &&
         snap["revision"].is_number_integer();
}

// The files of the artifact revision an update names as its snapshot: a revision of an artifact
// the fake holds, which the caller must be able to view (frozen then into the snapshots bundles
// serve), else a snapshot a test added. Null when there is no such revision for the caller.
const std::vector<FakeSnapshotFile>* SnapshotFiles(const Request& req, State& s, const std::string& slug,
                                                   std::int64_t revision) {
  // An artifact the fake holds is settled inside this branch: when access or the revision fails,
  // the answer is null and no snapshot added under the same slug is tried.
  if (s.artifacts.artifacts.contains(slug)) {
    Access access;
    // Authorize gives a true value when it refuses and otherwise fills in the access, so it must
    // run before the artifact is read. Revisions count from 1: revision 3 is element 2 below.
    if (Authorize(s, req, slug, "viewer", access) || revision < 1 || revision > access.artifact->current()) {
      return nullptr;
    }
    std::vector<FakeSnapshotFile> files;
    for (const FakeFile& f : access.artifact->revisions[revision - 1].files) {
      auto blob = s.artifacts.blobs.find(f.sha256);
      files.push_back({f.path, f.mime_type, blob == s.artifacts.blobs.end() ? std::string() : blob->second});
    }
    // Replaces an earlier copy of the same revision. The pointer stays valid while other snapshots
    // are added, as map elements do not move, and PrepareBundle later finds the files under this
    // key.
    return &(s.task_api.snapshots[{slug, revision}] = std::move(files));
  }
  auto it = s.task_api.snapshots.find({slug, revision});
  return it == s.task_api.snapshots.end() ? nullptr : &it->second;
}

Reply Publish(const Request& req, State& s) {
  Reply fail;
  Caller c = FindTask(req, s, req.params.at(0), req.params.at(1), &fail);
  if (c.task == nullptr) return fail;
  if (req.idempotency_key.empty()) return Reply::Fail(400, "idempotency_key_required");
  json b = ParseObject(req.body);
  if (!ValidPublishBody(b)) return Reply::Fail(400, "invalid_request");
  std::string parent = b["parent_public_id"];
  // The parent is the task's origin or one of its own updates. Several updates may name the same
  // parent, so the chain can fork.
  if (parent != c.task->update_origin && !c.task->updates.contains(parent)) return Reply::Fail(409, "parent_not_found");
  // Stays null when none is named; can_preview below and PrepareBundle's bundle_unavailable both
  // follow from that.
  ordered_json snapshot;
  if (!b["snapshot"].is_null()) {
    auto key = std::pair{b["snapshot"]["artifact_slug"].get<std::string>(), b["snapshot"]["revision"].get<std::int64_t>()};
    const std::vector<FakeSnapshotFile>* files = SnapshotFiles(req, s, key.first, key.second);
    // Leaves before anything is written to the task, so a failed publish adds no update and no
    // event.
    if (files == nullptr) return Reply::Fail(404, "snapshot_not_found");
    snapshot["artifact_slug"] = key.first;
    snapshot["revision"] = key.second;
    snapshot["files"] = ordered_json::array();
    for (const auto& f : *files) {
      // The update lists path, size and type; the contents are had through a bundle.
      snapshot["files"].push_back({{"path", f.path}, {"size", f.content.size()}, {"mime", f.mime}});
    }
  }
  ordered_json update;
  update["public_id"] = NewPublicID(s, "tu_");
  update["parent_public_id"] = parent;
  update["kind"] = b["kind"];
  update["branch_name"] = b["branch_name"];
  update["title"] = b["title"];
  update["body"] = b["body"];
  update["author"] = {{"user_id", c.installation->user_id}, {"display_name", DisplayName(c.installation->user_id)}};
  update["created_at"] = Now(s);
  update["snapshot"] = snapshot;
  update["acceptance"] = nullptr;
  update["capabilities"] = {{"can_continue", true}, {"can_preview", !snapshot.is_null()}, {"can_decide", false}};
  // Stored under its own id, where a later update can name it as parent and the bundle routes can
  // find it.
  c.task->updates[update["public_id"]] = update;
  Touch(s, *c.task);
  AddEvent(s, *c.task, "task.update_published", {{"update_public_id", update["public_id"]}}, c.installation);
  return Answer(201, {{"update", update}, {"task", c.task->resource}});
}

const ordered_json* FindUpdate(const FakeTask& task, const std::string& id) {
  auto it = task.updates.find(id);
  return it == task.updates.end() ? nullptr : &it->second;
}

Reply PrepareBundle(const Request& req, State& s) {
  Reply fail;
  Caller c = FindTask(req, s, req.params.at(0), req.params.at(1), &fail);
  if (c.task == nullptr) return fail;
  // Compared as text, not parsed: "{}" passes, while "{ }" and an empty body do not.
  if (req.body != "{}") return Reply::Fail(400, "invalid_request");
  const ordered_json* update = FindUpdate(*c.task, req.params.at(2));
  if (update == nullptr) return Reply::Fail(404, "not_found");
  if ((*update)["snapshot"].is_null()) return Reply::Fail(409, "bundle_unavailable");
  const auto& snap = (*update)["snapshot"];
  // A copy, so that the sort leaves the stored snapshot in its own order. The key exists because
  // Publish accepted the snapshot with its files in this map.
  std::vector<FakeSnapshotFile> files = s.task_api.snapshots.at({snap["artifact_slug"], snap["revision"]});
  // Path order fixes both the listed files and the entries handed to the hash, whatever order the
  // snapshot had.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  FakeBundleGrant grant{req.params.at(1), req.params.at(2), s.Now() + kBundleTokenLifetime, {}};
  std::vector<FakeFile> entries;
  std::int64_t total_bytes = 0;
  ordered_json listed = ordered_json::array();
  for (const auto& f : files) {
    std::string digest = Sha256Hex(f.content);
    // Keyed by digest, so two files with the same content share one blob and one grant entry,
    // though the manifest lists both.
    s.task_api.blobs[digest] = f.content;
    grant.digests.insert(digest);
    entries.push_back({f.path, digest, static_cast<std::int64_t>(f.content.size()), f.mime});
    total_bytes += static_cast<std::int64_t>(f.content.size());
    listed.push_back({{"path", f.path}, {"size", f.content.size()}, {"sha256", digest}, {"mime", f.mime}});
  }
  std::string token = s.Token(43);
  // Copied into the map, so it has to come after the loop that collects the digests. Each call
  // makes a new token and leaves earlier ones in place until their own expiry.
  s.task_api.bundle_tokens[token] = grant;
  ordered_json out;
  out["manifest"] = {{"files", listed}};
  out["manifest_hash"] = ManifestHash(entries);
  out["download_token"] = token;
  out["expires_at"] = FormatTime(grant.expires_at);
  // Files of 400 and 600 bytes give 3000. Identical files count once each, since the sum runs over
  // paths, not digests.
  out["byte_limit"] = 3 * total_bytes;
  return Answer(200, out);
}

Reply DownloadBlob(const Request& req, State& s) {
  Reply fail;
  Caller c = FindTask(req, s, req.params.at(0), req.params.at(1), &fail);
  if (c.task == nullptr) return fail;
  auto grant = s.task_api.bundle_tokens.find(req.Header("X-Voraveva-Bundle-Token"));
  // A token is tied to one task and one update; used on another it answers just like an unknown
  // token.
  if (grant == s.task_api.bundle_tokens.end() || grant->second.task != req.params.at(1) ||
      grant->second.update != req.params.at(2)) {
    return Reply::Fail(403, "invalid_bundle_token");
  }
  if (s.Now() >= grant->second.expires_at) return Reply::Fail(403, "bundle_token_expired");
  // The blobs of all bundles share one map, so the digest must be in this grant or a token would
  // open other bundles' files. Each granted digest was stored by PrepareBundle, which is why the
  // at() below finds it.
  if (!grant->second.digests.contains(req.params.at(3))) return Reply::Fail(404, "not_found");
  return Reply{200, s.task_api.blobs.at(req.params.at(3)), "application/octet-stream", {}, {}};
}

}  // namespace

void AddTaskUpdateRoutes(FakeService::Impl& impl) {
  const std::string task = "/api/teams/([0-9a-f-]{36})/tasks/(t_[A-Za-z0-9_-]{16})";
  // Groups are read by position: 0 team, 1 task, 2 update and, for a blob, 3 the digest. In the
  // resolve path the task is group 0.
  const std::string bundle = task + "/updates/(tu_[A-Za-z0-9_-]{16})/bundle";
  impl.Route("GET", "/api/tasks/(t_[A-Za-z0-9_-]{16})/resolve", Reads(), Resolve);
  impl.Route("POST", task + "/updates", Mutations(), Publish);
  // A POST under the read options: PrepareBundle asks for no Idempotency-Key, and repeating it
  // gives a new token.
  impl.Route("POST", bundle + "/prepare", Reads(), PrepareBundle);
  impl.Route("GET", bundle + "/blobs/([0-9a-f]{64})", Reads(), DownloadBlob);
}

}  // namespace fakeservice
