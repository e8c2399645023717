// The GUID text of shell links, the same on every system.
#include "platform/shell_link.h"

#include "platform/error.h"

namespace platform {
namespace {

// Checks a braced GUID against a fixed shape, character by character, and answers it with its
// letters in upper case. HexDigit's -1 marks a character that is no hexadecimal digit, and a
// mismatch leaves through InvalidGuid, which quotes the rejected text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Error InvalidGuid(std::string_view text) {
  return base::Error::Tagged(kInvalidArgument, "parse GUID " + std::string(text) + ": " +
                                                   std::string(kInvalidArgument.text));
}

}  // namespace

base::Result<std::string> CanonicalGuid(std::string_view text) {
  constexpr std::string_view kShape = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  // Equal lengths let the loop index both strings with the same i.
  if (text.size() != kShape.size()) return InvalidGuid(text);
  std::string out(text);
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] != 'X') {
      if (text[i] != kShape[i]) return InvalidGuid(text);
      continue;
    }
    if (HexDigit(text[i]) < 0) return InvalidGuid(text);
    if (text[i] >= 'a' && text[i] <= 'f') out[i] = static_cast<char>(text[i] - 'a' + 'A');
  }
  return out;
}

}  // namespace platform
