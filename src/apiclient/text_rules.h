// Small text tests shared by the endpoint families. Private to the component.
#pragma once

#include <string>
#include <string_view>

namespace apiclient::internal {

// Whether `text` has Unicode white space at neither end.
bool IsTrimmed(std::string_view text);

// `text` without the spaces and tabs HTTP allows around a header's name and value, nor the line
// break that ends a raw header line.
std::string_view TrimHeaderWhitespace(std::string_view text);

// An Idempotency-Key header value: 1 to 128 bytes of 0x01-0x7F, the Task API's rule.
bool ValidIdempotencyKey(std::string_view key);

}  // namespace apiclient::internal
