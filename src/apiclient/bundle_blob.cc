// The download of one file of a prepared bundle, an app version's or a task update's: the answer
// is passed to the caller's sink once its declared length is acceptable, and verified there, not
// here; any other answer's body is kept for the Task API error code it carries.
#include <algorithm>

#include "apiclient/client.h"
#include "apiclient/errors.h"
#include "apiclient/readers.h"

namespace apiclient {
namespace {

// The error answer of a blob download is read as a Task API error body, so no more than that.
constexpr std::size_t kMaxBlobErrorBytes = task::kMaxTaskAPIResponseBytes + 1;

class BundleBlobGate final : public BodySink {
 public:
  BundleBlobGate(BodySink& out, std::uint64_t max_bytes) : out_(out), max_bytes_(max_bytes) {}

  base::Status Start(int status, const std::vector<HeaderField>& headers) override {
    status_ = status;
    if (status != 200) return base::Ok();
    auto length = internal::DeclaredLength(headers);
    if (length && *length > max_bytes_) {
      too_long_ = true;
      return base::Error::New("declared length over the limit");
    }
    return Forward(out_.Start(status, headers));
  }

  base::Status Write(std::string_view bytes) override {
    if (status_ == 200) return Forward(out_.Write(bytes));
    error_body_.append(bytes.substr(0, kMaxBlobErrorBytes - std::min(kMaxBlobErrorBytes, error_body_.size())));
    return base::Ok();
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
  std::uint64_t max_bytes_;
  int status_ = 0;
  bool too_long_ = false;
  std::optional<base::Error> sink_error_;
  std::string error_body_;
};

}  // namespace

base::Status Client::DownloadBundleBlob(const base::Context& ctx, std::string path, std::string_view token,
                                        BodySink& sink, std::string_view what) const {
  ExchangeLimits limits(static_cast<std::size_t>(http_.max_bundle_file_bytes));
  limits.transfer = true;
  TransportRequest request = NewRequest("GET", path, limits);
  request.headers = {{"Accept", "application/octet-stream"}, {"X-Voraveva-Bundle-Token", std::string(token)}};
  Authorize(request);
  if (!ValidateHeaders(request.headers).ok()) return base::Error::New("create " + std::string(what) + " request");
  BundleBlobGate gate(sink, static_cast<std::uint64_t>(http_.max_bundle_file_bytes));
  auto response = http_.transport->Stream(ctx, request, gate);
  if (gate.too_long()) return base::Error::New("invalid " + std::string(what) + " response");
  if (gate.sink_error()) return *gate.sink_error();
  if (!response.ok()) return RequestFailed(response.error());
  if (gate.status() != 200) return MakeAPIError(gate.status(), task::DecodeTaskAPIErrorCode(gate.error_body()));
  return base::Ok();
}

}  // namespace apiclient
