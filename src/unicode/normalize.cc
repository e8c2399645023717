// NFC normalization through utf8proc.
#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "unicode/unicode.h"

namespace unicode {

base::Result<std::string> ToNFC(std::string_view text) {
  if (!ValidUTF8(text)) return kInvalidUTF8;
  // The options of utf8proc's own NFC, but with an explicit length so that NUL is an ordinary
  // character instead of the end of the text.
  utf8proc_uint8_t* raw = nullptr;
  utf8proc_ssize_t size =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &raw,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(raw, &std::free);
  if (size < 0) {
    return base::Error::New(std::string("unicode normalization failed: ") + utf8proc_errmsg(size));
  }
  return std::string(reinterpret_cast<const char*>(owned.get()), static_cast<std::size_t>(size));
}

bool IsNFC(std::string_view text) {
  auto normalized = ToNFC(text);
  return normalized.ok() && *normalized == text;
}

}  // namespace unicode
