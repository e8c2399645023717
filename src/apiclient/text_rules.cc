// The small text rules the endpoint families share.
#include "apiclient/text_rules.h"


#include "unicode/unicode.h"
#include "task/wire.h"

namespace apiclient::internal {

// Holds small shared text checks, with the idempotency key rule delegated to the task component.
bool IsTrimmed(std::string_view text) { return unicode::TrimSpace(text) == text; }

std::string_view TrimHeaderWhitespace(std::string_view text) {
  constexpr std::string_view kWhitespace = " \t\r\n";
  const std::size_t begin = text.find_first_not_of(kWhitespace);
  // Text that is empty or all white space ends here; substr would throw on a start of npos.
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kWhitespace) - begin + 1);
}

bool ValidIdempotencyKey(std::string_view key) { return task::ValidTaskAPIIdempotencyKey(key); }

}  // namespace apiclient::internal
