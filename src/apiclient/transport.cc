// Rules every transport shares: which header fields may be sent, header look-up, and which
// exchanges may travel on a kept connection.
#include "apiclient/transport.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace apiclient {
namespace {

bool IsTokenChar(unsigned char c) {
  // Colon, space, CR and LF are absent, so a name cannot end early once it is joined to its value
  // as "Name: value".
  static constexpr std::string_view kSeparators = "!#$%&'*+-.^_`|~";
  return std::isalnum(c) != 0 || kSeparators.find(static_cast<char>(c)) != std::string_view::npos;
}

// CR (0x0D) and LF (0x0A) fail, so a value cannot begin another header line; bytes from 0x80 up
// pass, which needs the unsigned parameter.
bool IsSafeValueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

bool EqualFold(std::string_view a, std::string_view b) {
  // Given both ends, std::equal answers false for unequal lengths instead of reading past the
  // shorter text.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

base::Status ValidateHeaders(const std::vector<HeaderField>& headers) {
  for (const auto& h : headers) {
    // all_of is true for an empty range, so the name needs its own emptiness test; an empty value
    // passes.
    bool name_ok = !h.name.empty() && std::all_of(h.name.begin(), h.name.end(), [](char c) {
      return IsTokenChar(static_cast<unsigned char>(c));
    });
    bool value_ok = std::all_of(h.value.begin(), h.value.end(), [](char c) {
      return IsSafeValueChar(static_cast<unsigned char>(c));
    });
    if (!name_ok || !value_ok) return base::Error(kInvalidHeader);
  }
  return base::Ok();
}

std::optional<std::string> FindHeader(const std::vector<HeaderField>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

bool MayReuseConnection(const TransportRequest& request) {
  // Matched by exact case: "get" is not found and counts as unsafe to repeat.
  static constexpr std::string_view kIdempotentMethods[] = {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};
  // The key's presence is enough, even with an empty value, so a POST carrying it may reuse a
  // connection.
  return std::find(std::begin(kIdempotentMethods), std::end(kIdempotentMethods), request.method) !=
             std::end(kIdempotentMethods) ||
         FindHeader(request.headers, "Idempotency-Key").has_value();
}

std::optional<std::string> TransportResponse::Header(std::string_view name) const { return FindHeader(headers, name); }

}  // namespace apiclient
