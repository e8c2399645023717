// The HTTP/1.1 the launch endpoint speaks, read strictly and within fixed bounds: the raw request
// target as it was sent (never decoded), every header line kept as its own value (so a repeated
// header is seen as two values and a comma never splits one), the head within a byte and time
// limit, and the body only as far as a request may carry one.
//
// The endpoint reads requests itself rather than through an HTTP library: it must answer every
// malformed, oversized, slow or unexpected request with its own refusal (the library answers
// those itself), bound the whole head in bytes and time (the library bounds single lines and
// single reads), and end a request's cancellation when its connection goes away.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/socket.h"

namespace loopback {

struct HeaderLine {
  std::string name;   // as sent
  std::string value;  // without the white space around it; may be empty
};

struct HttpRequest {
  std::string method;  // as sent, letter case kept
  std::string target;  // the raw request target
  int minor_version = 1;
  std::vector<HeaderLine> headers;
  std::string body;
  // A body longer than the limit was announced; none of it was read and the connection cannot
  // carry another request.
  bool body_over_limit = false;

  // The values of every line of header `name` (compared without regard to letter case).
  std::vector<std::string_view> Values(std::string_view name) const;
  // Whether the client lets the connection serve another request.
  bool KeepAlive() const;
};

struct WireLimits {
  std::size_t max_head_bytes = 16384;  // request line and header lines together
  std::chrono::milliseconds head_timeout{5'000};
  // The longest wait for the next request on an open connection, and for a body's bytes.
  std::chrono::milliseconds idle_timeout{30'000};
  std::size_t max_body_bytes = 8192;
  // The longest an answer may wait for its client to take it.
  std::chrono::milliseconds write_timeout{5'000};
};

// The connection ended, or stayed idle, before a request began: close it without an answer.
inline constexpr base::Sentinel kConnectionEnded{"http_connection_ended", "connection ended"};
// The request is malformed, too large or too slow: answer with a refusal and close.
inline constexpr base::Sentinel kBadRequest{"http_bad_request", "malformed HTTP request"};

// Reads one connection's requests in turn; bytes of a following request that arrive early are
// kept for it.
class RequestReader {
 public:
  RequestReader(platform::TcpConnection& connection, WireLimits limits) : connection_(connection), limits_(limits) {}

  // The next request: kConnectionEnded, kBadRequest, or kSocketClosed after a shutdown.
  base::Result<HttpRequest> Next();

 private:
  // Reads more bytes into the buffer before `deadline`; kConnectionEnded when the peer closed.
  base::Status Fill(platform::SocketDeadline deadline);

  platform::TcpConnection& connection_;
  WireLimits limits_;
  std::string buffer_;
  bool first_ = true;
};

struct HttpResponse {
  int status = 200;
  std::vector<HeaderLine> headers;  // Content-Length is added for every status but 204
  std::string body;
};

// The bytes of a response; `close` adds "Connection: close". The answer to a HEAD request
// (`head_only`) is the same head without the body, as HTTP requires.
std::string FormatResponse(const HttpResponse& response, bool close, bool head_only = false);

}  // namespace loopback
