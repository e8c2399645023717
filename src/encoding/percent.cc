// Percent-encoding of query values and path segments.
#include "encoding/percent.h"

#include <algorithm>

namespace encoding {
namespace {

// Plain range tests keep the answer independent of the locale. Bytes of multi-byte UTF-8
// characters fall outside the ranges and are escaped one by one.
bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string Escape(std::string_view text, bool space_as_plus) {
  constexpr std::string_view kUpperDigits = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (IsUnreserved(c)) {
      out.push_back(c);
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      // Where char is signed, a byte such as 0xC3 is negative and would give a bad index; as
      // unsigned it becomes "%C3".
      auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kUpperDigits[byte >> 4]);
      out.push_back(kUpperDigits[byte & 0x0F]);
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view text) { return Escape(text, true); }

std::string PathSegmentEscape(std::string_view text) { return Escape(text, false); }

std::string FormEncode(std::vector<std::pair<std::string, std::string>> pairs) {
  // Sorting uses the raw keys, before escaping, on the function's own copy of the pairs.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : pairs) {
    // An empty output marks the first pair reliably, because even an empty key and value write
    // "=".
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(key);
    out.push_back('=');
    out += QueryEscape(value);
  }
  return out;
}

}  // namespace encoding
