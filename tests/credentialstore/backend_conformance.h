// The behaviour every backend shares, checked the same way for each: records found again by a
// name of another case, a replaced record taking the new name, not-found kept apart from
// failure, listing by prefix ignoring case, create-only-when-absent, and the size bounds.
#pragma once

#include <cstddef>

#include "credentialstore/backend.h"

namespace credentialstore::testing {

// Runs the checks on an empty backend; failures are reported through GoogleTest. `max_blob_bytes`
// is the largest blob the backend keeps, where its system has a lower limit than the records'.
void CheckBackendConformance(Backend& backend, std::size_t max_blob_bytes = kMaxBlobBytes);

}  // namespace credentialstore::testing
