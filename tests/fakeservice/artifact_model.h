// Rules the fake's artifact, lease, pull and restore routes share: who may do what on an
// artifact, the canonical manifest hash as the service computes it, lease liveness on the fake's
// clock, and answers with their keys in wire order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakeservice/service_impl.h"

namespace fakeservice {

using ojson = nlohmann::ordered_json;

inline constexpr const char* kSlugPattern = "(a_[A-Za-z0-9_-]{16})";
inline constexpr const char* kUUIDPattern = "([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})";
inline constexpr const char* kDigestPattern = "([0-9a-f]{64})";

Reply OrderedJson(int status, const ojson& value);

// The caller and the artifact of a request, once both are known and the caller's permission
// ranks at least `need` ("viewer", "commenter", "editor", "owner").
struct Access {
  const Installation* installation = nullptr;
  FakeArtifact* artifact = nullptr;
};
// Answers the refusal (401 unauthenticated, 404 not_found, 403 forbidden) when access fails.
std::optional<Reply> Authorize(State& s, const Request& req, const std::string& slug, std::string_view need,
                               Access& out);
// The caller's own workspace `id` of the artifact, or null (another user's looks unknown).
const FakeWorkspace* OwnWorkspace(const Access& access, const std::string& id);
// The route pattern of `tail` under an artifact's path, the slug as the first parameter.
std::string ArtifactRoute(const std::string& tail);
int PermissionRank(std::string_view permission);

std::string Sha256Hex(std::string_view bytes);
// Lower-case hex SHA-256 of the canonical manifest JSON of `files` (sorted by path).
std::string ManifestHash(const std::vector<FakeFile>& files);
ojson FilesJson(const std::vector<FakeFile>& files);
// Lower-case hex SHA-256 of the compact JSON array of `paths` sorted by bytes: the hash with
// which a change set confirms the paths it deletes.
std::string DeletionHash(std::vector<std::string> paths);
// The service's path rule, in short: relative, "/"-separated, no empty, ".", ".." segment, no
// segment ending in "." or space, no "\", ":" or control character.
bool ValidArtifactPath(const std::string& path);

// The lease while it has not expired on the fake's clock.
const FakeLease* ActiveLease(const FakeArtifact& artifact, TimePoint now);
// Whether `workspace_id`, `lease_id` and `epoch` name the active lease.
bool HoldsLease(const FakeArtifact& artifact, TimePoint now, const std::string& workspace_id,
                const std::string& lease_id, std::int64_t epoch);

// A new revision with `files`, after the current one.
FakeRevision& AddRevision(State& s, FakeArtifact& artifact, std::vector<FakeFile> files);
ojson CommitAnswer(const FakeArtifact& artifact, const FakeRevision& revision);

// The text of a JSON member, or empty.
std::string TextOf(const nlohmann::json& body, const char* key);
// The integer of a JSON member, or nullopt.
std::optional<std::int64_t> IntOf(const nlohmann::json& body, const char* key);
// Control commands of the lease family; null for a command it does not know.
nlohmann::json LeaseCommand(State& s, const std::string& command, const nlohmann::json& args);
// Control commands of the pull family.
nlohmann::json PullCommand(State& s, const std::string& command, const nlohmann::json& args);
// Control commands of the app bundle family.
nlohmann::json BundleCommand(State& s, const std::string& command, const nlohmann::json& args);

// The body's idempotency key scoped to the artifact of the path, for RouteOptions.
std::string BodyKeyOfArtifact(const Request& req);

}  // namespace fakeservice
