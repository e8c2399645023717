// The one HTTP exchange the API client needs, behind a small interface so the client does not
// know which library carries it (libcurl here; WinHTTP would sit beside it on Windows).
//
// Every transport follows the same rules: a redirect is never followed (a 3xx answer comes back
// as it is), nothing is decompressed (no Accept-Encoding is sent, and a Content-Encoding answer is
// returned untouched so the caller can refuse it), every exchange is bounded by the context and
// by the request's total time-out or, for a large transfer, by its lowest speed, and header
// fields carrying control bytes are refused before anything is sent.
//
// A transport is a connection pool shared by every client built on it: it keeps connections open
// between exchanges (up to kConnectionPoolSize idle ones) and resumes TLS sessions on new ones,
// safely from any number of threads at once. A kept connection the server has meanwhile closed
// may make the library send a request again on a new one, so an exchange that is not safe to
// repeat (MayReuseConnection) always opens a connection of its own, which is kept afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace apiclient {

struct HeaderField {
  std::string name;
  std::string value;
};

// An exchange fails when it moves fewer than `bytes_per_second` on average over `window`, however
// long it has run before; zero bytes per second sets no such bound.
struct LowSpeedLimit {
  std::size_t bytes_per_second = 0;
  std::chrono::seconds window{30};
};

// Gives a request's body piece by piece as it is sent, for a body that is not held whole (a blob
// read from its file through a small buffer). One exchange uses it at a time.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The body's length, announced before its first byte.
  virtual std::uint64_t size() const = 0;
  // Fills the front of `buffer` with the next bytes and answers how many; 0 only once all `size()`
  // bytes were given. An error ends the exchange before the body is complete, so the server never
  // takes the request, and the exchange answers that error unchanged.
  virtual base::Result<std::size_t> Read(std::span<char> buffer) = 0;
  // Gives the body again from its first byte, for a request that must be sent once more (a kept
  // connection found closed).
  virtual base::Status Rewind() = 0;
};

struct TransportRequest {
  std::string method;  // "GET", "POST", "PUT", "DELETE", ...
  std::string url;
  std::vector<HeaderField> headers;  // sent in this order
  // Absent: no body at all (not even an empty one). The bytes stay the caller's, alive until the
  // exchange returns: a large upload is sent from where it already is, not from a copy.
  std::optional<std::string_view> body;
  // Instead of `body` (which is then absent): a body given piece by piece as it is sent. The
  // source stays the caller's, alive until the exchange returns.
  BodySource* body_source = nullptr;
  // The whole exchange, connecting included. Zero: no total bound, for a large transfer that
  // `low_speed` and the context bound instead.
  std::chrono::milliseconds timeout{30'000};
  LowSpeedLimit low_speed;
  // The body is read up to this many bytes plus one: a response whose body holds
  // `max_response_bytes + 1` bytes is over the cap and the rest is never read.
  std::size_t max_response_bytes = 65'536;
  // A 204 answer has no content: of a body it carries anyway at most this many bytes are read
  // (and reaching it counts as over the cap).
  std::size_t no_content_read_limit = 1'024;
};

struct TransportResponse {
  int status = 0;
  std::vector<HeaderField> headers;  // in the order received
  std::string body;                  // at most max_response_bytes + 1 bytes (empty when streamed)
  bool over_cap = false;             // the cap of the answer's status was reached; the rest was not read

  // The first header of that name (compared without regard to letter case), if any.
  std::optional<std::string> Header(std::string_view name) const;
};

// Receives a streamed answer: the head once, then the body in pieces. An error from either call
// aborts the transfer and is returned by Transport::Stream.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual base::Status Start(int status, const std::vector<HeaderField>& headers) = 0;
  virtual base::Status Write(std::string_view bytes) = 0;
};

// The transfer failed: no answer, or a broken one. Its text carries the library's reason; the
// client never passes it on (its callers see only their own request-failed error).
inline constexpr base::Sentinel kTransportFailed{"transport_failed", "HTTP transport failed"};
// A header name or value would have changed the request's framing.
inline constexpr base::Sentinel kInvalidHeader{"invalid_http_header", "invalid HTTP header"};

class Transport {
 public:
  virtual ~Transport() = default;
  // One exchange. Fails with the context's error when the context ended it, kInvalidHeader
  // before sending, or kTransportFailed. Any HTTP status, 3xx included, is a response.
  virtual base::Result<TransportResponse> Do(const base::Context& ctx, const TransportRequest& request) const = 0;
  // Like Do, but the body goes to `sink` (still bounded by max_response_bytes + 1); the
  // returned response has an empty body.
  virtual base::Result<TransportResponse> Stream(const base::Context& ctx, const TransportRequest& request,
                                                 BodySink& sink) const = 0;
};

// The value of the first field of that name (compared without regard to letter case), if any.
std::optional<std::string> FindHeader(const std::vector<HeaderField>& headers, std::string_view name);

// Refuses an empty name, a name with anything but HTTP token characters, and a value with a
// control byte (below 0x20 other than tab, or 0x7F).
base::Status ValidateHeaders(const std::vector<HeaderField>& headers);

// The longest a transport waits for a connection, whatever the total time-out (or its absence).
inline constexpr std::chrono::milliseconds kMaxConnectTimeout{10'000};

// How many idle connections a transport keeps for later exchanges; exchanges running at once
// beyond it use connections that close when they end.
inline constexpr std::size_t kConnectionPoolSize = 8;

// Whether the request may travel on a connection an earlier exchange left open: when sending it
// twice has the effect of sending it once, by its method (GET, HEAD, OPTIONS, TRACE, PUT, DELETE)
// or by an Idempotency-Key header.
bool MayReuseConnection(const TransportRequest& request);

// The platform's transport.
std::shared_ptr<const Transport> DefaultTransport();

// Loads what the platform's transport needs before its first exchange, so that exchange does not
// wait for it. Safe from any thread and at any time; a failure is left for the exchanges to report.
void PrepareDefaultTransport();

#ifdef MORVANE_TEST_HOOKS
// Lets tests reach a local fake service under a canonical https origin. Exists only in builds
// with the test hooks; a release build cannot name it.
struct TestTransportConfig {
  std::string ca_file;  // PEM bundle trusted instead of the system's
  struct Route {
    std::string host;        // as written in the URL
    int port = 443;          // as implied by the URL
    std::string to_host;     // where to connect instead, e.g. "127.0.0.1"
    int to_port = 0;
  };
  std::vector<Route> routes;
};
std::shared_ptr<const Transport> TestTransport(TestTransportConfig config);
#endif

}  // namespace apiclient
