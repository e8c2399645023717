// Hexadecimal codec.
#include "encoding/hex.h"

namespace encoding {
namespace {

constexpr std::string_view kLowerDigits = "0123456789abcdef";

// The value of one hexadecimal digit, or -1.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high half goes first, so 0xAF is written as "af".
    out.push_back(kLowerDigits[b >> 4]);
    out.push_back(kLowerDigits[b & 0x0F]);
  }
  return out;
}

base::Result<Bytes> HexDecode(std::string_view text) {
  // An even length is also what keeps the read of text[i + 1] below inside the text.
  if (text.size() % 2 != 0) return kInvalidHex;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = DigitValue(text[i]);
    int low = DigitValue(text[i + 1]);
    // Both digits are tested before they are combined, since a -1 would corrupt the byte. "4D"
    // gives 4 and 13, so 77.
    if (high < 0 || low < 0) return kInvalidHex;
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

bool IsLowerHex(std::string_view text) {
  // Without this test the loop would accept an empty text. Length is not otherwise checked: "abc"
  // passes here although HexDecode refuses it.
  if (text.empty()) return false;
  for (char c : text) {
    if (kLowerDigits.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace encoding
