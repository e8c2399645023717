#include "localpublish/text.h"

#include "unicode/unicode.h"

namespace localpublish {

std::string LowerUnicode(std::string_view text) {
  // Text that is not UTF-8 cannot be a canonical path or a protected name; it is compared as is.
  auto lower = unicode::ToLower(text);
  return lower.ok() ? *lower : std::string(text);
}

}  // namespace localpublish
