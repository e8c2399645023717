// The fake's model of artifacts: revisions of content-addressed files, members with permissions,
// registered workspaces, the edit lease with its epochs, lease requests and reservations, pull
// transactions, restores, and the app bundles of app versions. Guarded, like the rest of State,
// by FakeService::Impl's mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fakeservice {

using TimePoint = std::chrono::system_clock::time_point;

struct FakeFile {
  std::string path;
  std::string sha256;
  std::int64_t size = 0;
  std::string mime_type;
};

struct FakeRevision {
  std::int64_t number = 0;
  std::string id;
  std::vector<FakeFile> files;  // sorted by path
  std::string manifest_hash;
  std::int64_t event_seq = 0;
  std::int64_t total_bytes = 0;
  std::optional<std::int64_t> restored_from;
};

struct FakeWorkspace {
  std::string id;
  std::string user_id;
  std::string device_name;
  std::string idempotency_key;
  std::optional<std::int64_t> last_synced_revision;
};

struct FakeLease {
  std::string id;
  std::string workspace_id;
  std::int64_t epoch = 0;
  TimePoint expires_at;
};

struct FakeReservation {
  std::string id;  // rs_...
  std::string status = "pending";
  std::int64_t source_epoch = 0;
  TimePoint expires_at;
  std::optional<TimePoint> resolved_at;
  std::string cancel_reason;  // empty: none
  std::string consumed_lease_id;
  std::int64_t consumed_lease_epoch = 0;
};

struct FakeLeaseRequest {
  std::string id;  // lr_...
  std::string requester_user_id;
  std::string status = "pending";
  std::int64_t observed_epoch = 0;
  TimePoint expires_at;
  std::optional<TimePoint> resolved_at;
  std::string cancel_reason;
  std::optional<FakeReservation> reservation;
};

struct FakeArtifact {
  std::string slug;
  std::string title;
  std::map<std::string, std::string> members;  // user id -> permission
  std::vector<FakeRevision> revisions;          // revision n at index n - 1
  TimePoint updated_at;
  std::map<std::string, FakeWorkspace> workspaces;  // by id
  std::optional<FakeLease> lease;                   // the current holder, while not expired
  std::int64_t lease_epoch = 0;                     // the last epoch handed out
  std::map<std::string, FakeLeaseRequest> lease_requests;  // by id
  std::map<std::string, std::int64_t> restores;            // restore key -> revision made
  std::int64_t quota_bytes = 100 * 1024 * 1024;

  std::int64_t current() const { return static_cast<std::int64_t>(revisions.size()); }
};

struct FakePull {
  std::string id;  // pl_...
  std::string slug;
  std::string workspace_id;
  std::string user_id;
  std::string token_hash;
  std::string status = "pending";
  std::int64_t revision = 0;
  TimePoint expires_at;
};

// What a blob download sends instead of the plain answer, for tests of the client's checks.
struct BlobCorruption {
  std::string content_type;      // replaces application/octet-stream when set
  std::string content_encoding;  // sent when set
  std::string etag;              // replaces the digest's tag when set
  std::string body;              // replaces the content when `replace_body`
  bool replace_body = false;
};

struct FakeBundleFile {
  std::string path;
  std::string content;
  std::string mime;
};

struct FakeAppVersion {
  std::vector<FakeBundleFile> files;  // in the order the manifest lists them
  std::string entry;
};

struct FakeBundleToken {
  std::string app_version;  // "<app id>/<version id>"
  TimePoint expires_at;
};

struct ArtifactStore {
  std::map<std::string, FakeArtifact> artifacts;  // by slug
  std::map<std::string, std::string> blobs;       // content by digest
  std::map<std::string, FakePull> pulls;          // by id
  std::map<std::string, BlobCorruption> corrupt_downloads;  // by digest, for one download each
  std::map<std::string, FakeAppVersion> app_versions;       // by "<app id>/<version id>"
  std::map<std::string, FakeBundleToken> bundle_tokens;     // by token
  std::int64_t event_seq = 0;
};

}  // namespace fakeservice
