// The strict reading every file and message of the notifier goes through before it is decoded:
// one JSON object, no key twice in any object (compared after unescaping), no null anywhere,
// integers only in the plain form (0, or a digit 1 to 9 followed by digits: no sign, fraction,
// exponent or leading zero), valid UTF-8, and nothing but white space after the object.
// Records are then read with jsonio::ObjectReader refusing undeclared keys.
#pragma once

#include <string_view>

#include "base/result.h"
#include "jsonio/value.h"

namespace nativenotifier {

inline constexpr base::Sentinel kErrStrictShape{"native_notifier_json_shape", "JSON value is not strictly shaped"};

// The parsed object, or an error tagged kErrStrictShape whose message says what was wrong
// (callers replace it by their own error value).
base::Result<jsonio::Value> ParseStrictShape(std::string_view data);

}  // namespace nativenotifier
