// The readers of answer bodies and the error decoders of the request families. Private to the
// component: endpoint operations pick the reader their family names, then check the answer field
// by field with jsonio::ObjectReader (ignoring or refusing undeclared keys as the reader says).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "apiclient/transport.h"
#include "base/result.h"
#include "jsonio/value.h"

namespace apiclient::internal {

inline constexpr std::size_t kMaxAuthResponseBytes = 65'536;
inline constexpr std::size_t kMaxHealthResponseBytes = 65'536;
inline constexpr std::size_t kMaxPublishResponseBytes = 2'162'688;  // 2 MiB + 64 KiB

// Lenient: one value from the first kMaxAuthResponseBytes + 1 bytes, repeated keys allowed (the
// last counts), nothing but white space after it within the window.
base::Result<jsonio::Value> DecodeBoundedJSON(std::string_view body);
// The same through a window of kMaxPublishResponseBytes + 1 bytes.
base::Result<jsonio::Value> DecodePublishJSON(std::string_view body);
// Strict: at most kMaxPublishResponseBytes bytes ("invalid strict response"), no key repeated at
// any depth ("duplicate response object key"), nothing but white space after the value ("response
// contains trailing JSON"); a broken structure is "invalid response array", "invalid response
// object", "invalid response object key" or "invalid response delimiter" by where it broke.
// Undeclared keys are refused by reading the value with UndeclaredKeys::kRefuse.
base::Result<jsonio::Value> DecodeStrictPublishJSON(std::string_view body);

// Envelope family: {"error":{"code":...}} read by the bounded reader.
base::Error DecodeAPIError(const TransportResponse& response);
// Daemon family: exactly {"code":...} read by the strict reader; null gives status 0.
base::Error DecodeDaemonAPIError(const TransportResponse* response);
// A 204 answer of the daemon family must have an empty body.
base::Status RequireEmptyDaemonResponse(const TransportResponse& response);

// The answer's Content-Length when it is a decimal number that fits 64 bits unsigned, else
// nullopt (absent, empty, signed, spaced or too large).
std::optional<std::uint64_t> DeclaredLength(const std::vector<HeaderField>& headers);

}  // namespace apiclient::internal
