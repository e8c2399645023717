// Control commands of the artifact families: what a person does on the service's web pages
// (publishing a first artifact or a later revision, sharing one, answering a lease request) and
// what a test arms (quotas, broken blob downloads, app versions).
#include <optional>
#include <vector>

#include "fakeservice/artifact_model.h"

namespace fakeservice {
namespace {

using nlohmann::json;

std::string Arg(const json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return "";
  return args[key].get<std::string>();
}

json Done(bool ok) { return ok ? json::object() : json{{"error", "unknown artifact or request"}}; }

// The files of a revision made on the service's web pages, [{path, content, mime_type}], their
// contents stored as blobs; the service labels each type itself, "text/html; charset=utf-8" when
// the list leaves it out. Nullopt, with `error` set, for a list it refuses.
std::optional<std::vector<FakeFile>> WebFiles(State& s, const json& args, json& error) {
  const json files = args.is_object() ? args.value("files", json::array()) : json::array();
  if (!files.is_array() || files.empty()) {
    error = {{"error", "files must list at least one file"}};
    return std::nullopt;
  }
  std::vector<FakeFile> stored;
  for (const json& f : files) {
    const std::string path = f.is_object() ? Arg(f, "path") : "";
    if (!f.is_object() || !ValidArtifactPath(path)) {
      error = {{"error", "a file is {path, content, mime_type} with a valid path"}};
      return std::nullopt;
    }
    const std::string content = Arg(f, "content");
    const std::string mime = f.contains("mime_type") ? Arg(f, "mime_type") : "text/html; charset=utf-8";
    const std::string digest = Sha256Hex(content);
    s.artifacts.blobs[digest] = content;
    stored.push_back({path, digest, static_cast<std::int64_t>(content.size()), mime});
  }
  return stored;
}

// A new artifact whose first revision holds the web files `files`, owned by `user_id`, or when
// none is named by every user with an installation here: what a person would have published
// before trying a pull.
json AddArtifact(State& s, const json& args) {
  json error;
  std::optional<std::vector<FakeFile>> stored = WebFiles(s, args, error);
  if (!stored) return error;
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
  AddRevision(s, added, std::move(*stored));
  return {{"slug", added.slug}};
}

// The next revision of artifact `slug`, holding exactly the web files `files`: a person's upload
// on the service's web pages.
json AddWebRevision(State& s, FakeArtifact& artifact, const json& args) {
  json error;
  std::optional<std::vector<FakeFile>> stored = WebFiles(s, args, error);
  if (!stored) return error;
  return {{"revision", AddRevision(s, artifact, std::move(*stored)).number}};
}

}  // namespace

json ArtifactCommand(State& s, const std::string& command, const json& args) {
  auto artifact = s.artifacts.artifacts.find(Arg(args, "slug"));
  bool known = artifact != s.artifacts.artifacts.end();
  if (command == "add_artifact") return AddArtifact(s, args);
  if (command == "add_revision") return known ? AddWebRevision(s, artifact->second, args) : Done(false);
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
