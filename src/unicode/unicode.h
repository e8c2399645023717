// Unicode text facilities for paths and names: UTF-8 validation, NFC normalization, case
// mappings and the control-character class. All operations take and give UTF-8; an operation
// given text that is not valid UTF-8 (overlong forms, surrogates, code points above U+10FFFF,
// truncated or stray bytes) fails with kInvalidUTF8. Unassigned code points pass through
// unchanged. The character data is the library's own, at whatever Unicode version it carries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace unicode {

inline constexpr base::Sentinel kInvalidUTF8{"invalid_utf8", "invalid UTF-8 text"};

// U+FFFD, what stands for a character that cannot be decoded or encoded.
inline constexpr char32_t kReplacementChar = 0xFFFD;

bool ValidUTF8(std::string_view text);
// The code point that starts at `text[pos]` (pos < size) and its length in bytes; length 0 when
// the bytes there do not begin a well-formed sequence (a stray continuation byte, a truncated or
// overlong sequence, a surrogate, a value above U+10FFFF). Callers that go on past such a byte
// take it alone as one invalid character.
struct DecodedRune {
  char32_t code_point;
  std::size_t length;  // 0: invalid
};
DecodedRune DecodeRune(std::string_view text, std::size_t pos);
// The code points of the text.
base::Result<std::u32string> DecodeUTF8(std::string_view text);
// The UTF-8 of the code points; a value that is not a Unicode scalar value becomes U+FFFD.
std::string EncodeUTF8(std::u32string_view code_points);
// Appends the UTF-8 of one code point, with the same replacement.
void AppendUTF8(std::string& out, char32_t code_point);

// Normalization Form C (canonical decomposition, then canonical composition).
base::Result<std::string> ToNFC(std::string_view text);
// Whether the text is valid UTF-8 and already in NFC.
bool IsNFC(std::string_view text);

// Full case folding, the default (not the Turkic) variant: "Straße" and "STRASSE" both fold to
// "strasse", U+0130 to "i" followed by U+0307. The result is not normalized again.
base::Result<std::string> FullCaseFold(std::string_view text);
// Simple case folding: one code point for one, so "ß" stays "ß" and U+0130 stays itself.
base::Result<std::string> SimpleCaseFold(std::string_view text);
// Full upper-casing without language rules: "ß" becomes "SS", U+FB01 "FI".
base::Result<std::string> ToUpper(std::string_view text);
// Simple lower-casing, one code point for one: U+0130 becomes "i".
base::Result<std::string> ToLower(std::string_view text);

// The simple lower-case mapping of one code point: U+0130 gives "i".
char32_t SimpleLower(char32_t c);
// The simple case folding of one code point.
char32_t SimpleFold(char32_t c);
// The smallest code point of the set that simple case folding makes equal to `c` (its orbit):
// "a" and "A" give "A", U+212A KELVIN SIGN and "k" give "K", U+017F and "s" give "S". A code
// point without case gives itself.
char32_t CanonicalFoldRune(char32_t c);

// Whether two texts are equal when ASCII letters are compared without regard to case (the rule
// of HTTP header names and URL schemes); other bytes must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// `text` with A-Z turned to a-z and every other byte as it is; needs no valid UTF-8.
std::string ToLowerASCII(std::string_view text);

// The control characters: C0 (U+0000 to U+001F), U+007F and C1 (U+0080 to U+009F).
bool IsControl(char32_t c);

// The White_Space property, and the general categories Cf (format), P (punctuation), S
// (symbol), L (letter) and Nd (decimal digit).
bool IsSpace(char32_t c);
bool IsFormat(char32_t c);
bool IsPunct(char32_t c);
bool IsSymbol(char32_t c);
bool IsLetter(char32_t c);
bool IsDigit(char32_t c);

// `text` without the Unicode white space (White_Space property) at both ends; bytes that are not
// white space, valid UTF-8 or not, are kept.
std::string_view TrimSpace(std::string_view text);

}  // namespace unicode
