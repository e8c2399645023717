// Small text helpers of the scanner: Unicode lower-casing and lower-case hex digests.
#pragma once

#include <string>
#include <string_view>

namespace localpublish {

// Simple Unicode lower-casing of UTF-8 text; bytes that are not valid UTF-8 are kept as they are.
std::string LowerUnicode(std::string_view text);

}  // namespace localpublish
