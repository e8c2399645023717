// Text tests shared by the path and metadata rules of the manifest.
#include "content/text_rules.h"

#include "unicode/unicode.h"

namespace content::internal {

bool IsControlFreeUTF8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const unicode::DecodedRune rune = unicode::DecodeRune(text, pos);
    if (rune.length == 0 || unicode::IsControl(rune.code_point)) return false;
    pos += rune.length;
  }
  return true;
}

}  // namespace content::internal
