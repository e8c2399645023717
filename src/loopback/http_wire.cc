// Reading requests and writing answers on one connection.
#include "loopback/http_wire.h"

#include <algorithm>
#include <charconv>

#include "unicode/unicode.h"

namespace loopback {
namespace {

// The slack Room allows beyond one full head and body.
constexpr std::size_t kReadChunk = 4096;

// The characters HTTP allows in a method or header name. Space, tab and colon are not among them,
// which is what makes ParseHead refuse "Host : x" and folded lines.
bool TokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The empty check is needed because all_of is true for an empty range.
bool Token(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), TokenChar); }

// Field values may hold visible characters, spaces, tabs and bytes above 0x7F.
bool FieldValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, a byte such as 0xE9 would be negative and pass for a control character
    // without this cast.
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

std::string_view TrimOWS(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The head's lines, each without its line feed and carriage return.
std::vector<std::string_view> Lines(std::string_view head) {
  std::vector<std::string_view> lines;
  // A last line without a line feed is taken whole, since substr accepts npos as a length.
  // "a\r\nb\r\n\r\n" gives "a", "b" and an empty line. The views point into `head`.
  while (!head.empty()) {
    std::size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
  }
  return lines;
}

// The end of the head (the position after its blank line) in `buffer`, if it is complete.
std::optional<std::size_t> HeadEnd(std::string_view buffer) {
  // Lines may end in "\n" or "\r\n". In "GET / HTTP/1.1\r\n\r\n" the first line feed is at 15 and
  // the blank line follows it, so the result is 18. If the last byte has yet to arrive, the head
  // counts as incomplete.
  for (std::size_t pos = buffer.find('\n'); pos != std::string_view::npos; pos = buffer.find('\n', pos + 1)) {
    if (pos + 1 < buffer.size() && buffer[pos + 1] == '\n') return pos + 2;
    if (pos + 2 < buffer.size() && buffer[pos + 1] == '\r' && buffer[pos + 2] == '\n') return pos + 3;
  }
  return std::nullopt;
}

base::Result<HttpRequest> ParseHead(std::string_view head) {
  std::vector<std::string_view> lines = Lines(head);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return kBadRequest;
  HttpRequest request;
  std::string_view line = lines.front();
  std::size_t first = line.find(' ');
  std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  // Exactly two spaces are allowed. In "GET /v1/launch HTTP/1.1" they are at 3 and 14, so the
  // target is the 10 characters from 4. A missing first space carries npos into `second` and is
  // refused here too.
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) return kBadRequest;
  request.method = std::string(line.substr(0, first));
  request.target = std::string(line.substr(first + 1, second - first - 1));
  std::string_view version = line.substr(second + 1);
  if (!Token(request.method) || request.target.empty() || !FieldValue(request.target)) return kBadRequest;
  if (version == "HTTP/1.1") {
    request.minor_version = 1;
  } else if (version == "HTTP/1.0") {
    request.minor_version = 0;
  } else {
    return kBadRequest;
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view field = lines[i];
    std::size_t colon = field.find(':');
    // No name, a name with white space (folded lines included) or bad bytes in the value.
    if (colon == std::string_view::npos || !Token(field.substr(0, colon))) return kBadRequest;
    std::string_view value = TrimOWS(field.substr(colon + 1));
    if (!FieldValue(value)) return kBadRequest;
    // Name and value are copied because Next erases the head from its buffer once this returns.
    request.headers.push_back({std::string(field.substr(0, colon)), std::string(value)});
  }
  return request;
}

// The announced body length: none, or one value (repeated lines must agree).
base::Result<std::size_t> ContentLength(const HttpRequest& request) {
  std::optional<std::size_t> length;
  for (std::string_view value : request.Values("Content-Length")) {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole value must be digits: "+5" does not parse, "5, 5" stops at the comma, and a number
    // too large for size_t sets ec. Two lines of "5" agree and give 5, while "5" and "6" are
    // refused below.
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return kBadRequest;
    if (length && *length != n) return kBadRequest;
    length = n;
  }
  return length.value_or(0);
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 403:
      return "Forbidden";
    default:
      return "Status";
  }
}

}  // namespace

// The views point into this request's header lines, so they must not outlive it or a change to
// `headers`.
std::vector<std::string_view> HttpRequest::Values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const HeaderLine& line : headers) {
    if (unicode::EqualFoldASCII(line.name, name)) values.push_back(line.value);
  }
  return values;
}

bool HttpRequest::KeepAlive() const {
  if (minor_version == 0 || body_over_limit) return false;
  for (std::string_view value : Values("Connection")) {
    // Connection holds a comma-separated list: "keep-alive, close" is cut at 10, and the second
    // option trims to "close". After a trailing comma `start` equals the size, which substr still
    // accepts as an empty option.
    for (std::size_t start = 0; start <= value.size();) {
      std::size_t comma = value.find(',', start);
      std::string_view option = TrimOWS(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
      if (unicode::EqualFoldASCII(option, "close")) return false;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return true;
}

std::size_t RequestReader::Room() const {
  // With the default limits this is 16384 + 8192 + 4096 = 28672 bytes. It exceeds the head limit,
  // so an endless head can grow far enough for Next to refuse it.
  const std::size_t most = limits_.max_head_bytes + limits_.max_body_bytes + kReadChunk;
  return buffer_.size() >= most ? 0 : most - buffer_.size();
}

RequestReader::Progress RequestReader::progress() const {
  // Only Next sets pending_, so bytes just added count as part of a head until it is called.
  if (pending_) return Progress::kBody;
  return buffer_.empty() ? Progress::kNone : Progress::kHead;
}

// Works in two stages: the head is parsed once and parked in pending_, then later calls only wait
// for its body. Call it again after a request is returned, as the buffer may already hold the next
// one.
base::Result<std::optional<HttpRequest>> RequestReader::Next() {
  if (!pending_) {
    const std::optional<std::size_t> head_end = HeadEnd(buffer_);
    if (!head_end) {
      if (buffer_.size() > limits_.max_head_bytes) return kBadRequest;
      return std::optional<HttpRequest>();
    }
    // The blank line can arrive in the same read that crosses the limit, so a complete head is
    // measured too.
    if (*head_end > limits_.max_head_bytes) return kBadRequest;
    ASSIGN_OR_RETURN(HttpRequest request, ParseHead(std::string_view(buffer_).substr(0, *head_end)));
    buffer_.erase(0, *head_end);
    // Content-Length is the only body framing read here; with a transfer coding the end of the
    // body, and so the start of the next request, would be unknown.
    if (!request.Values("Transfer-Encoding").empty()) return kBadRequest;
    ASSIGN_OR_RETURN(std::size_t length, ContentLength(request));
    if (length > limits_.max_body_bytes) {
      // None of the body is read: the connection can carry no other request.
      request.body_over_limit = true;
      return std::optional<HttpRequest>(std::move(request));
    }
    pending_ = std::move(request);
    body_length_ = length;
  }
  // A request without a body has length 0 and passes at once.
  if (buffer_.size() < body_length_) return std::optional<HttpRequest>();
  HttpRequest request = std::move(*pending_);
  // Moving the value out leaves the optional engaged; without the reset the next head would be
  // taken for body bytes.
  pending_.reset();
  request.body = buffer_.substr(0, body_length_);
  buffer_.erase(0, body_length_);
  return std::optional<HttpRequest>(std::move(request));
}

std::string FormatResponse(const HttpResponse& response, bool close, bool head_only) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(ReasonPhrase(response.status)) +
                    "\r\n";
  for (const HeaderLine& header : response.headers) out += header.name + ": " + header.value + "\r\n";
  if (response.status != 204) out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  // Content-Length above still counts the body a HEAD answer leaves out.
  if (!head_only) out += response.body;
  return out;
}

}  // namespace loopback
