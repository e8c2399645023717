// Rules the fake's artifact, lease, pull and restore routes share.
#include "fakeservice/artifact_model.h"

#include <algorithm>
#include <array>

#include "fakeservice/fake_crypto.h"

namespace fakeservice {

Reply OrderedJson(int status, const ojson& value) { return Reply{status, value.dump(), "application/json", {}, {}}; }

int PermissionRank(std::string_view permission) {
  static constexpr std::array<std::string_view, 4> kRanks = {"viewer", "commenter", "editor", "owner"};
  auto it = std::find(kRanks.begin(), kRanks.end(), permission);
  return it == kRanks.end() ? 0 : static_cast<int>(it - kRanks.begin()) + 1;
}

std::optional<Reply> Authorize(State& s, const Request& req, const std::string& slug, std::string_view need,
                               Access& out) {
  out.installation = s.Authenticate(req.bearer);
  if (out.installation == nullptr) return Reply::Fail(401, "unauthenticated");
  auto it = s.artifacts.artifacts.find(slug);
  if (it == s.artifacts.artifacts.end()) return Reply::Fail(404, "not_found");
  auto member = it->second.members.find(out.installation->user_id);
  if (member == it->second.members.end()) return Reply::Fail(404, "not_found");
  if (PermissionRank(member->second) < PermissionRank(need)) return Reply::Fail(403, "forbidden");
  out.artifact = &it->second;
  return std::nullopt;
}

std::string Sha256Hex(std::string_view bytes) {
  const std::string digest = Sha256(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : digest) {
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

namespace {

// The manifest's string form: only '"', '\' and control bytes are escaped.
void AppendMinimal(std::string& out, const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

std::string ManifestHash(const std::vector<FakeFile>& files) {
  std::vector<FakeFile> sorted = files;
  std::sort(sorted.begin(), sorted.end(), [](const FakeFile& a, const FakeFile& b) { return a.path < b.path; });
  std::string json = "[";
  for (const auto& f : sorted) {
    if (json.size() > 1) json += ',';
    json += "{\"path\":";
    AppendMinimal(json, f.path);
    json += ",\"sha256\":";
    AppendMinimal(json, f.sha256);
    json += ",\"size\":" + std::to_string(f.size) + ",\"mime_type\":";
    AppendMinimal(json, f.mime_type);
    json += '}';
  }
  json += ']';
  return Sha256Hex(json);
}

std::string DeletionHash(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  std::string json = "[";
  for (const auto& path : paths) {
    if (json.size() > 1) json += ',';
    AppendMinimal(json, path);
  }
  json += ']';
  return Sha256Hex(json);
}

ojson FilesJson(const std::vector<FakeFile>& files) {
  ojson out = ojson::array();
  for (const auto& f : files) {
    ojson item;
    item["path"] = f.path;
    item["sha256"] = f.sha256;
    item["size"] = f.size;
    item["mime_type"] = f.mime_type;
    out.push_back(item);
  }
  return out;
}

bool ValidArtifactPath(const std::string& path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    std::string segment = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (segment.empty() || segment == "." || segment == ".." || segment.back() == '.' || segment.back() == ' ') {
      return false;
    }
    for (unsigned char c : segment) {
      if (c < 0x20 || c == 0x7F || c == '\\' || c == ':') return false;
    }
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

const FakeLease* ActiveLease(const FakeArtifact& artifact, TimePoint now) {
  if (!artifact.lease || artifact.lease->expires_at <= now) return nullptr;
  return &*artifact.lease;
}

bool HoldsLease(const FakeArtifact& artifact, TimePoint now, const std::string& workspace_id,
                const std::string& lease_id, std::int64_t epoch) {
  const FakeLease* lease = ActiveLease(artifact, now);
  return lease != nullptr && lease->workspace_id == workspace_id && lease->id == lease_id && lease->epoch == epoch;
}

FakeRevision& AddRevision(State& s, FakeArtifact& artifact, std::vector<FakeFile> files) {
  std::sort(files.begin(), files.end(), [](const FakeFile& a, const FakeFile& b) { return a.path < b.path; });
  FakeRevision revision;
  revision.number = artifact.current() + 1;
  revision.id = s.Uuid();
  revision.manifest_hash = ManifestHash(files);
  for (const auto& f : files) revision.total_bytes += f.size;
  revision.files = std::move(files);
  revision.event_seq = ++s.artifacts.event_seq;
  artifact.revisions.push_back(std::move(revision));
  artifact.updated_at = s.Now();
  return artifact.revisions.back();
}

ojson CommitAnswer(const FakeArtifact& artifact, const FakeRevision& revision) {
  ojson out;
  out["artifact_slug"] = artifact.slug;
  out["revision_id"] = revision.id;
  out["revision_number"] = revision.number;
  out["manifest_hash"] = revision.manifest_hash;
  out["event_seq"] = revision.event_seq;
  out["file_count"] = revision.files.size();
  out["total_bytes"] = revision.total_bytes;
  return out;
}

std::string TextOf(const nlohmann::json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return {};
  return body[key].get<std::string>();
}

std::optional<std::int64_t> IntOf(const nlohmann::json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_number_integer()) return std::nullopt;
  return body[key].get<std::int64_t>();
}

std::string BodyKeyOfArtifact(const Request& req) {
  std::string key = TextOf(ParseObject(req.body), "idempotency_key");
  if (key.empty() || req.params.empty()) return {};
  return req.params.front() + "\n" + key;
}

const FakeWorkspace* OwnWorkspace(const Access& access, const std::string& id) {
  auto it = access.artifact->workspaces.find(id);
  if (it == access.artifact->workspaces.end() || it->second.user_id != access.installation->user_id) return nullptr;
  return &it->second;
}

std::string ArtifactRoute(const std::string& tail) { return std::string("/api/artifacts/") + kSlugPattern + tail; }

}  // namespace fakeservice
