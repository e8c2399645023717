#include "localsync/pull_api_client.h"

#include <chrono>
#include <utility>

#include "localsync/restore_api.h"
#include "uuid/uuid.h"

namespace localsync {
namespace {

struct PermissionRow {
  std::string_view text;
  Permission permission;
};
constexpr PermissionRow kPermissions[] = {{"owner", Permission::kOwner},
                                          {"editor", Permission::kEditor},
                                          {"commenter", Permission::kCommenter},
                                          {"viewer", Permission::kViewer}};

struct ModeRow {
  std::string_view text;
  apiclient::WorkspaceRegistrationMode mode;
};
constexpr ModeRow kModes[] = {{kRegisterCreateOrReplay, apiclient::WorkspaceRegistrationMode::kCreateOrReplay},
                              {kRegisterReplayOnly, apiclient::WorkspaceRegistrationMode::kReplayOnly}};

base::Result<Permission> PermissionOf(apiclient::Permission permission) {
  for (const PermissionRow& row : kPermissions) {
    if (row.text == apiclient::WireText(permission)) return row.permission;
  }
  return base::Error::New("unknown artifact permission");
}

// The zero time of a completion answer lies outside the engine's clock; it maps to Time{}.
base::Result<Time> TimeOf(const timestamp::Timestamp& t) {
  if (t.IsZero()) return Time{};
  ASSIGN_OR_RETURN(auto system, t.ToSystem());
  return std::chrono::time_point_cast<Time::duration>(system);
}

base::Result<PullTransaction> TransactionOf(const apiclient::PullTransaction& t) {
  ASSIGN_OR_RETURN(Time expires_at, TimeOf(t.expires_at));
  return PullTransaction{t.public_id, std::string(apiclient::WireText(t.status)), t.revision, t.manifest_hash,
                         expires_at};
}

Workspace WorkspaceOf(const apiclient::Workspace& w) { return {w.id.String(), w.last_synced_revision}; }

class ClientPullAPI final : public PullAPI, public RestoreAPI {
 public:
  ClientPullAPI(apiclient::Client client, std::shared_ptr<PullProgress> progress)
      : client_(std::move(client)), progress_(std::move(progress)) {}

  base::Result<ArtifactSummary> GetArtifact(const base::Context& ctx, std::string_view slug) override {
    ASSIGN_OR_RETURN(apiclient::ArtifactSummary artifact, client_.GetArtifact(ctx, slug));
    ASSIGN_OR_RETURN(Permission permission, PermissionOf(artifact.permission));
    return ArtifactSummary{artifact.public_slug, permission, artifact.current_revision};
  }

  base::Result<RevisionManifest> GetManifest(const base::Context& ctx, std::string_view slug,
                                             std::int64_t revision) override {
    ASSIGN_OR_RETURN(apiclient::RevisionManifest manifest, client_.GetManifest(ctx, slug, revision));
    return RevisionManifest{manifest.revision, std::move(manifest.manifest)};
  }

  base::Result<Workspace> GetWorkspace(const base::Context& ctx, std::string_view slug,
                                       std::string_view workspace_id) override {
    ASSIGN_OR_RETURN(uuid::UUID id, uuid::ParseCanonical(workspace_id));
    ASSIGN_OR_RETURN(apiclient::Workspace workspace, client_.GetWorkspace(ctx, slug, id));
    return WorkspaceOf(workspace);
  }

  base::Result<PullTransaction> BeginPull(const base::Context& ctx, std::string_view slug,
                                          std::string_view workspace_id, std::string_view idempotency_key,
                                          std::string_view token_hash) override {
    ASSIGN_OR_RETURN(uuid::UUID id, uuid::ParseCanonical(workspace_id));
    ASSIGN_OR_RETURN(apiclient::PullTransaction begun, client_.BeginPull(ctx, slug, id, idempotency_key, token_hash));
    return TransactionOf(begun);
  }

  base::Result<PullTransaction> BeginTargetPull(const base::Context& ctx, const BeginInput& input) override {
    ASSIGN_OR_RETURN(uuid::UUID id, uuid::ParseCanonical(input.workspace_id));
    apiclient::PullBeginInput begin{input.artifact_slug,   id, input.idempotency_key, input.token_hash,
                                    input.target_revision, input.restore_idempotency_key};
    ASSIGN_OR_RETURN(apiclient::PullTransaction begun, client_.BeginTargetPull(ctx, begin));
    return TransactionOf(begun);
  }

  base::Status CancelPull(const base::Context& ctx, std::string_view slug, std::string_view pull_id,
                          std::string_view raw_token) override {
    return client_.CancelPull(ctx, slug, pull_id, raw_token);
  }

  base::Result<PullTransaction> CompletePull(const base::Context& ctx, std::string_view slug,
                                             std::string_view pull_id, std::string_view raw_token) override {
    ASSIGN_OR_RETURN(apiclient::PullTransaction done, client_.CompletePull(ctx, slug, pull_id, raw_token));
    return TransactionOf(done);
  }

  base::Status DownloadPullBlob(const base::Context& ctx, std::string_view slug, std::string_view pull_id,
                                std::string_view sha256, std::string_view raw_token, std::int64_t size,
                                platform::File& destination) override {
    FileDestination into(destination, progress_.get());
    RETURN_IF_ERROR(client_.DownloadPullBlob(ctx, slug, pull_id, sha256, raw_token, size, into));
    if (progress_) progress_->FileDone();
    return base::Ok();
  }

  base::Result<LeaseStatus> GetLeaseStatus(const base::Context& ctx, std::string_view slug,
                                           std::string_view workspace_id) override {
    ASSIGN_OR_RETURN(uuid::UUID id, uuid::ParseCanonical(workspace_id));
    ASSIGN_OR_RETURN(apiclient::LeaseStatus lease, client_.GetLeaseStatus(ctx, slug, id));
    LeaseStatus status{std::string(apiclient::WireText(lease.state)), lease.lease_epoch, std::nullopt};
    if (lease.expires_at) {
      ASSIGN_OR_RETURN(status.expires_at, TimeOf(*lease.expires_at));
    }
    return status;
  }

  base::Result<PullManifest> GetPullManifest(const base::Context& ctx, std::string_view slug,
                                             std::string_view pull_id, std::string_view raw_token) override {
    ASSIGN_OR_RETURN(apiclient::PullManifest pulled, client_.GetPullManifest(ctx, slug, pull_id, raw_token));
    if (progress_) progress_->Started(pulled.manifest.file_count(), pulled.manifest.total_bytes());
    return PullManifest{pulled.pull_id, pulled.revision, std::move(pulled.manifest)};
  }

  base::Result<apiclient::Lease> HeartbeatLease(const base::Context& ctx, std::string_view slug,
                                                const apiclient::LeaseCondition& condition) override {
    return client_.HeartbeatLease(ctx, slug, condition);
  }

  base::Status ReleaseLease(const base::Context& ctx, std::string_view slug,
                            const apiclient::LeaseCondition& condition) override {
    return client_.ReleaseLease(ctx, slug, condition);
  }

  base::Result<apiclient::RestoreResult> RestoreRevision(const base::Context& ctx,
                                                         const apiclient::RestoreInput& input) override {
    return client_.RestoreRevision(ctx, input);
  }

  base::Result<Workspace> RegisterWorkspaceDurable(const base::Context& ctx, std::string_view slug,
                                                   std::string_view device_name, std::string_view idempotency_key,
                                                   std::string_view mode) override {
    for (const ModeRow& row : kModes) {
      if (row.text != mode) continue;
      ASSIGN_OR_RETURN(apiclient::Workspace workspace,
                       client_.RegisterWorkspaceDurable(ctx, slug, device_name, idempotency_key, row.mode));
      return WorkspaceOf(workspace);
    }
    return kErrRegistrationMode;
  }

 private:
  // A blob streamed into the staging file; a failed download leaves the file empty.
  class FileDestination final : public apiclient::BlobDestination {
   public:
    FileDestination(platform::File& file, PullProgress* progress) : file_(file), progress_(progress) {}
    base::Status Write(std::string_view bytes) override {
      RETURN_IF_ERROR(file_.WriteAll(bytes));
      if (progress_ != nullptr) progress_->Received(static_cast<std::int64_t>(bytes.size()));
      return base::Ok();
    }
    void Discard() override {
      // Nothing more can be reported from here; the download's own error is what is returned.
      if (file_.Truncate(0).ok()) base::ConsumeError(file_.Seek(0));
    }

   private:
    platform::File& file_;
    PullProgress* progress_;
  };

  apiclient::Client client_;
  std::shared_ptr<PullProgress> progress_;
};

}  // namespace

std::shared_ptr<PullAPI> NewClientPullAPI(apiclient::Client client, std::shared_ptr<PullProgress> progress) {
  return std::make_shared<ClientPullAPI>(std::move(client), std::move(progress));
}

}  // namespace localsync
