// Control commands of the artifact families: what a person does on the service's web pages
// (publishing a first artifact, sharing one, answering a lease request) and what a test arms
// (quotas, broken blob downloads, app versions).
#include "fakeservice/artifact_model.h"

namespace fakeservice {
namespace {

using nlohmann::json;

std::string Arg(const json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return "";
  return args[key].get<std::string>();
}

json Done(bool ok) { return ok ? json::object() : json{{"error", "unknown artifact or request"}}; }

// A new artifact whose first revision holds `files` ([{path, content, mime_type}], the type
// "text/html; charset=utf-8" when left out), owned by `user_id`, or when none is named by every
// user with an installation here: what a person would have published before trying a pull.
json AddArtifact(State& s, const json& args) {
  const json files = args.is_object() ? args.value("files", json::array()) : json::array();
  if (!files.is_array() || files.empty()) return {{"error", "files must list at least one file"}};
  std::vector<FakeFile> stored;
  for (const json& f : files) {
    if (!f.is_object()) return {{"error", "a file is {path, content, mime_type}"}};
    const std::string path = Arg(f, "path");
    const std::string content = Arg(f, "content");
    if (!ValidArtifactPath(path)) return {{"error", "invalid path " + path}};
    const std::string mime = f.contains("mime_type") ? Arg(f, "mime_type") : "text/html; charset=utf-8";
    const std::string digest = Sha256Hex(content);
    s.artifacts.blobs[digest] = content;
    stored.push_back({path, digest, static_cast<std::int64_t>(content.size()), mime});
  }
  FakeArtifact artifact;
  artifact.slug = "a_" + s.Token(16);
  artifact.title = Arg(args, "title").empty() ? "Artifact" : Arg(args, "title");
  if (!Arg(args, "user_id").empty()) {
    artifact.members[Arg(args, "user_id")] = "owner";
  } else {
    for (const auto& [credential, installation] : s.installations) artifact.members[installation.user_id] = "owner";
  }
  artifact.updated_at = s.Now();
  FakeArtifact& added = s.artifacts.artifacts[artifact.slug] = std::move(artifact);
  AddRevision(s, added, std::move(stored));
  return {{"slug", added.slug}};
}

}  // namespace

json ArtifactCommand(State& s, const std::string& command, const json& args) {
  auto artifact = s.artifacts.artifacts.find(Arg(args, "slug"));
  bool known = artifact != s.artifacts.artifacts.end();
  if (command == "add_artifact") return AddArtifact(s, args);
  if (command == "grant_artifact") {
    if (known) artifact->second.members[Arg(args, "user_id")] = Arg(args, "permission");
    return Done(known);
  }
  if (command == "set_artifact_quota") {
    if (known) artifact->second.quota_bytes = args.value("bytes", std::int64_t{0});
    return Done(known);
  }
  return json();
}

json FakeService::ArtifactControl(const std::string& command, const json& args) {
  std::lock_guard lock(impl_->mu);
  for (auto* family : {ArtifactCommand, LeaseCommand, PullCommand, BundleCommand}) {
    json out = family(impl_->state, command, args);
    if (!out.is_null()) return out;
  }
  return json();
}

}  // namespace fakeservice
