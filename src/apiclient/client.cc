// Construction of a Client, the request families every endpoint is built from, and the health
// check.
#include "apiclient/client.h"

#include <memory>
#include <vector>

#include "apiclient/errors.h"
#include "apiclient/identifiers.h"
#include "apiclient/readers.h"
#include "apiclient/text_rules.h"
#include "jsonio/object_reader.h"
#include "jsonio/read.h"
#include "jsonio/write.h"
#include "serverurl/serverurl.h"

namespace apiclient {
namespace {

const char* kAuthenticatedRequired = "authenticated Voraveva API client is required";

base::Result<std::string> Encode(const jsonio::Value& record) {
  jsonio::Writer writer(jsonio::Escaping::kHtmlSafe);
  writer.Write(record);
  auto bytes = std::move(writer).Finish();
  // The writer's own error is replaced by a fixed text, so callers do not learn which part of the
  // record failed to encode.
  if (!bytes.ok()) return base::Error::New("encode Voraveva API request");
  return bytes;
}

// What a request family reports for a failed Send: a broken exchange is kRequestFailed, its cause
// withheld but for running out of descriptors; the client's own refusal to send stays as it is.
base::Error ExchangeError(const base::Error& error) {
  // A context error is folded in here as well, so a family that wants to report cancellation as
  // such has to look at the context before calling this, as SendSignIn does.
  if (error.Is(kTransportFailed) || base::IsContextError(error)) return RequestFailed(error);
  return error;
}

}  // namespace

base::Result<Client> Client::New(std::string_view base_url, HTTPClient http) {
  ASSIGN_OR_RETURN(std::string parsed, serverurl::Parse(base_url));
  // The request methods use http_.transport without a check, so it has to be set before the Client
  // exists.
  if (!http.transport) http.transport = DefaultTransport();
  return Client(std::move(parsed), std::move(http), "");
}

// The credential is checked before New runs, so a malformed one is reported first even when the
// base URL is bad too. Everything else goes through New, and the bearer is added last.
base::Result<Client> Client::NewAuthenticated(std::string_view base_url, HTTPClient http, std::string_view credential) {
  if (!internal::ValidInstallationCredential(credential)) return base::Error::New("invalid installation credential");
  ASSIGN_OR_RETURN(Client client, New(base_url, std::move(http)));
  client.bearer_ = std::string(credential);
  return client;
}

TransportRequest Client::NewRequest(std::string method, std::string_view path, const ExchangeLimits& limits) const {
  TransportRequest request;
  request.method = std::move(method);
  request.url = base_url_ + std::string(path);
  // A transfer is given a zero timeout and the low-speed setting in place of http_.timeout, so a
  // large file is not held to the time meant for an ordinary answer.
  if (limits.transfer) {
    request.timeout = std::chrono::milliseconds(0);
    request.low_speed = http_.transfer_low_speed;
  } else {
    request.timeout = http_.timeout;
  }
  request.max_response_bytes = limits.max_response_bytes;
  request.no_content_read_limit = limits.no_content_read_limit;
  return request;
}

// Adds nothing for a client without a bearer and reports nothing. Call it after the request's
// headers have been assigned: the callers assign the whole list, which would wipe out an
// Authorization header added earlier.
void Client::Authorize(TransportRequest& request) const {
  if (!bearer_.empty()) request.headers.push_back({"Authorization", "Bearer " + bearer_});
}

base::Result<TransportResponse> Client::Send(const base::Context& ctx, const TransportRequest& request) const {
  // Headers are checked before the transport sees them. The fixed error text keeps their values,
  // the bearer among them, out of what the caller may print.
  if (auto status = ValidateHeaders(request.headers); !status.ok()) {
    return base::Error::New("create Voraveva API request");
  }
  return http_.transport->Do(ctx, request);
}

base::Result<TransportResponse> Client::PostJSON(const base::Context& ctx, std::string_view path,
                                                 const jsonio::Value& record, const ExchangeLimits& limits) const {
  ASSIGN_OR_RETURN(std::string body, Encode(record));
  TransportRequest request = NewRequest("POST", path, limits);
  // The sign-in family drains up to 64 KiB of a 204's body, so the connection can be reused.
  request.no_content_read_limit = internal::kMaxAuthResponseBytes;
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  Authorize(request);
  request.body = body;
  return SendSignIn(ctx, request);
}

base::Result<TransportResponse> Client::SendSignIn(const base::Context& ctx, const TransportRequest& request) const {
  auto response = Send(ctx, request);
  // A received answer wins even if the context ended meanwhile. Otherwise the context is asked
  // first, so cancellation reaches the caller as itself; reported as kRequestFailed it would make
  // PollAgain ask for another try.
  if (response.ok()) return response;
  if (auto err = ctx.Err()) return *err;
  return ExchangeError(response.error());
}

base::Result<TransportResponse> Client::PublishExchange(const base::Context& ctx, std::string method,
                                                        std::string_view path, std::optional<std::string_view> body,
                                                        std::vector<HeaderField> headers,
                                                        const ExchangeLimits& limits, BodySource* source) const {
  if (bearer_.empty() || !path.starts_with("/api/")) return base::Error::New(kAuthenticatedRequired);
  TransportRequest request = NewRequest(std::move(method), path, limits);
  request.headers = {{"Accept", "application/json"}};
  // The caller's headers follow Accept and precede Authorization. They are added without a look
  // for duplicates, so a caller should pass neither of these two.
  request.headers.insert(request.headers.end(), headers.begin(), headers.end());
  Authorize(request);
  request.body = body;
  request.body_source = source;
  auto response = Send(ctx, request);
  if (response.ok()) return response;
  return ExchangeError(response.error());
}

base::Result<TransportResponse> Client::PublishRequest(const base::Context& ctx, std::string method,
                                                       std::string_view path, std::optional<std::string_view> body,
                                                       std::string_view content_type,
                                                       const ExchangeLimits& limits) const {
  std::vector<HeaderField> headers;
  if (!content_type.empty()) headers.push_back({"Content-Type", std::string(content_type)});
  return PublishExchange(ctx, std::move(method), path, body, std::move(headers), limits);
}

base::Result<TransportResponse> Client::PublishJSON(const base::Context& ctx, std::string method, std::string_view path,
                                                    const jsonio::Value& record, const ExchangeLimits& limits) const {
  ASSIGN_OR_RETURN(std::string body, Encode(record));
  return PublishRequest(ctx, std::move(method), path, body, "application/json", limits);
}

base::Result<TransportResponse> Client::PublishJSONIdempotent(const base::Context& ctx, std::string method,
                                                              std::string_view path, const jsonio::Value& record,
                                                              std::string_view idempotency_key,
                                                              const ExchangeLimits& limits) const {
  // The key is checked before anything is encoded or sent and goes into the header unchanged, so a
  // repeated call with the same key carries the same header.
  if (!internal::ValidIdempotencyKey(idempotency_key)) return base::Error::New("invalid Voraveva idempotency key");
  ASSIGN_OR_RETURN(std::string body, Encode(record));
  return PublishExchange(ctx, std::move(method), path, body,
                         {{"Content-Type", "application/json"}, {"Idempotency-Key", std::string(idempotency_key)}},
                         limits);
}

base::Result<HealthResponse> Client::Health(const base::Context& ctx) const {
  TransportRequest request = NewRequest("GET", "/healthz", internal::kMaxHealthResponseBytes);
  request.headers = {{"Accept", "application/json"}};
  // Uses the transport directly, so the bearer is not sent, and the transport's message is kept in
  // the error where the request families withhold it.
  auto response = http_.transport->Do(ctx, request);
  if (!response.ok()) return base::Error::WithCause("request health endpoint: " + response.error().message(), response.error());
  if (response->status != 200) {
    // The body of a failed check is not searched for a code; the detail carries the status with
    // kUnknownErrorCode, so callers can still tell which status came back.
    auto answer = std::make_shared<APIError>();
    answer->status_code = response->status;
    answer->code = kUnknownErrorCode;
    return base::Error::WithDetail("health endpoint returned HTTP " + std::to_string(response->status), std::move(answer));
  }
  // Cut to the limit before parsing, so a longer body is not refused for its size: with trailing
  // data ignored, a value that ends within the limit can still be read.
  std::string_view body = std::string_view(response->body).substr(0, internal::kMaxHealthResponseBytes);
  jsonio::ReadOptions options;
  options.max_bytes = internal::kMaxHealthResponseBytes;
  options.duplicate_keys = jsonio::DuplicateKeys::kLastWins;
  // The health check reads one value and does not look past it.
  options.trailing_data = jsonio::TrailingData::kIgnore;
  auto value = jsonio::Parse(body, options);
  HealthResponse health;
  // Parse errors and member errors are gathered in one status, so both leave with the same prefix
  // and keep their cause.
  base::Status read = value.ok() ? base::Status() : base::Status(value.error());
  if (read.ok()) {
    jsonio::ObjectReader reader(*value, jsonio::UndeclaredKeys::kIgnore);
    reader.String("status", health.status)
        .String("service", health.service)
        .String("version", health.version)
        .String("contract_version", health.contract_version);
    read = reader.Finish();
  }
  if (!read.ok()) return base::Error::WithCause("decode health response: " + read.error().message(), read.error());
  return health;
}

}  // namespace apiclient
