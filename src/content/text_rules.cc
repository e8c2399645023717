// Text tests shared by the path and metadata rules of the manifest.
#include "content/text_rules.h"

#include <algorithm>

#include "unicode/unicode.h"

namespace content::internal {

bool IsControlFreeUTF8(std::string_view text) {
  auto code_points = unicode::DecodeUTF8(text);
  return code_points.ok() && std::none_of(code_points->begin(), code_points->end(), unicode::IsControl);
}

}  // namespace content::internal
