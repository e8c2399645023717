// The small text rules the endpoint families share.
#include "apiclient/text_rules.h"

#include <cctype>

#include "unicode/unicode.h"
#include "task/wire.h"

namespace apiclient::internal {

bool IsTrimmed(std::string_view text) { return unicode::TrimSpace(text) == text; }

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ValidIdempotencyKey(std::string_view key) { return task::ValidTaskAPIIdempotencyKey(key); }

}  // namespace apiclient::internal
