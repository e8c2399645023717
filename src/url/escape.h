// Percent-encoding rules of the URL parser, one mode per URL part: which bytes must be escaped
// and how escapes are decoded and checked.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace url::internal {

enum class Mode { kPath, kHost, kUserPassword, kQueryComponent, kFragment };

bool ShouldEscape(unsigned char c, Mode mode);

// Escapes every byte that `mode` does not allow, as "%XX" with upper-case digits.
std::string Escape(std::string_view text, Mode mode);

// Decodes "%XX" escapes. A malformed escape, an escaped ASCII byte in a host (other than "%25")
// or an ASCII byte a host may not hold is an error whose message names the offending text.
base::Result<std::string> Unescape(std::string_view text, Mode mode);

// Whether `text` is already a valid encoding in `mode` (escapes and sub-delimiters allowed).
bool ValidEncoded(std::string_view text, Mode mode);

// `written` (text that Unescape accepts) with only the bytes that make it an invalid encoding
// escaped: its own escapes stay as written, so an escaped "/" or "." keeps its meaning.
std::string EscapeWritten(std::string_view written, Mode mode);

// Go-style quoting of a text for error messages: "..." with \" \\ and non-printable bytes escaped.
std::string Quote(std::string_view text);

}  // namespace url::internal
