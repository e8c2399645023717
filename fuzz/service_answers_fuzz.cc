// The service's answers to the API client, beyond the task routes (task_wire): device and
// workspace authorization, daemon registration and the notification feed, artifacts, workspaces,
// blobs, manifests, change sets, leases, pulls, restores and app bundles. A transport in memory
// answers every request with the input: first byte the status, second byte which call is made,
// the rest the body. Whatever the body, the call returns a record or an error with a text, and a
// call's check of its own input never depends on the answer.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/transport.h"
#include "fuzz_check.h"
#include "uuid/uuid.h"

namespace {

constexpr std::array<int, 18> kStatuses = {200, 201, 202, 204, 400, 401, 403, 404, 409,
                                           410, 412, 413, 422, 428, 429, 500, 503, 302};

constexpr std::string_view kSlug = "a_BBBBBBBBBBBBBBBB";
constexpr std::string_view kDigest = "4db7ef630005c462450ea587722b1a7cff53dfdcd35d7dd40bcf8e97e5000000";
constexpr std::string_view kPullID = "pl_AAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view kPullToken = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view kLeaseRequest = "lr_AAAAAAAAAAAAAAAAAAAAAA";

uuid::UUID Id(std::string_view text) { return uuid::Parse(text).value(); }

// Answers every exchange with the one response it holds.
class AnswerTransport final : public apiclient::Transport {
 public:
  explicit AnswerTransport(apiclient::TransportResponse answer) : answer_(std::move(answer)) {}
  base::Result<apiclient::TransportResponse> Do(const base::Context&, const apiclient::TransportRequest&) const override {
    return answer_;
  }
  base::Result<apiclient::TransportResponse> Stream(const base::Context&, const apiclient::TransportRequest&,
                                                    apiclient::BodySink& sink) const override {
    RETURN_IF_ERROR(sink.Start(answer_.status, answer_.headers));
    RETURN_IF_ERROR(sink.Write(answer_.body));
    apiclient::TransportResponse head = answer_;
    head.body.clear();
    return head;
  }

 private:
  apiclient::TransportResponse answer_;
};

template <class T>
void Answered(const base::Result<T>& result) {
  FUZZ_CHECK(result.ok() || !result.error().message().empty());
}

using Call = std::function<void(const apiclient::Client&, const base::Context&)>;

const std::vector<Call>& Calls() {
  static const std::vector<Call> calls = [] {
    const uuid::UUID workspace = Id("11111111-2222-4333-8444-555555555555");
    const uuid::UUID boot = Id("77777777-7777-4777-8777-777777777777");
    std::vector<Call> c;
    c.push_back([](const auto& client, const auto& ctx) {
      Answered(client.BeginDeviceAuthorization(ctx, {Id("66666666-6666-4666-8666-666666666666"), "laptop", "codex"}));
    });
    c.push_back([](const auto& client, const auto& ctx) {
      Answered(client.PollDeviceAuthorization(ctx, "da_AAAAAAAAAAAAAAAAAAAAAA", "ds_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
    });
    c.push_back([](const auto& client, const auto& ctx) {
      Answered(client.BeginWorkspaceAuthorization(ctx, {"project", std::string(64, 'a')}));
    });
    c.push_back([](const auto& client, const auto& ctx) {
      Answered(client.PollWorkspaceAuthorization(ctx, "wa_AAAAAAAAAAAAAAAAAAAAAA",
                                                 "ws_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
    });
    c.push_back([](const auto& client, const auto& ctx) { Answered(client.WorkspaceAuthorized(ctx, std::string(64, 'a'))); });
    c.push_back([boot](const auto& client, const auto& ctx) { Answered(client.RegisterDaemon(ctx, boot, 41234)); });
    c.push_back([boot](const auto& client, const auto& ctx) { Answered(client.HeartbeatDaemon(ctx, boot, 41234)); });
    c.push_back([](const auto& client, const auto& ctx) { Answered(client.ListNotificationDelivery(ctx, 5, 50)); });
    c.push_back([](const auto& client, const auto& ctx) { Answered(client.CreateArtifact(ctx, "Report")); });
    c.push_back([](const auto& client, const auto& ctx) { Answered(client.GetArtifact(ctx, kSlug)); });
    c.push_back([](const auto& client, const auto& ctx) {
      Answered(client.RegisterWorkspaceDurable(ctx, kSlug, "laptop", "ck_first",
                                               apiclient::WorkspaceRegistrationMode::kCreateOrReplay));
    });
    c.push_back([workspace](const auto& client, const auto& ctx) { Answered(client.GetWorkspace(ctx, kSlug, workspace)); });
    c.push_back([workspace](const auto& client, const auto& ctx) {
      Answered(client.NegotiateBlobs(ctx, kSlug, workspace, {std::string(kDigest)}));
    });
    c.push_back([](const auto& client, const auto& ctx) { Answered(client.GetManifest(ctx, kSlug, 1)); });
    c.push_back([workspace](const auto& client, const auto& ctx) {
      Answered(client.HistoryMatch(ctx, kSlug, workspace, std::vector<content::File>{}));
    });
    c.push_back([workspace](const auto& client, const auto& ctx) { Answered(client.GetLeaseStatus(ctx, kSlug, workspace)); });
    c.push_back([workspace](const auto& client, const auto& ctx) { Answered(client.AcquireLease(ctx, kSlug, workspace)); });
    c.push_back([](const auto& client, const auto& ctx) { Answered(client.CreateLeaseRequest(ctx, kSlug, "ck_request")); });
    c.push_back([](const auto& client, const auto& ctx) { Answered(client.GetLeaseRequest(ctx, kSlug, kLeaseRequest)); });
    c.push_back([workspace](const auto& client, const auto& ctx) {
      Answered(client.BeginPull(ctx, kSlug, workspace, "ck_pull", kDigest));
    });
    c.push_back([](const auto& client, const auto& ctx) { Answered(client.GetPullManifest(ctx, kSlug, kPullID, kPullToken)); });
    c.push_back([](const auto& client, const auto& ctx) { Answered(client.CompletePull(ctx, kSlug, kPullID, kPullToken)); });
    c.push_back([workspace](const auto& client, const auto& ctx) {
      apiclient::RestoreInput input;
      input.artifact_slug = std::string(kSlug);
      input.source_revision = 1;
      input.workspace_id = workspace;
      input.lease_id = Id("22222222-2222-4222-8222-222222222222");
      input.lease_epoch = 1;
      input.base_revision = 2;
      input.replay_not_after = timestamp::Timestamp::FromUnix(1'786'615'200, 0);
      input.idempotency_key = "ck_restore";
      Answered(client.RestoreRevision(ctx, input));
    });
    c.push_back([workspace](const auto& client, const auto& ctx) {
      Answered(client.PrepareAppBundle(ctx, {workspace, "t_AAAAAAAAAAAAAAAA", Id("33333333-3333-4333-8333-333333333333"),
                                             Id("44444444-4444-4444-8444-444444444444")}));
    });
    return c;
  }();
  return calls;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  apiclient::TransportResponse answer;
  answer.status = kStatuses[data[0] % kStatuses.size()];
  answer.headers = {{"Content-Type", "application/json"}};
  answer.body = std::string(FuzzText(data + 2, size - 2));
  apiclient::HTTPClient http;
  http.transport = std::make_shared<AnswerTransport>(answer);
  auto client = apiclient::Client::NewAuthenticated("https://api.morvane.test", http,
                                                    "ic_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  FUZZ_CHECK(client.ok());
  const auto& calls = Calls();
  calls[data[1] % calls.size()](*client, base::Context::Background());
  return 0;
}
