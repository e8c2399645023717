// The behaviour every backend shares, checked the same way for each: records found again by a
// name of another case, a replaced record taking the new name, not-found kept apart from
// failure, listing by prefix ignoring case, create-only-when-absent, and the size bounds.
#pragma once

#include "credentialstore/backend.h"

namespace credentialstore::testing {

// Runs the checks on an empty backend; failures are reported through GoogleTest.
void CheckBackendConformance(Backend& backend);

}  // namespace credentialstore::testing
