// Comparison of secrets without an early exit, so that the time taken does not tell how much of
// a guess was right.
#pragma once

#include "encoding/bytes.h"

namespace crypto {

// Whether the two byte strings are equal. The time depends on the lengths only; lengths are not
// treated as secret.
bool ConstantTimeEqual(encoding::ByteView a, encoding::ByteView b);

}  // namespace crypto
