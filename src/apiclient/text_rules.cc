#include "apiclient/text_rules.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace apiclient::internal {
namespace {

constexpr std::size_t kMaxIdempotencyKeyBytes = 128;

// The UTF-8 forms of the white space characters beyond ASCII.
constexpr std::array<std::string_view, 17> kWideSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F"};
constexpr std::array<std::string_view, 2> kMoreWideSpaces = {"\u205F", "\u3000"};

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

template <class Test>
bool AnyWide(Test test) {
  for (auto s : kWideSpaces) {
    if (test(s)) return true;
  }
  for (auto s : kMoreWideSpaces) {
    if (test(s)) return true;
  }
  return false;
}

}  // namespace

bool IsTrimmed(std::string_view text) {
  if (text.empty()) return true;
  if (IsAsciiSpace(text.front()) || IsAsciiSpace(text.back())) return false;
  return !AnyWide([&](std::string_view s) { return text.starts_with(s) || text.ends_with(s); });
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ValidIdempotencyKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxIdempotencyKeyBytes) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x01 && static_cast<unsigned char>(c) <= 0x7F; });
}

}  // namespace apiclient::internal
