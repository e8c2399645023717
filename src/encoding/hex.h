// Hexadecimal text of bytes: lower-case when written, two digits per byte when read.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "encoding/bytes.h"

namespace encoding {

inline constexpr base::Sentinel kInvalidHex{"invalid_hex", "invalid hex text"};

// Two lower-case hexadecimal digits per byte.
std::string HexEncode(ByteView bytes);

// Reads an even number of hexadecimal digits of either letter case; anything else (an odd
// length, a sign, white space, any other character) is kInvalidHex. Places that require the
// lower-case form check it with IsLowerHex as well.
base::Result<Bytes> HexDecode(std::string_view text);

// Whether the text is non-empty and made only of 0-9 and a-f.
bool IsLowerHex(std::string_view text);

}  // namespace encoding
