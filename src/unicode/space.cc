// Removal of Unicode white space at both ends of a UTF-8 text.
#include "unicode/unicode.h"

#include <array>

namespace unicode {
namespace {

// The UTF-8 encodings of the non-ASCII characters with the Unicode White_Space property.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the white-space character at the start (or end) of `text`, or 0.
std::size_t LeadingSpace(std::string_view text) {
  if (!text.empty() && IsAsciiSpace(text.front())) return 1;
  for (std::string_view space : kWideSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t TrailingSpace(std::string_view text) {
  if (!text.empty() && IsAsciiSpace(text.back())) return 1;
  for (std::string_view space : kWideSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (std::size_t n = LeadingSpace(text)) text.remove_prefix(n);
  while (std::size_t n = TrailingSpace(text)) text.remove_suffix(n);
  return text;
}

}  // namespace unicode
