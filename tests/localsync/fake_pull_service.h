// An in-memory service for the pull engine's tests: artifacts with numbered revisions and their
// blobs, registered workspaces, and pull transactions that check the pull token against the hash
// given at the begin and replay a begin or a registration with the same idempotency key; edit
// leases and server restores, which refuse a lease that is not the held one, a base that is not
// the current revision, a replay past its deadline and a key reused for another restore. Faults
// are injected per operation: a refusal, an uncertain outcome (before or after the effect), or
// blob bytes that fail their digest. The state can be saved to a file and loaded again, so a
// child process killed in the middle of a pull leaves the service as it was at that moment.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "localsync/pull_api.h"
#include "localsync/restore_api.h"

namespace localsync::testing {

// 2026-08-13T10:00:00Z
std::chrono::system_clock::time_point TestEpoch();

base::Error APIRefusal(int status, std::string code);

class FakePullService final : public PullAPI, public RestoreAPI {
 public:
  explicit FakePullService(const base::Clock* clock) : clock_(clock) {}

  // Adds the artifact's next revision with these files (path to content).
  void AddRevision(const std::string& slug, const std::map<std::string, std::string>& files,
                   Permission permission = Permission::kOwner);
  void SetPermission(const std::string& slug, Permission permission);
  // The service labels files whose names end in one of these extensions with the type given
  // ({".txt": "text/plain"}), otherwise than this program's table does; every revision's manifest
  // says so from now on.
  void LabelTypes(std::map<std::string, std::string> by_extension) { labels_ = std::move(by_extension); }
  void AddWorkspace(const std::string& workspace_id, const std::string& slug, std::int64_t last_synced) {
    workspaces_[workspace_id] = {slug, last_synced};
  }
  // The revision's manifest; an empty one for files that do not make a manifest.
  content::Manifest ManifestOf(const std::string& slug, std::int64_t revision) const;

  // The next call of `operation` fails with `error`; with `after_effect` the call takes effect
  // first (an answer lost on the way back).
  void FailNext(const std::string& operation, base::Error error, bool after_effect = false);
  // The next download writes wrong bytes and fails as the client's digest check does.
  void CorruptNextBlob() { corrupt_next_blob_ = true; }

  struct Pull {
    std::string slug, workspace_id, idempotency_key, token_hash, status, manifest_hash;
    std::int64_t revision = 0;
    Time expires_at{};
  };
  const std::map<std::string, Pull>& pulls() const { return pulls_; }
  std::optional<Workspace> WorkspaceRecord(const std::string& id) const;
  std::size_t workspace_count() const { return workspaces_.size(); }
  const std::vector<std::string>& calls() const { return calls_; }

  // Grants the workspace's edit lease (a new id and the next epoch) and answers its condition. The
  // lease status of the artifact names it "held" to its own workspace, "held_elsewhere" to any
  // other, with the expiry its grant or last heartbeat set.
  apiclient::LeaseCondition GrantLease(const std::string& workspace_id);
  // Whether the workspace's lease is held, and how many releases gave a held lease back.
  bool LeaseHeld(const std::string& workspace_id) const { return leases_.contains(workspace_id); }
  std::optional<apiclient::LeaseCondition> LeaseOf(const std::string& workspace_id) const;
  int release_count() const { return release_count_; }
  std::int64_t revision_count(const std::string& slug) const {
    return static_cast<std::int64_t>(artifacts_.at(slug).revisions.size());
  }

  // The whole state as a file, for a child process and its parent.
  void Save(const std::string& path) const;
  void Load(const std::string& path);

  base::Result<PullTransaction> BeginPull(const base::Context& ctx, std::string_view slug,
                                          std::string_view workspace_id, std::string_view idempotency_key,
                                          std::string_view token_hash) override;
  base::Result<PullTransaction> BeginTargetPull(const base::Context& ctx, const BeginInput& input) override;
  base::Status CancelPull(const base::Context& ctx, std::string_view slug, std::string_view pull_id,
                          std::string_view raw_token) override;
  base::Result<PullTransaction> CompletePull(const base::Context& ctx, std::string_view slug,
                                             std::string_view pull_id, std::string_view raw_token) override;
  base::Status DownloadPullBlob(const base::Context& ctx, std::string_view slug, std::string_view pull_id,
                                std::string_view sha256, std::string_view raw_token, std::int64_t size,
                                platform::File& destination) override;
  base::Result<ArtifactSummary> GetArtifact(const base::Context& ctx, std::string_view slug) override;
  base::Result<LeaseStatus> GetLeaseStatus(const base::Context& ctx, std::string_view slug,
                                           std::string_view workspace_id) override;
  base::Result<RevisionManifest> GetManifest(const base::Context& ctx, std::string_view slug,
                                             std::int64_t revision) override;
  base::Result<PullManifest> GetPullManifest(const base::Context& ctx, std::string_view slug,
                                             std::string_view pull_id, std::string_view raw_token) override;
  base::Result<Workspace> GetWorkspace(const base::Context& ctx, std::string_view slug,
                                       std::string_view workspace_id) override;
  base::Result<Workspace> RegisterWorkspaceDurable(const base::Context& ctx, std::string_view slug,
                                                   std::string_view device_name, std::string_view idempotency_key,
                                                   std::string_view mode) override;
  base::Result<apiclient::Lease> HeartbeatLease(const base::Context& ctx, std::string_view slug,
                                                const apiclient::LeaseCondition& condition) override;
  base::Status ReleaseLease(const base::Context& ctx, std::string_view slug,
                            const apiclient::LeaseCondition& condition) override;
  base::Result<apiclient::RestoreResult> RestoreRevision(const base::Context& ctx,
                                                         const apiclient::RestoreInput& input) override;

 private:
  struct Artifact {
    Permission permission = Permission::kOwner;
    std::vector<std::map<std::string, std::string>> revisions;  // revision n at n - 1
  };
  struct WorkspaceRow {
    std::string slug;
    std::optional<std::int64_t> last_synced_revision;
  };
  struct LeaseRow {
    std::string id;
    std::int64_t epoch = 0;
    Time expires_at{};
  };
  // A restore by its idempotency key: what was asked and the revision it made.
  struct RestoreRow {
    std::string slug, workspace_id, lease_id;
    std::int64_t source = 0, base = 0, epoch = 0, revision = 0;
  };
  struct Fault {
    base::Error error;
    bool after_effect;
  };

  base::Result<content::Manifest> ReadManifest(const std::string& slug, std::int64_t revision) const;
  // The injected fault of this call, if any, taken off the queue.
  std::optional<Fault> TakeFault(const std::string& operation);
  base::Result<Pull*> PullFor(std::string_view slug, std::string_view pull_id, std::string_view raw_token);
  Time Now() const;

  const base::Clock* clock_;
  std::map<std::string, Artifact> artifacts_;
  std::map<std::string, WorkspaceRow> workspaces_;
  std::map<std::string, std::string> registrations_;  // idempotency key to workspace id
  std::map<std::string, Pull> pulls_;                 // by pull id
  std::map<std::string, std::deque<Fault>> faults_;
  std::vector<std::string> calls_;
  std::map<std::string, LeaseRow> leases_;  // by workspace id
  std::map<std::string, std::int64_t> lease_epochs_;
  std::map<std::string, RestoreRow> restores_;
  std::map<std::string, std::string> labels_;  // extension to the type the service gives
  int release_count_ = 0;
  bool corrupt_next_blob_ = false;
  int next_id_ = 1;
  // A pull downloads several blobs at once; nothing else runs beside them.
  std::mutex download_mu_;
};

}  // namespace localsync::testing
