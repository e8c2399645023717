// Base64 (RFC 4648) in its four variants. Decoding is strict: a text is accepted only when it is
// exactly what encoding its bytes gives, so one value has one spelling. Characters outside the
// variant's alphabet, white space and line breaks, missing or superfluous "=" padding, and a last
// character whose unused low bits are not zero are all refused.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "encoding/bytes.h"

namespace encoding {

inline constexpr base::Sentinel kInvalidBase64{"invalid_base64", "invalid base64 text"};

enum class Base64Variant {
  kStandard,          // A-Z a-z 0-9 + /, padded with "="
  kStandardUnpadded,  // A-Z a-z 0-9 + /, no padding
  kURLSafe,           // A-Z a-z 0-9 - _, padded with "="
  kURLSafeUnpadded,   // A-Z a-z 0-9 - _, no padding (the form of public ids, tokens, JWS segments)
};

std::string Base64Encode(ByteView bytes, Base64Variant variant);

// The bytes of a canonical text of the variant, or kInvalidBase64.
base::Result<Bytes> Base64Decode(std::string_view text, Base64Variant variant);

}  // namespace encoding
