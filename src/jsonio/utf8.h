// UTF-8 decoding shared by the reader and the writers. Private to the component.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace jsonio::internal {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character that starts at `text[pos]` (pos < size). Answers its code point and
// length, or length 0 when the bytes there do not begin a well-formed sequence (a stray
// continuation byte, a truncated or overlong sequence, a surrogate, a value above U+10FFFF);
// such a byte is then taken alone as one invalid character, as Go's decoder does.
struct Decoded {
  char32_t code_point;
  std::size_t length;  // 0: invalid
};
Decoded DecodeUtf8(std::string_view text, std::size_t pos);

bool ValidUtf8(std::string_view text);

void AppendUtf8(std::string& out, char32_t code_point);

}  // namespace jsonio::internal
