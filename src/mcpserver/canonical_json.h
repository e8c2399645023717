// The canonical JSON text shared by the DudoRazed result forms: object keys in ascending byte
// order at every depth, numbers exactly as written, no white space, and the standard escaped
// string form (`<`, `>`, `&`, U+2028 and U+2029 as \u escapes).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "jsonio/value.h"

namespace mcpserver {

// The canonical text of a value.
std::string WriteCanonicalJSON(const jsonio::Value& value);

// Reads the first JSON value of `bytes` (anything after it is not looked at; a repeated key
// keeps its last value) and answers its canonical text, or the reading error.
base::Result<std::string> CanonicalizeJSONBytes(std::string_view bytes);

// The value with every number replaced by the double it reads as, written in the shortest form
// that reads back the same (integers beyond 2^53 round, 1.0 becomes 1), as a decoder into
// generic values does. A number beyond the range of a double fails with jsonio::kBadNumber.
base::Result<jsonio::Value> NumbersAsDoubles(const jsonio::Value& value);

// Whether the text is empty once Unicode white space is removed from both ends.
bool IsBlank(std::string_view text);

}  // namespace mcpserver
