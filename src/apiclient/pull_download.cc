// The download of one blob of a pull: the answer's headers are checked before any byte is kept,
// then exactly the expected bytes are streamed into the destination while they are hashed, and
// the digest is compared at the end. A download that fails after writing began discards what it
// wrote.
#include "apiclient/artifact_rules.h"
#include "apiclient/client.h"
#include "apiclient/errors.h"
#include "apiclient/identifiers.h"
#include "apiclient/readers.h"
#include "apiclient/text_rules.h"
#include "crypto/compare.h"
#include "crypto/hash.h"
#include "encoding/hex.h"
#include "unicode/unicode.h"

namespace apiclient {
namespace {

// Asks for one blob and lets a DownloadSink judge the answer while it streams. DownloadPullBlob
// checks its arguments, builds the request and passes the sink to the transport. Start picks a
// mode from the status and headers, and Write follows that mode for the bytes that come after it.
// Once the stream ends, the sink's mode, stop reason, byte count and hash decide between success
// and the kind of error. The destination is touched in verify mode only.
const char* kInvalidResponse = "invalid pull blob response";

// "application/octet-stream" in any letter case, with no parameter.
bool IsOctetStream(const std::optional<std::string>& content_type) {
  if (!content_type) return false;
  std::string_view text = *content_type;
  auto semicolon = text.find(';');
  // Only text after the semicolon counts as a parameter: "application/octet-stream; " passes,
  // "application/octet-stream; charset=utf-8" does not.
  if (semicolon != std::string_view::npos && !internal::TrimHeaderWhitespace(text.substr(semicolon + 1)).empty()) {
    return false;
  }
  return unicode::ToLowerASCII(internal::TrimHeaderWhitespace(text.substr(0, semicolon))) == "application/octet-stream";
}

// A missing Content-Length or ETag comes back as nullopt, which equals no value, so both headers
// are required. The cast is sound because DownloadPullBlob refuses a negative size first.
bool HeadersAcceptable(const std::vector<HeaderField>& headers, std::string_view digest, std::int64_t expected) {
  auto encoding = FindHeader(headers, "Content-Encoding");
  return IsOctetStream(FindHeader(headers, "Content-Type")) && (!encoding || encoding->empty()) &&
         internal::DeclaredLength(headers) == static_cast<std::uint64_t>(expected) &&
         FindHeader(headers, "ETag") == "\"" + std::string(digest) + "\"";
}

// Receives the answer: an error body is kept for its code, a refused answer is drained, and an
// accepted one is hashed into the destination.
class DownloadSink final : public BodySink {
 public:
  enum class Mode { kError, kDrain, kVerify };
  enum class Stop { kNone, kErrorBodyFull, kExtraByte, kDestination };

  DownloadSink(std::string_view digest, std::int64_t expected, BlobDestination& destination)
      : digest_(digest), expected_(expected), destination_(destination) {}

  base::Status Start(int status, const std::vector<HeaderField>& headers) override {
    status_ = status;
    headers_ = headers;
    if (status != 200) mode_ = Mode::kError;
    else mode_ = HeadersAcceptable(headers, digest_, expected_) ? Mode::kVerify : Mode::kDrain;
    return base::Ok();
  }

  base::Status Write(std::string_view bytes) override {
    if (mode_ == Mode::kDrain) return base::Ok();
    if (mode_ == Mode::kError) {
      error_body_.append(bytes);
      // The chunk is appended before the test, so the kept body can pass the limit by up to one
      // chunk. That does no harm, as DecodeAPIError reads only a bounded window of it.
      if (error_body_.size() <= internal::kMaxAuthResponseBytes) return base::Ok();
      return Halt(Stop::kErrorBodyFull);
    }
    // With 10 bytes expected and 8 received, room is 2: a chunk of 5 has 2 bytes written and
    // hashed, then stops the download as kExtraByte.
    auto room = static_cast<std::size_t>(expected_ - received_);
    std::string_view take = bytes.substr(0, room);
    if (!take.empty()) {
      // Set before the write, so that a destination that fails on its first chunk is still told to
      // discard.
      written_ = true;
      if (!destination_.Write(take).ok()) return Halt(Stop::kDestination);
      hasher_.Update(take);
      received_ += static_cast<std::int64_t>(take.size());
    }
    if (bytes.size() > room) return Halt(Stop::kExtraByte);
    return base::Ok();
  }

  int status() const { return status_; }
  Mode mode() const { return mode_; }
  Stop stop() const { return stop_; }
  bool written() const { return written_; }
  bool complete() const { return received_ == expected_; }
  // Finishes the running hash, so it is called once, after complete() has held.
  bool DigestMatches() {
    auto want = encoding::HexDecode(digest_);
    return want.ok() && crypto::ConstantTimeEqual(hasher_.Finish(), *want);
  }
  TransportResponse ErrorResponse() const { return {status_, headers_, error_body_, false}; }

 private:
  base::Status Halt(Stop why) {
    stop_ = why;
    return base::Error::New("download stopped");
  }

  std::string digest_;
  std::int64_t expected_;
  BlobDestination& destination_;
  int status_ = 0;
  std::vector<HeaderField> headers_;
  Mode mode_ = Mode::kError;
  Stop stop_ = Stop::kNone;
  std::string error_body_;
  crypto::Sha256Hasher hasher_;
  std::int64_t received_ = 0;
  bool written_ = false;
};

}  // namespace

base::Status Client::DownloadPullBlob(const base::Context& ctx, std::string_view slug, std::string_view pull_id,
                                      std::string_view sha256, std::string_view token, std::int64_t expected_size,
                                      BlobDestination& destination) const {
  // The size range checked here keeps the later casts to unsigned types from wrapping.
  if (!internal::ValidSlug(slug) || !internal::ValidPullID(pull_id) || !internal::ValidPullToken(token) ||
      !internal::ValidPullHash(sha256) || expected_size < 0 || expected_size > http_.max_blob_bytes) {
    return base::Error::New("invalid pull blob input");
  }
  if (bearer_.empty()) return base::Error::New("authenticated Voraveva API client is required");
  std::string path = internal::ArtifactPath(slug) + "/pulls/" + std::string(pull_id) + "/blobs/" + std::string(sha256);
  // The cap lets a refused answer be drained to one byte past the largest blob.
  ExchangeLimits limits(static_cast<std::size_t>(http_.max_blob_bytes));
  limits.transfer = true;
  TransportRequest request = NewRequest("GET", path, limits);
  request.headers = {{"Accept", "application/json"}, {"Voraveva-Pull-Token", std::string(token)}};
  Authorize(request);
  if (!ValidateHeaders(request.headers).ok()) return base::Error::New("create Voraveva API request");

  DownloadSink sink(sha256, expected_size, destination);
  auto response = http_.transport->Stream(ctx, request, sink);
  auto fail = [&](base::Error error) -> base::Status {
    // Discard is skipped when no byte was offered, as when an empty blob fails.
    if (sink.written()) destination.Discard();
    return error;
  };
  using Stop = DownloadSink::Stop;
  // Tested first because the sink's own halt also surfaces as a failed stream; a byte too many is
  // a bad answer, not a broken exchange.
  if (!response.ok() && sink.stop() == Stop::kExtraByte) return fail(base::Error::New(kInvalidResponse));
  // A full error body is let through, since what was kept may still hold the error code.
  if (!response.ok() && sink.stop() != Stop::kErrorBodyFull) return fail(RequestFailed(response.error()));
  // Neither this mode nor the drain mode writes to the destination, so both return without fail.
  if (sink.mode() == DownloadSink::Mode::kError) return internal::DecodeAPIError(sink.ErrorResponse());
  if (sink.mode() == DownloadSink::Mode::kDrain) return base::Error::New(kInvalidResponse);
  // A stream can end without error yet short, say 8 bytes of 10; that counts as a failed request,
  // not as an invalid answer.
  if (!sink.complete()) return fail(base::Error(kRequestFailed));
  if (!sink.DigestMatches()) return fail(base::Error::New(kInvalidResponse));
  return base::Ok();
}

}  // namespace apiclient
