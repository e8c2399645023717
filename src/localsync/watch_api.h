// The service as the watch engine sees it: artifacts, workspaces, manifests, history matching,
// blobs, change sets and the edit lease, with the service API client's own records and errors
// (apiclient::kRequestFailed for an exchange whose outcome is unknown, an error carrying
// apiclient::APIError for a refusal, anything else for a bad input or answer). The client serves
// it through a thin adapter; tests may serve it from a fake of their own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/artifact_records.h"
#include "apiclient/client.h"
#include "apiclient/lease_records.h"
#include "base/context.h"
#include "base/result.h"

namespace localsync {

class WatchAPI {
 public:
  virtual ~WatchAPI() = default;
  virtual base::Result<apiclient::Lease> AcquireLease(const base::Context& ctx, std::string_view slug,
                                                      const uuid::UUID& workspace_id) = 0;
  virtual base::Result<apiclient::CommitResult> CommitChangeSet(const base::Context& ctx,
                                                                const apiclient::CommitInput& input) = 0;
  virtual base::Result<apiclient::ArtifactSummary> GetArtifact(const base::Context& ctx, std::string_view slug) = 0;
  virtual base::Result<apiclient::RevisionManifest> GetManifest(const base::Context& ctx, std::string_view slug,
                                                                std::int64_t revision) = 0;
  virtual base::Result<apiclient::Workspace> GetWorkspace(const base::Context& ctx, std::string_view slug,
                                                          const uuid::UUID& workspace_id) = 0;
  virtual base::Result<apiclient::Lease> HeartbeatLease(const base::Context& ctx, std::string_view slug,
                                                        const apiclient::LeaseCondition& condition) = 0;
  virtual base::Result<apiclient::HistoryMatchResult> HistoryMatch(const base::Context& ctx, std::string_view slug,
                                                                   const uuid::UUID& workspace_id,
                                                                   const std::vector<content::File>& files) = 0;
  virtual base::Result<std::vector<std::string>> NegotiateBlobs(const base::Context& ctx, std::string_view slug,
                                                                const uuid::UUID& workspace_id,
                                                                const std::vector<std::string>& hashes) = 0;
  virtual base::Status ReleaseLease(const base::Context& ctx, std::string_view slug,
                                    const apiclient::LeaseCondition& condition) = 0;
  virtual base::Status UploadBlob(const base::Context& ctx, std::string_view slug, const uuid::UUID& workspace_id,
                                  const apiclient::BlobUpload& blob) = 0;
};

// The watch engine's service served by an authenticated client: each call is one client
// operation, its answer and its error passed on unchanged.
std::shared_ptr<WatchAPI> NewClientWatchAPI(apiclient::Client client);

}  // namespace localsync
