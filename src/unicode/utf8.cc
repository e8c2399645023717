// UTF-8 decoding and encoding, and the control-character class.
#include <utf8proc.h>

#include "unicode/unicode.h"

namespace unicode {

bool ValidUTF8(std::string_view text) { return DecodeUTF8(text).ok(); }

base::Result<std::u32string> DecodeUTF8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* at = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t code_point = 0;
    utf8proc_ssize_t used = utf8proc_iterate(at, left, &code_point);
    if (used <= 0 || code_point < 0) return kInvalidUTF8;
    out.push_back(static_cast<char32_t>(code_point));
    at += used;
    left -= used;
  }
  return out;
}

std::string EncodeUTF8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) {
    auto value = static_cast<utf8proc_int32_t>(c);
    if (c > 0x10FFFF || !utf8proc_codepoint_valid(value)) value = 0xFFFD;
    utf8proc_uint8_t buffer[4];
    utf8proc_ssize_t size = utf8proc_encode_char(value, buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(size));
  }
  return out;
}

bool IsControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace unicode
