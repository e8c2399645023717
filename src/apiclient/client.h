// The service API client: the program's only road to the service's HTTP API. One Client holds a
// base URL, a transport with its time-out and, when authenticated, the installation credential;
// it never changes after construction, so any number of threads may share one. Every operation
// is exactly one HTTP exchange: no retries, no redirects followed, nothing cached.
//
// Every operation checks its input first (failing with its own "invalid ... input" text and
// sending nothing), accepts exactly the success status its endpoint names (any other status,
// every 3xx included, is an APIError), and checks the answer field by field (failing with its
// own "invalid ... response" text); a partial record is never returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/auth_records.h"
#include "apiclient/artifact_records.h"
#include "apiclient/bundle_records.h"
#include "apiclient/lease_records.h"
#include "apiclient/pull_records.h"
#include "apiclient/daemon_records.h"
#include "apiclient/errors.h"
#include "apiclient/transport.h"
#include "base/context.h"
#include "base/result.h"
#include "content/content.h"
#include "task/task.h"

namespace jsonio {
class Value;
}

namespace apiclient {

// The HTTP side of a client: the transport (the platform's when null) and how long an exchange
// may take, further bounded by the context. An ordinary exchange has a total time-out; a large
// transfer (a blob of up to 20 MiB up or down, a bundle file) has none, since its length depends
// on the link, and fails only when it stalls below the transfer speed limit.
struct HTTPClient {
  std::shared_ptr<const Transport> transport;
  std::chrono::milliseconds timeout{30'000};
  LowSpeedLimit transfer_low_speed{1024, std::chrono::seconds(30)};
  // The largest blob sent or fetched and the largest bundle file fetched. The program keeps the
  // service's limits; tests set smaller ones to reach the same checks without moving 20 MiB.
  std::int64_t max_blob_bytes = content::kMaxBlobBytes;
  std::int64_t max_bundle_file_bytes = task::kMaxBundleFileBytes;
};

// The answer of the unauthenticated health check; no field is checked.
struct HealthResponse {
  std::string status;            // "status"
  std::string service;           // "service"
  std::string version;           // "version"
  std::string contract_version;  // "contract_version"
};

class Client {
 public:
  // An unauthenticated client. The base URL goes through serverurl::Parse, whose error is
  // returned unchanged.
  static base::Result<Client> New(std::string_view base_url, HTTPClient http = {});
  // An authenticated client. The credential must be "ic_" and 43 base64url characters, else
  // "invalid installation credential" (tested before the base URL).
  static base::Result<Client> NewAuthenticated(std::string_view base_url, HTTPClient http, std::string_view credential);

  const std::string& base_url() const { return base_url_; }
  bool authenticated() const { return !bearer_.empty(); }

  // GET /healthz without credentials. An answer with another status than 200 fails with an
  // APIError detail (its code kUnknownErrorCode), so callers tell it from no answer at all.
  base::Result<HealthResponse> Health(const base::Context& ctx) const;

  // Device login (sign-in family; may be called unauthenticated).
  base::Result<DeviceAuthorization> BeginDeviceAuthorization(const base::Context& ctx, const BeginDeviceInput& input) const;
  // kAuthorizationPending while the person has not decided.
  base::Result<Installation> PollDeviceAuthorization(const base::Context& ctx, std::string_view public_id,
                                                     std::string_view device_secret) const;
  base::Status CancelDeviceAuthorization(const base::Context& ctx, std::string_view public_id,
                                         std::string_view device_secret) const;

  // Workspace authorization.
  base::Result<bool> WorkspaceAuthorized(const base::Context& ctx, std::string_view workspace_fingerprint) const;
  base::Result<WorkspaceAuthorization> BeginWorkspaceAuthorization(const base::Context& ctx,
                                                                   const BeginWorkspaceAuthorizationInput& input) const;
  // Success once authorized; kAuthorizationPending while the person has not decided.
  base::Status PollWorkspaceAuthorization(const base::Context& ctx, std::string_view public_id,
                                          std::string_view workspace_secret) const;
  base::Status CancelWorkspaceAuthorization(const base::Context& ctx, std::string_view public_id,
                                            std::string_view workspace_secret) const;

  // Daemon registration (authenticated).
  base::Result<DaemonRegistration> RegisterDaemon(const base::Context& ctx, const uuid::UUID& boot_id, int port) const;
  base::Status HeartbeatDaemon(const base::Context& ctx, const uuid::UUID& boot_id, int port) const;
  base::Status UnregisterDaemon(const base::Context& ctx, const uuid::UUID& boot_id) const;

  // Notification delivery (authenticated).
  base::Result<NotificationDeliveryPage> ListNotificationDelivery(const base::Context& ctx, std::int64_t after_seq,
                                                                  int limit) const;
  base::Status AckNotificationDelivery(const base::Context& ctx, std::int64_t delivered_up_to_seq) const;

  // Artifacts, workspaces, blobs, manifests, history matching and change sets (authenticated;
  // artifact.cc).
  base::Result<ArtifactSummary> CreateArtifact(const base::Context& ctx, std::string_view title) const;
  base::Result<ArtifactSummary> CreateArtifactForTask(const base::Context& ctx,
                                                      const TaskScopedArtifactCreateInput& input) const;
  base::Result<ArtifactSummary> GetArtifact(const base::Context& ctx, std::string_view slug) const;
  base::Result<Workspace> RegisterWorkspaceDurable(const base::Context& ctx, std::string_view slug,
                                                   std::string_view device_name, std::string_view idempotency_key,
                                                   WorkspaceRegistrationMode mode) const;
  base::Result<Workspace> GetWorkspace(const base::Context& ctx, std::string_view slug,
                                       const uuid::UUID& workspace_id) const;
  // The digests of `hashes` the service lacks, in its order; each must be one of `hashes`.
  base::Result<std::vector<std::string>> NegotiateBlobs(const base::Context& ctx, std::string_view slug,
                                                        const uuid::UUID& workspace_id,
                                                        const std::vector<std::string>& hashes) const;
  base::Status UploadBlob(const base::Context& ctx, std::string_view slug, const uuid::UUID& workspace_id,
                          const BlobUpload& blob) const;
  base::Result<RevisionManifest> GetManifest(const base::Context& ctx, std::string_view slug,
                                             std::int64_t revision) const;
  // `files` must be present (it may be empty); it is sent as its canonical manifest.
  base::Result<HistoryMatchResult> HistoryMatch(const base::Context& ctx, std::string_view slug,
                                                const uuid::UUID& workspace_id,
                                                const std::optional<std::vector<content::File>>& files) const;
  base::Result<CommitResult> CommitChangeSet(const base::Context& ctx, const CommitInput& input) const;
  // <base URL>/artifacts/<slug>; sends nothing.
  base::Result<std::string> RoomURL(std::string_view slug) const;

  // Edit leases (authenticated; lease.cc).
  base::Result<LeaseStatus> GetLeaseStatus(const base::Context& ctx, std::string_view slug,
                                           const uuid::UUID& workspace_id) const;
  base::Result<Lease> AcquireLease(const base::Context& ctx, std::string_view slug, const uuid::UUID& workspace_id) const;
  base::Result<Lease> HeartbeatLease(const base::Context& ctx, std::string_view slug,
                                     const LeaseCondition& condition) const;
  base::Status ReleaseLease(const base::Context& ctx, std::string_view slug, const LeaseCondition& condition) const;
  // `action` is "acquire" or "heartbeat"; `body` the request record.
  base::Result<Lease> LeaseOperation(const base::Context& ctx, std::string_view slug, std::string_view action,
                                     const jsonio::Value& body) const;
  base::Result<LeaseRequest> CreateLeaseRequest(const base::Context& ctx, std::string_view slug,
                                                std::string_view idempotency_key) const;
  base::Result<LeaseRequestView> GetLeaseRequest(const base::Context& ctx, std::string_view slug,
                                                 std::string_view request_id) const;
  base::Result<LeaseRequest> CancelLeaseRequest(const base::Context& ctx, std::string_view slug,
                                                std::string_view request_id) const;

  // Pulls and restores (authenticated; pull.cc, pull_download.cc). `token` is the raw pull token
  // (43 base64url characters); the begin sends only its hash.
  base::Result<PullTransaction> BeginPull(const base::Context& ctx, std::string_view slug, const uuid::UUID& workspace_id,
                                          std::string_view idempotency_key, std::string_view token_hash) const;
  // A pull bound to the revision a restore made: needs a target revision and restore key.
  base::Result<PullTransaction> BeginTargetPull(const base::Context& ctx, const PullBeginInput& input) const;
  base::Result<PullManifest> GetPullManifest(const base::Context& ctx, std::string_view slug, std::string_view pull_id,
                                             std::string_view token) const;
  // Streams exactly `expected_size` verified bytes of the blob `sha256` into `destination`; on a
  // failure after writing began, the destination is discarded.
  base::Status DownloadPullBlob(const base::Context& ctx, std::string_view slug, std::string_view pull_id,
                                std::string_view sha256, std::string_view token, std::int64_t expected_size,
                                BlobDestination& destination) const;
  base::Result<PullTransaction> CompletePull(const base::Context& ctx, std::string_view slug, std::string_view pull_id,
                                             std::string_view token) const;
  base::Status CancelPull(const base::Context& ctx, std::string_view slug, std::string_view pull_id,
                          std::string_view token) const;
  base::Result<RestoreResult> RestoreRevision(const base::Context& ctx, const RestoreInput& input) const;

  // App bundles (authenticated; bundle.cc). The preparation goes through the Task API exchange.
  base::Result<AppBundlePrepareResult> PrepareAppBundle(const base::Context& ctx, const AppBundlePrepareInput& input) const;
  // Streams one file of a prepared bundle into `sink`, which must read at most the manifest's size
  // plus one byte and verify size and digest itself; a declared length over 20 MiB is refused
  // before anything reaches the sink, and an error of the sink is returned as it is.
  base::Status DownloadAppBundleBlob(const base::Context& ctx, const uuid::UUID& app_id, const uuid::UUID& version_id,
                                     std::string_view sha256, std::string_view token, BodySink& sink) const;

  // Task API (authenticated; task_api.cc). Inputs are checked and answers decoded by the task
  // component's request builders and answer decoders.
  base::Result<task::TaskInboxListPage> ListTaskInbox(const base::Context& ctx, const task::TaskInboxListQuery& query) const;
  base::Result<task::TaskResource> CreateTask(const base::Context& ctx, const task::TaskCreateInput& input) const;
  base::Result<task::TaskResource> ChangeTaskStatus(const base::Context& ctx, const task::TaskStatusChangeInput& input) const;
  base::Result<task::CommentResource> CreateTaskComment(const base::Context& ctx, const task::TaskCommentInput& input) const;
  base::Result<task::TaskOutputAttachResult> AttachTaskOutput(const base::Context& ctx,
                                                              const task::TaskOutputAttachInput& input) const;
  base::Result<task::TaskOutputMutationResult> SubmitTaskOutput(const base::Context& ctx,
                                                                const task::TaskOutputSubmitInput& input) const;
  base::Result<task::TaskOutputMutationResult> DecideTaskOutput(const base::Context& ctx,
                                                                const task::TaskOutputDecisionInput& input) const;
  base::Result<task::TaskContextPage> GetTaskContext(const base::Context& ctx, const task::TaskContextQuery& query) const;
  base::Result<task::TaskContextConsumerResource> AckTaskContext(const base::Context& ctx,
                                                                 const task::TaskContextAckInput& input) const;
  // Task resolution, task updates and update bundles (authenticated; task_updates.cc).
  base::Result<task::TaskResolveResult> ResolveTask(const base::Context& ctx, std::string_view task_public_id) const;
  base::Result<task::TaskUpdatePublishResult> PublishTaskUpdate(const base::Context& ctx,
                                                                const task::TaskUpdatePublishInput& input) const;
  base::Result<task::TaskUpdateBundlePrepareResult> PrepareTaskUpdateBundle(
      const base::Context& ctx, const task::TaskUpdateBundlePrepareInput& input) const;
  // Streams one file of a prepared bundle into `sink`: at most kMaxBundleFileBytes + 1 bytes, not
  // verified here (the caller checks the size and digest the manifest names). An answer declaring
  // more than kMaxBundleFileBytes is refused before anything reaches the sink; an error of the
  // sink's own is returned unchanged.
  base::Status DownloadTaskUpdateBundleBlob(const base::Context& ctx, const task::TaskUpdateBundlePrepareInput& input,
                                            std::string_view sha256, std::string_view token, BodySink& sink) const;

 private:
  // Lets the component's tests drive the request families directly.
  friend struct ClientTestAccess;

  Client(std::string base_url, HTTPClient http, std::string bearer)
      : base_url_(std::move(base_url)), http_(std::move(http)), bearer_(std::move(bearer)) {}

  // How much of an answer an exchange reads, and whether it is a large transfer. Converts from
  // the body cap alone: an ordinary exchange that reads at most 1,024 bytes after a 204.
  static constexpr std::size_t kNoContentReadLimit = 1'024;
  struct ExchangeLimits {
    ExchangeLimits(std::size_t max_bytes) : max_response_bytes(max_bytes) {}  // NOLINT: converts by design
    std::size_t max_response_bytes;
    std::size_t no_content_read_limit = kNoContentReadLimit;
    bool transfer = false;
  };

  // The daemon family's: a 204's body is refused from its first byte, so only one is read.
  static ExchangeLimits DaemonLimits();

  // A request to base URL + path with those limits: the client's total time-out, or for a
  // transfer its low-speed limit.
  TransportRequest NewRequest(std::string method, std::string_view path, const ExchangeLimits& limits) const;
  // Adds "Authorization: Bearer ..." when the client has a credential.
  void Authorize(TransportRequest& request) const;
  base::Result<TransportResponse> Send(const base::Context& ctx, const TransportRequest& request) const;
  // Sends a request of the sign-in family: a failed exchange is the context's error when the
  // context is done, else kRequestFailed.
  base::Result<TransportResponse> SendSignIn(const base::Context& ctx, const TransportRequest& request) const;

  // Sign-in family: POST with a JSON body, Accept and Content-Type "application/json", the
  // bearer when there is one; up to 64 KiB of a 204's body are drained. A failed exchange is the
  // context's error when it is done, else kRequestFailed.
  base::Result<TransportResponse> PostJSON(const base::Context& ctx, std::string_view path, const jsonio::Value& record,
                                           const ExchangeLimits& limits) const;
  // Publish family: needs the bearer and a path under "/api/" ("authenticated Voraveva API client
  // is required"); a failed exchange is always kRequestFailed.
  base::Result<TransportResponse> PublishRequest(const base::Context& ctx, std::string method, std::string_view path,
                                                 std::optional<std::string_view> body, std::string_view content_type,
                                                 const ExchangeLimits& limits) const;
  // `source`, when given, sends the body piece by piece instead of `body` (which is then absent).
  base::Result<TransportResponse> PublishExchange(const base::Context& ctx, std::string method, std::string_view path,
                                                  std::optional<std::string_view> body, std::vector<HeaderField> headers,
                                                  const ExchangeLimits& limits, BodySource* source = nullptr) const;
  base::Result<TransportResponse> PublishJSON(const base::Context& ctx, std::string method, std::string_view path,
                                              const jsonio::Value& record, const ExchangeLimits& limits) const;
  // With the Idempotency-Key header; the key (1 to 128 bytes of 0x01-0x7F) is checked first.
  base::Result<TransportResponse> PublishJSONIdempotent(const base::Context& ctx, std::string method,
                                                        std::string_view path, const jsonio::Value& record,
                                                        std::string_view idempotency_key,
                                                        const ExchangeLimits& limits) const;

  // Task API family: needs the bearer and a path under "/api/" ("authenticated Task API client is
  // required"); a failed exchange is always kRequestFailed. Answers a success status the request
  // accepts, else the APIError of the Task API's error body.
  base::Result<TransportResponse> TaskAPIExchange(const base::Context& ctx,
                                                  base::Result<task::TaskAPIRequest> request) const;

  // Streams one file of a prepared bundle at `path` into `sink` with the bundle token, as
  // DownloadAppBundleBlob and DownloadTaskUpdateBundleBlob describe; `what` names the download in
  // the texts "create <what> request" and "invalid <what> response".
  base::Status DownloadBundleBlob(const base::Context& ctx, std::string path, std::string_view token, BodySink& sink,
                                  std::string_view what) const;

  // The begin of either pull kind.
  base::Result<PullTransaction> StartPull(const base::Context& ctx, const PullBeginInput& input) const;
  // A request of a pull transaction, with the raw token in Voraveva-Pull-Token.
  base::Result<TransportResponse> PullExchange(const base::Context& ctx, std::string method, std::string path,
                                               std::optional<std::string> body, std::string_view token) const;
  // POST .../lease/requests/<id>/<action>; `action` must be "cancel".
  base::Result<LeaseRequest> ResolveLeaseRequest(const base::Context& ctx, std::string_view slug,
                                                 std::string_view request_id, std::string_view action) const;

  std::string base_url_;
  HTTPClient http_;
  std::string bearer_;
};

}  // namespace apiclient
