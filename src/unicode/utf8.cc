// UTF-8 decoding and encoding, and the control-character class.
#include <utf8proc.h>

#include "unicode/unicode.h"

namespace unicode {

// Converts between UTF-8 bytes and code points on top of utf8proc. ValidUTF8 and DecodeUTF8 walk a
// text by the length DecodeRune reports, and both take length 0 as malformed input and stop there.
// EncodeUTF8 goes the other way through AppendUTF8, which replaces a value it cannot encode
// instead of failing.
bool ValidUTF8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedRune rune = DecodeRune(text, pos);
    if (rune.length == 0) return false;
    pos += rune.length;
  }
  return true;
}

// pos must not pass text.size(): the remaining length is computed unsigned and then handed over as
// a signed number.
DecodedRune DecodeRune(std::string_view text, std::size_t pos) {
  utf8proc_int32_t code_point = 0;
  utf8proc_ssize_t used = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                           static_cast<utf8proc_ssize_t>(text.size() - pos), &code_point);
  // Length 0 marks the failure; a genuine U+FFFD in the text decodes with length 3.
  if (used <= 0 || code_point < 0) return {kReplacementChar, 0};
  return {static_cast<char32_t>(code_point), static_cast<std::size_t>(used)};
}

base::Result<std::u32string> DecodeUTF8(std::string_view text) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is an upper bound.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedRune rune = DecodeRune(text, pos);
    if (rune.length == 0) return kInvalidUTF8;
    out.push_back(rune.code_point);
    pos += rune.length;
  }
  return out;
}

void AppendUTF8(std::string& out, char32_t code_point) {
  auto value = static_cast<utf8proc_int32_t>(code_point);
  // Surrogates such as 0xD800 are replaced too, so the encoder gets a valid value and fills 1 to 4
  // bytes.
  if (code_point > 0x10FFFF || !utf8proc_codepoint_valid(value)) value = kReplacementChar;
  utf8proc_uint8_t buffer[4];
  utf8proc_ssize_t size = utf8proc_encode_char(value, buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(size));
}

std::string EncodeUTF8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) AppendUTF8(out, c);
  return out;
}

bool IsControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace unicode
