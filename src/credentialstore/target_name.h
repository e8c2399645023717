// Target names as the backends compare them: ignoring case, by their case-folded form.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace credentialstore {

// The form two target names share exactly when they are equal ignoring case.
std::string FoldTarget(std::string_view target);
// Whether the target whose folded form is `folded` begins with `prefix` ignoring case.
bool HasFoldedPrefix(std::string_view folded, std::string_view prefix);
// kErrInvalid unless the target is a non-empty name without NUL and the blob holds 1 to 5,120
// bytes: the shape every backend accepts.
base::Status CheckRecord(std::string_view target, std::string_view blob);

}  // namespace credentialstore
