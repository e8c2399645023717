// Percent-encoding of URL parts (RFC 3986). Only the unreserved characters A-Z a-z 0-9 "-" "."
// "_" "~" are written as they are; every other byte becomes "%" and two upper-case hex digits.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace encoding {

// A query key or value by the form rules: a space becomes "+".
std::string QueryEscape(std::string_view text);

// One path segment: a space becomes "%20" and "/" is escaped, so the result stays one segment.
std::string PathSegmentEscape(std::string_view text);

// "key=value" pairs joined by "&", keys and values escaped with QueryEscape. Pairs are ordered by
// key in byte order; pairs with the same key keep the order given.
std::string FormEncode(std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace encoding
