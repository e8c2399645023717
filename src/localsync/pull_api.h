// The service as the pull engine sees it: the records of pull transactions, workspaces, artifacts
// and revision manifests, and the one interface through which the engine reaches the service.
// The service API client serves it through a thin adapter; tests serve it from memory. Errors
// follow the client's model: apiclient::kRequestFailed for an exchange whose outcome is unknown,
// an error carrying apiclient::APIError for a refusal, anything else for a bad input or answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "content/content.h"
#include "credentialstore/time_text.h"
#include "platform/file.h"

namespace localsync {

using Time = credentialstore::Time;

// A pull transaction on the service. `status` is "pending", "expired", "cancelled" or
// "completed"; `expires_at` is the zero time in a completion answer.
struct PullTransaction {
  std::string public_id;  // "pl_" and 22 characters
  std::string status;
  std::int64_t revision = 0;
  std::string manifest_hash;
  Time expires_at{};
};

inline constexpr std::string_view kPullPending = "pending";

// What a pull transaction installs.
struct PullManifest {
  std::string pull_id;
  std::int64_t revision = 0;
  content::Manifest manifest;
};

// The request of a begin. A pull bound to a target revision (a restore's pull) sets the last two.
struct BeginInput {
  std::string artifact_slug;
  std::string workspace_id;
  std::string idempotency_key;
  std::string token_hash;
  std::int64_t target_revision = 0;
  std::string restore_idempotency_key;
};

// A workspace registered on the service.
struct Workspace {
  std::string workspace_id;  // UUID text; the nil UUID (or empty) means none
  std::optional<std::int64_t> last_synced_revision;

  bool operator==(const Workspace&) const = default;
};

// Whether a workspace id text names no workspace (empty, or the nil UUID).
inline bool NoWorkspaceID(std::string_view id) { return id.empty() || id == "00000000-0000-0000-0000-000000000000"; }

enum class Permission { kViewer, kCommenter, kEditor, kOwner };
// Whether `have` ranks at or above `need`.
bool AtLeast(Permission have, Permission need);

struct ArtifactSummary {
  std::string public_slug;
  Permission permission = Permission::kViewer;
  std::int64_t current_revision = 0;
};

// The edit-lease state the prepare step saw; compared field by field.
struct LeaseStatus {
  std::string state;
  std::int64_t epoch = 0;
  std::optional<Time> expires_at;

  bool operator==(const LeaseStatus&) const = default;
};

struct RevisionManifest {
  std::int64_t revision = 0;
  content::Manifest manifest;
};

// The registration modes: a new pull may create its workspace; recovery of a journal that may
// not create only replays.
inline constexpr std::string_view kRegisterCreateOrReplay = "create_or_replay";
inline constexpr std::string_view kRegisterReplayOnly = "replay_only";

// Service reads a legacy binding migration needs.
class BindingMigrationAPI {
 public:
  virtual ~BindingMigrationAPI() = default;
  virtual base::Result<ArtifactSummary> GetArtifact(const base::Context& ctx, std::string_view slug) = 0;
  virtual base::Result<RevisionManifest> GetManifest(const base::Context& ctx, std::string_view slug,
                                                     std::int64_t revision) = 0;
  virtual base::Result<Workspace> GetWorkspace(const base::Context& ctx, std::string_view slug,
                                               std::string_view workspace_id) = 0;
};

class PullAPI : public BindingMigrationAPI {
 public:
  virtual base::Result<PullTransaction> BeginPull(const base::Context& ctx, std::string_view slug,
                                                  std::string_view workspace_id, std::string_view idempotency_key,
                                                  std::string_view token_hash) = 0;
  virtual base::Result<PullTransaction> BeginTargetPull(const base::Context& ctx, const BeginInput& input) = 0;
  virtual base::Status CancelPull(const base::Context& ctx, std::string_view slug, std::string_view pull_id,
                                  std::string_view raw_token) = 0;
  virtual base::Result<PullTransaction> CompletePull(const base::Context& ctx, std::string_view slug,
                                                     std::string_view pull_id, std::string_view raw_token) = 0;
  // Writes exactly the blob's verified bytes into `destination`, or fails.
  virtual base::Status DownloadPullBlob(const base::Context& ctx, std::string_view slug, std::string_view pull_id,
                                        std::string_view sha256, std::string_view raw_token, std::int64_t size,
                                        platform::File& destination) = 0;
  virtual base::Result<LeaseStatus> GetLeaseStatus(const base::Context& ctx, std::string_view slug,
                                                   std::string_view workspace_id) = 0;
  virtual base::Result<PullManifest> GetPullManifest(const base::Context& ctx, std::string_view slug,
                                                     std::string_view pull_id, std::string_view raw_token) = 0;
  virtual base::Result<Workspace> RegisterWorkspaceDurable(const base::Context& ctx, std::string_view slug,
                                                           std::string_view device_name,
                                                           std::string_view idempotency_key,
                                                           std::string_view mode) = 0;
};

}  // namespace localsync
