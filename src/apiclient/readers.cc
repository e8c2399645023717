// The body readers and error decoders of the request families.
#include "apiclient/readers.h"

#include <charconv>

#include "apiclient/errors.h"
#include "jsonio/errors.h"
#include "jsonio/object_reader.h"
#include "jsonio/read.h"
#include "platform/error.h"

namespace apiclient {

// Turns answer bodies into JSON values and refused answers into errors. The two lenient readers
// share DecodeWindow and differ only in window size, while the strict reader parses once and, on
// failure, walks the body again to name the cause. Both API error decoders pass a reader's result
// to CodeOr for the code, and MakeAPIError joins that code with the HTTP status.
base::Error MakeAPIError(int status_code, std::string code) {
  auto detail = std::make_shared<APIError>();
  detail->status_code = status_code;
  detail->code = std::move(code);
  std::string message = "Voraveva API returned HTTP " + std::to_string(status_code) + " (" + detail->code + ")";
  return base::Error::WithDetail(std::move(message), std::move(detail));
}

// Only the exhausted condition survives from the cause, joined so that callers can test for either
// error; any other cause is dropped.
base::Error RequestFailed(const base::Error& cause) {
  if (cause.Is(platform::kExhausted)) return base::Error::Join(kRequestFailed, platform::kExhausted);
  return kRequestFailed;
}

namespace internal {
namespace {

const char* kTrailingText = "response contains trailing JSON";

// The body is cut to the window before parsing, so a long body is not refused for its size: a
// value that ends inside the window followed by white space still reads, while one that runs past
// the cut fails as unfinished.
base::Result<jsonio::Value> DecodeWindow(std::string_view body, std::size_t window) {
  body = body.substr(0, window);
  jsonio::ReadOptions options;
  options.max_bytes = window;
  options.duplicate_keys = jsonio::DuplicateKeys::kLastWins;
  auto value = jsonio::Parse(body, options);
  if (!value.ok() && value.error().Is(jsonio::kTrailingData)) return base::Error::New(kTrailingText);
  return value;
}

// Does not fail: an unreadable body, a shape the reader refuses and an empty code all give
// kUnknownErrorCode. With kRefuse, a second key beside "code" is enough for that.
std::string CodeOr(const base::Result<jsonio::Value>& value, jsonio::UndeclaredKeys undeclared, bool enveloped) {
  if (!value.ok()) return kUnknownErrorCode;
  std::string code;
  jsonio::ObjectReader reader(*value, undeclared);
  if (enveloped) {
    reader.Object("error", [&](jsonio::ObjectReader& error) { error.String("code", code); });
  } else {
    reader.String("code", code);
  }
  if (!reader.Finish().ok() || code.empty()) return kUnknownErrorCode;
  return code;
}

// The strict reader's words for what its walk of the body found: a repeated key, trailing data,
// or a broken structure by where it broke; any other failure (a bad literal, number or string, an
// early end) is the JSON reader's own.
base::Error StrictReadError(const base::Error& walked) {
  if (walked.Is(jsonio::kDuplicateKey)) return base::Error::New("duplicate response object key");
  if (walked.Is(jsonio::kTrailingData)) return base::Error::New(kTrailingText);
  if (!walked.Is(jsonio::kSyntax)) return walked;
  if (const auto* unclosed = walked.As<jsonio::UnclosedContainer>()) {
    return base::Error::New(unclosed->object ? "invalid response object" : "invalid response array");
  }
  if (const auto* misplaced = walked.As<jsonio::MisplacedToken>()) {
    return base::Error::New(misplaced->place == jsonio::MisplacedToken::Place::kObjectKey
                                ? "invalid response object key"
                                : "invalid response delimiter");
  }
  // A syntax error that carries neither detail keeps the JSON reader's own words.
  return walked;
}

}  // namespace

base::Result<jsonio::Value> DecodeBoundedJSON(std::string_view body) { return DecodeWindow(body, kMaxAuthResponseBytes + 1); }

base::Result<jsonio::Value> DecodePublishJSON(std::string_view body) {
  return DecodeWindow(body, kMaxPublishResponseBytes + 1);
}

base::Result<jsonio::Value> DecodeStrictPublishJSON(std::string_view body) {
  // Checked ahead of Parse so that a body of 2,162,689 bytes, one too many, gets this message and
  // not the parser's.
  if (body.size() > kMaxPublishResponseBytes) return base::Error::New("invalid strict response");
  jsonio::ReadOptions options;
  options.max_bytes = kMaxPublishResponseBytes;
  options.duplicate_keys = jsonio::DuplicateKeys::kRefuse;
  auto value = jsonio::Parse(body, options);
  if (value.ok()) return value;
  // A body that does not read is walked again to say why, as the walk meets it: a repeated key
  // fails before its value is read.
  auto walked = jsonio::Check(body, options);
  // Should the walk find nothing wrong, the parse error stands, so a body that failed to parse is
  // still reported as a failure.
  return StrictReadError(walked.ok() ? value.error() : walked.error());
}

base::Error DecodeAPIError(const TransportResponse& response) {
  return MakeAPIError(response.status, CodeOr(DecodeBoundedJSON(response.body), jsonio::UndeclaredKeys::kIgnore, true));
}

base::Error DecodeDaemonAPIError(const TransportResponse* response) {
  if (response == nullptr) return MakeAPIError(0, kUnknownErrorCode);
  return MakeAPIError(response->status,
                      CodeOr(DecodeStrictPublishJSON(response->body), jsonio::UndeclaredKeys::kRefuse, false));
}

base::Status RequireEmptyDaemonResponse(const TransportResponse& response) {
  // White space counts as content here: a lone newline is refused.
  if (!response.body.empty()) return base::Error::New("invalid daemon API empty response");
  return base::Ok();
}

std::optional<std::uint64_t> DeclaredLength(const std::vector<HeaderField>& headers) {
  auto text = FindHeader(headers, "Content-Length");
  if (!text) return std::nullopt;
  std::uint64_t length = 0;
  // from_chars stops at the first character that is not a digit, so "10, 10" reads 10 but leaves
  // the end short and is refused below. Overflow and an empty value are reported through ec.
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), length);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return length;
}

}  // namespace internal
}  // namespace apiclient
