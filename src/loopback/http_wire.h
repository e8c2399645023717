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

// The request is malformed, too large or too slow: answer with a refusal and close.
inline constexpr base::Sentinel kBadRequest{"http_bad_request", "malformed HTTP request"};

// Gathers one connection's requests, in turn, from the bytes read on it; bytes of a following
// request that arrive early are kept for it. It holds at most a head and a body's worth (Room
// says how much more it takes), so a client that sends faster than it is answered is read no
// further until its requests were taken. Its caller keeps the time: the head of a request must
// arrive within head_timeout, and its body within idle_timeout.
class RequestReader {
 public:
  explicit RequestReader(WireLimits limits) : limits_(limits) {}

  // How far the next request has come.
  enum class Progress {
    kNone,  // none of it yet
    kHead,  // part of its head
    kBody,  // its head, and its body is still arriving
  };

  void Add(std::string_view bytes) { buffer_.append(bytes); }
  // How many more bytes the reader takes now.
  std::size_t Room() const;
  // The next request once all of it arrived; nothing while more of it is to come. kBadRequest for
  // a request that is malformed or whose head is too large: the connection can carry no other.
  base::Result<std::optional<HttpRequest>> Next();
  Progress progress() const;

 private:
  WireLimits limits_;
  std::string buffer_;
  // The request whose head was read and whose body is still arriving.
  std::optional<HttpRequest> pending_;
  std::size_t body_length_ = 0;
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
