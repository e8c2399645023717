// Task resolution, task updates and the files of an update's bundle. The first three go through
// the Task API exchange; a bundle file is streamed to the caller, who verifies it.
#include <charconv>

#include "apiclient/client.h"

namespace apiclient {
namespace {

// The error answer of a blob download is read as a Task API error body, so no more than that.
constexpr std::size_t kMaxBlobErrorBytes = task::kMaxTaskAPIResponseBytes + 1;

std::optional<std::uint64_t> DeclaredLength(const std::vector<HeaderField>& headers) {
  TransportResponse head;
  head.headers = headers;
  auto text = head.Header("Content-Length");
  if (!text) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), length);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return length;
}

// Lets a 200 answer through to the caller's sink once its declared length is acceptable, and
// keeps any other answer's body for its error code.
class BlobGate final : public BodySink {
 public:
  explicit BlobGate(BodySink& out) : out_(out) {}

  base::Status Start(int status, const std::vector<HeaderField>& headers) override {
    status_ = status;
    if (status != 200) return {};
    auto length = DeclaredLength(headers);
    if (length && *length > static_cast<std::uint64_t>(task::kMaxBundleFileBytes)) {
      too_long_ = true;
      return base::Error::New("declared length over the limit");
    }
    return Forward(out_.Start(status, headers));
  }

  base::Status Write(std::string_view bytes) override {
    if (status_ == 200) return Forward(out_.Write(bytes));
    error_body_.append(bytes.substr(0, kMaxBlobErrorBytes - std::min(kMaxBlobErrorBytes, error_body_.size())));
    return {};
  }

  int status() const { return status_; }
  bool too_long() const { return too_long_; }
  const std::optional<base::Error>& sink_error() const { return sink_error_; }
  const std::string& error_body() const { return error_body_; }

 private:
  base::Status Forward(base::Status s) {
    if (!s.ok()) sink_error_ = s.error();
    return s;
  }

  BodySink& out_;
  int status_ = 0;
  bool too_long_ = false;
  std::optional<base::Error> sink_error_;
  std::string error_body_;
};

}  // namespace

base::Result<task::TaskResolveResult> Client::ResolveTask(const base::Context& ctx, std::string_view task_public_id) const {
  ASSIGN_OR_RETURN(TransportResponse response, TaskAPIExchange(ctx, task::BuildResolveTaskRequest(task_public_id)));
  return task::DecodeResolveTaskResponse(task_public_id, response.body);
}

base::Result<task::TaskUpdatePublishResult> Client::PublishTaskUpdate(const base::Context& ctx,
                                                                      const task::TaskUpdatePublishInput& input) const {
  ASSIGN_OR_RETURN(TransportResponse response, TaskAPIExchange(ctx, task::BuildPublishTaskUpdateRequest(input)));
  return task::DecodePublishTaskUpdateResponse(input, response.body);
}

base::Result<task::TaskUpdateBundlePrepareResult> Client::PrepareTaskUpdateBundle(
    const base::Context& ctx, const task::TaskUpdateBundlePrepareInput& input) const {
  ASSIGN_OR_RETURN(TransportResponse response, TaskAPIExchange(ctx, task::BuildPrepareTaskUpdateBundleRequest(input)));
  return task::DecodePrepareTaskUpdateBundleResponse(response.body);
}

base::Status Client::DownloadTaskUpdateBundleBlob(const base::Context& ctx, const task::TaskUpdateBundlePrepareInput& input,
                                                  std::string_view sha256, std::string_view token, BodySink& sink) const {
  if (!task::ValidTaskUpdateBundleInput(input) || !task::ValidBundleDigest(sha256) || !task::ValidBundleToken(token) ||
      bearer_.empty()) {
    return base::Error::New("invalid Task update bundle blob input");
  }
  TransportRequest request = NewRequest("GET", task::TaskUpdateBundleBlobPath(input, sha256),
                                        static_cast<std::size_t>(task::kMaxBundleFileBytes));
  request.headers = {{"Accept", "application/octet-stream"}, {"X-Voraveva-Bundle-Token", std::string(token)}};
  Authorize(request);
  if (!ValidateHeaders(request.headers).ok()) return base::Error::New("create Task update bundle blob request");
  BlobGate gate(sink);
  auto response = http_.transport->Stream(ctx, request, gate);
  if (gate.too_long()) return base::Error::New("invalid Task update bundle blob response");
  if (gate.sink_error()) return *gate.sink_error();
  if (!response.ok()) return base::Error(kRequestFailed);
  if (gate.status() != 200) return MakeAPIError(gate.status(), task::DecodeTaskAPIErrorCode(gate.error_body()));
  return {};
}

}  // namespace apiclient
