#include "apiclient/text_rules.h"

#include <algorithm>
#include <cctype>

#include "serverurl/trim_space.h"

namespace apiclient::internal {
namespace {

constexpr std::size_t kMaxIdempotencyKeyBytes = 128;

}  // namespace

bool IsTrimmed(std::string_view text) { return serverurl::internal::TrimSpace(text) == text; }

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
