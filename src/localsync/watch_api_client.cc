/*
 * Connects the watch engine's abstract service to the real API client. The factory at the end
 * moves a client into an adapter and returns it as the interface, so callers depend on WatchAPI
 * alone. Every call then goes straight to the client operation of the same name. The adapter holds
 * no lease, revision or other state between calls, so their order is up to the caller.
 */
#include "localsync/watch_api.h"

namespace localsync {
namespace {

class ClientWatchAPI final : public WatchAPI {
 public:
  explicit ClientWatchAPI(apiclient::Client client) : client_(std::move(client)) {}

  base::Result<apiclient::Lease> AcquireLease(const base::Context& ctx, std::string_view slug,
                                              const uuid::UUID& workspace_id) override {
    // The lease is returned and not remembered here, so the caller must keep what later heartbeats
    // and the release need.
    return client_.AcquireLease(ctx, slug, workspace_id);
  }
  base::Result<apiclient::CommitResult> CommitChangeSet(const base::Context& ctx,
                                                        const apiclient::CommitInput& input) override {
    // Nothing is retried at this level; a commit whose outcome is unknown reaches the engine as
    // that error.
    return client_.CommitChangeSet(ctx, input);
  }
  base::Result<apiclient::ArtifactSummary> GetArtifact(const base::Context& ctx, std::string_view slug) override {
    return client_.GetArtifact(ctx, slug);
  }
  base::Result<apiclient::RevisionManifest> GetManifest(const base::Context& ctx, std::string_view slug,
                                                        std::int64_t revision) override {
    // The revision is not range-checked here.
    return client_.GetManifest(ctx, slug, revision);
  }
  base::Result<apiclient::Workspace> GetWorkspace(const base::Context& ctx, std::string_view slug,
                                                  const uuid::UUID& workspace_id) override {
    return client_.GetWorkspace(ctx, slug, workspace_id);
  }
  base::Result<apiclient::Lease> HeartbeatLease(const base::Context& ctx, std::string_view slug,
                                                const apiclient::LeaseCondition& condition) override {
    // One call sends one heartbeat. No timer runs here, so keeping a lease alive is the caller's
    // work.
    return client_.HeartbeatLease(ctx, slug, condition);
  }
  base::Result<apiclient::HistoryMatchResult> HistoryMatch(const base::Context& ctx, std::string_view slug,
                                                           const uuid::UUID& workspace_id,
                                                           const std::vector<content::File>& files) override {
    return client_.HistoryMatch(ctx, slug, workspace_id, files);
  }
  base::Result<std::vector<std::string>> NegotiateBlobs(const base::Context& ctx, std::string_view slug,
                                                        const uuid::UUID& workspace_id,
                                                        const std::vector<std::string>& hashes) override {
    return client_.NegotiateBlobs(ctx, slug, workspace_id, hashes);
  }
  base::Status ReleaseLease(const base::Context& ctx, std::string_view slug,
                            const apiclient::LeaseCondition& condition) override {
    return client_.ReleaseLease(ctx, slug, condition);
  }
  base::Status UploadBlob(const base::Context& ctx, std::string_view slug, const uuid::UUID& workspace_id,
                          const apiclient::BlobUpload& blob) override {
    return client_.UploadBlob(ctx, slug, workspace_id, blob);
  }

 private:
  // Being const, the client can serve only through its const operations, so a method added to the
  // adapter must forward to one of those.
  const apiclient::Client client_;
};

}  // namespace

// The adapter class is local to this source, which makes this the way to obtain one. The client is
// taken by value and moved in, so the adapter owns it for as long as a shared pointer remains.
std::shared_ptr<WatchAPI> NewClientWatchAPI(apiclient::Client client) {
  return std::make_shared<ClientWatchAPI>(std::move(client));
}

}  // namespace localsync
